// CUrl: the parts of a URL as the download client reads them, and the texts it refuses.
#include "skerry/net/url.h"

#include <gtest/gtest.h>

namespace {

using Orm::Common::Library::GetFile::CUrl;
using Orm::Common::Library::GetFile::CUrlException;

TEST(Url, SplitsSchemeHostPortAndPath) {
  const struct {
    const char* url;
    const char* scheme;
    const char* host;
    const char* port;
    const char* path;
  } cases[] = {
      {"http://h:8080/a/b?x=1#f", "http", "h", "8080", "/a/b"},  // query and fragment not in the path
      {"http://u:p@h/x", "http", "h", "", "/x"},                 // user-info matched, never read
      {"http://h:/x", "http", "h", "", "/x"},                    // empty port text
      {"http://h:abc/p", "http", "h", "", "abc/p"},              // a non-digit port stays in the path
      {"h:80", "h", "", "", "80"},                               // no authority
      {"HTTP://h/x", "HTTP", "h", "", "/x"},                     // the scheme as written
      {"file:///srv/a.dat", "file", "", "", "/srv/a.dat"},
      {"http://h/a\nb", "http", "h", "", "/a\nb"},               // a line break does not end the path
  };
  for (const auto& c : cases) {
    const CUrl url(c.url);
    EXPECT_EQ(url.Scheme(), c.scheme) << c.url;
    EXPECT_EQ(url.Host(), c.host) << c.url;
    EXPECT_EQ(url.Port(), c.port) << c.url;
    EXPECT_EQ(url.Path(), c.path) << c.url;
  }
}

TEST(Url, TextsWithoutSchemeAreRefused) {
  for (const char* text : {
           "/a/b",    // no scheme
           "",        // nothing
           ":x",      // empty scheme
           "//h/x",   // authority without scheme
           "http://[::1]:8080/meta/lists.txt",  // bracketed IPv6 host: no half-split form
           "http://[::1]/x",
       }) {
    try {
      CUrl url(text);
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const CUrlException& e) {
      EXPECT_STREQ(e.what(), "Not a valid URI") << text;
      // The transfer catches it as a standard exception.
      EXPECT_NE(dynamic_cast<const std::invalid_argument*>(&e), nullptr);
    }
  }
}

}  // namespace
