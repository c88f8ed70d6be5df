// ComposeRepositoryUrl: one slash between folder and path, absolute and empty paths.
#include <gtest/gtest.h>

#include "skerry/repository/metadata/repository_url.h"

namespace {

using Orm::Common::Repository::ComposeRepositoryUrl;

struct UrlCase {
  const char* base;
  const char* path;
  const char* expected;
};

TEST(ComposeRepositoryUrlTest, JoinsWithExactlyOneSlash) {
  const UrlCase cases[] = {
      {"B///", "//a/b/metadata3", "B/a/b/metadata3"},  // runs at both ends collapse to one
      {"", "p", "/p"},                                  // empty base still gets the slash
      {"b", "", ""},                                    // nothing to fetch
      {"b", "https://x/y", "https://x/y"},              // absolute paths stand alone
      {"b", "http://x", "http://x"},
      {"b", "HTTP://x", "b/HTTP://x"},                  // the prefix test is case-sensitive
      {"b", "httpx://x", "b/httpx://x"},
      {"http://h//r/", "a//b/", "http://h//r/a//b/"},   // inner slashes kept, trailing kept
      {"http://h/r", "pkg.deb", "http://h/r/pkg.deb"},
      {"/", "/x", "/x"},                                // a base of slashes only is empty
      {"b/", "///", "b/"},                              // a path of slashes only is empty
  };
  for (const UrlCase& c : cases) {
    EXPECT_EQ(ComposeRepositoryUrl(c.base, c.path), c.expected)
        << "base '" << c.base << "', path '" << c.path << "'";
  }
}

}  // namespace
