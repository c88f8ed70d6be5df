// CUrl: one regular expression splits the URL; its groups are read by the accessors.
#include "skerry/net/url.h"

namespace Orm::Common::Library::GetFile {

namespace {

// Groups: 1 scheme, 2 user, 3 password, 4 host, 5 port, 6 path, 7 query, 8 fragment.
const char kPattern[] =
    "^(?:([^:/?#]+):)(?://(?:(?:([^/?#:]+)(?::([^/?#:]+))?)@)?(?:([^/?#:]*)?(?::([0-9]*))?))?"
    "([^?#]*)(?:\\?([^#]*))?(?:#(.*))?";

}  // namespace

CUrl::CUrl(const std::string& url)
    : m_url(url), m_pattern(kPattern, boost::regex::perl | boost::regex::icase) {
  Parse();
}

CUrl::~CUrl() = default;

void CUrl::Parse() {
  if (m_pattern.status() != 0) throw CUrlException("Not a valid URI");
  if (!boost::regex_search(m_url, m_match, m_pattern)) throw CUrlException("Not a valid URI");
  // The pattern has no form for a bracketed IPv6 host: it would split one
  // into a host "[" and a path that is not one. Refused whole instead.
  const std::string host = Host();
  if (host.find_first_of("[]") != std::string::npos) throw CUrlException("Not a valid URI");
}

std::string CUrl::Group(int index) const {
  const auto& group = m_match[index];
  return group.matched ? group.str() : std::string();
}

std::string CUrl::Scheme() const { return Group(1); }
std::string CUrl::Host() const { return Group(4); }
std::string CUrl::Port() const { return Group(5); }
std::string CUrl::Path() const { return Group(6); }

}  // namespace Orm::Common::Library::GetFile
