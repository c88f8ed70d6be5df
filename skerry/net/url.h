// CUrl: splits a URL into scheme, host, port and path; CUrlException for a text that is not a URL.
#pragma once

#include <boost/regex.hpp>
#include <stdexcept>
#include <string>

namespace Orm::Common::Library::GetFile {

// Thrown for a text that is not a URL; the message is always "Not a valid URI".
class CUrlException : public std::invalid_argument {
 public:
  explicit CUrlException(const std::string& message) : std::invalid_argument(message) {}
};

// A URL split by one pattern: scheme (required, before the first ":"), an
// optional "//" authority with user-info, host and a digits-only port, the
// path up to "?" or "#", the query and the fragment. Only the pattern decides
// what is a URL: a ":" after the host followed by something other than digits
// leaves an empty port and the rest in the path.
class CUrl {
 public:
  // Copies and splits url. Throws CUrlException("Not a valid URI") when it
  // does not match (no scheme, or an empty text).
  explicit CUrl(const std::string& url);
  virtual ~CUrl();

  // Splits the stored text again; throws CUrlException when it does not match.
  void Parse();

  // The matched part, or an empty text when the URL has none.
  std::string Scheme() const;
  std::string Host() const;
  std::string Port() const;
  std::string Path() const;

 private:
  std::string Group(int index) const;

  std::string m_url;
  boost::regex m_pattern;
  boost::smatch m_match;
};

}  // namespace Orm::Common::Library::GetFile
