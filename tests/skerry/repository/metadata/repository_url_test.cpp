// ComposeRepositoryUrl and JoinRepositoryUrl: one slash between folder and path, absolute and empty paths.
#include <gtest/gtest.h>

#include "skerry/repository/metadata/repository_url.h"

namespace {

using Orm::Common::Repository::ComposeRepositoryUrl;
using Orm::Common::Repository::JoinRepositoryUrl;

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

TEST(JoinRepositoryUrlTest, FixedFilesBelowABaseGetOneSlashWithOrWithoutItsFinalSlash) {
  const UrlCase cases[] = {
      {"http://h/v1/", "/info.meta", "http://h/v1/info.meta"},
      {"http://h/v1", "/info.meta", "http://h/v1/info.meta"},
      {"http://h/v1//", "/PackageList.data", "http://h/v1/PackageList.data"},
      {"http://h/v1/", "a/b/metadata", "http://h/v1/a/b/metadata"},
      {"http://h/v1/", "//a//b", "http://h/v1/a//b"},  // inner slashes kept
      {"", "/info.meta", "/info.meta"},
      {"http://h/v1/", "", "http://h/v1/"},           // the folder itself
      // Unlike a metadata path, a suffix is never taken for a URL of its own.
      {"http://h/v1/", "http://x/y", "http://h/v1/http://x/y"},
  };
  for (const UrlCase& c : cases) {
    EXPECT_EQ(JoinRepositoryUrl(c.base, c.path), c.expected)
        << "base '" << c.base << "', suffix '" << c.path << "'";
  }
}

}  // namespace
