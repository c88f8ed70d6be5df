// The shared check of names from outside: safe relative names, joins under a base, and paths inside a folder.
#include "common/platform/os/safe_path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One table row: the name to test, whether PathIsSafeRelative must accept it, and the reason
// printed when the check disagrees.
struct NameCase {
  std::string name;
  bool safe;
  const char* why;
};

TEST(SafePath, RelativeNamesTable) {
  const NameCase cases[] = {
      {"f.ver", true, "a plain file name"},
      {"srv_8080/a/f.ver", true, "several segments"},
      {"...", true, "three dots are an ordinary name"},
      {"a.b/..c/d..", true, "dots inside names"},
      {"%41bc", true, "an escape that decodes to a letter"},
      {"100%", true, "a lone percent sign"},
      {"%zz", true, "no escape at all"},
      {"", false, "empty"},
      {"/etc/passwd", false, "absolute"},
      {"\\etc", false, "absolute with a backslash"},
      {"..", false, "parent"},
      {".", false, "current"},
      {"a/../../x", false, "parent in the middle"},
      {"a/..", false, "parent at the end"},
      {"a/./b", false, "current in the middle"},
      {"a\\..\\b", false, "parent between backslashes"},
      {"%2e%2e/x", false, "escaped parent"},
      {"%2E%2e", false, "escaped parent, mixed case"},
      {".%2e/x", false, "half-escaped parent"},
      {"%2e/x", false, "escaped current"},
      {"a//b", false, "empty segment"},
      {"a/", false, "trailing separator"},
      {"a\\", false, "trailing backslash"},
      {"a%2f..%2fb", false, "escaped slash inside a segment"},
      {"a%5cb", false, "escaped backslash inside a segment"},
      {"a\tb", false, "tab"},
      {"a\nb", false, "line feed"},
      {"a\x7f", false, "DEL"},
      {"a%00b", false, "escaped NUL"},
      {"a%0d%0a", false, "escaped CR LF"},
      {"a%7F", false, "escaped DEL"},
  };
  // Each row is checked through both entry points, the NUL-terminated form and the counted form
  // given the string's size, so the two must agree on every name.
  for (const NameCase& c : cases) {
    EXPECT_EQ(PathIsSafeRelative(c.name.c_str()), c.safe) << c.why << ": " << c.name;
    EXPECT_EQ(PathIsSafeRelative(c.name.data(), c.name.size()), c.safe) << c.why;
  }
  // A NUL inside the counted bytes cuts a name short: refused.
  const std::string withNul("a\0b", 3);
  // The three counted bytes are 'a', NUL, 'b'. "a" alone is safe, but a reader that stops at the
  // NUL would see a shorter name than the count says, so the whole is refused.
  EXPECT_FALSE(PathIsSafeRelative(withNul.data(), withNul.size()));
  // A null name is refused by both forms, even when the counted form is given a nonzero length.
  EXPECT_FALSE(PathIsSafeRelative(nullptr));
  EXPECT_FALSE(PathIsSafeRelative(nullptr, 3));
}

TEST(SafePath, JoinUnderBaseAddsOneSlashAndRefusesWhatDoesNotFitOrIsUnsafe) {
  char out[32];
  // "/opt/upd" + "/" + "srv_8080/a/f.ver" is 25 characters plus the NUL, which fits in 32 bytes;
  // exactly one slash is put between the parts.
  ASSERT_TRUE(PathJoinUnder("/opt/upd", "srv_8080/a/f.ver", out, sizeof out));
  EXPECT_STREQ(out, "/opt/upd/srv_8080/a/f.ver");
  // A base that already ends in a slash gets no second one.
  ASSERT_TRUE(PathJoinUnder("/opt/upd/", "f", out, sizeof out));
  EXPECT_STREQ(out, "/opt/upd/f");
  // An empty or null base yields the name alone, with no leading slash added.
  ASSERT_TRUE(PathJoinUnder("", "f", out, sizeof out));
  EXPECT_STREQ(out, "f");
  ASSERT_TRUE(PathJoinUnder(nullptr, "f", out, sizeof out));
  EXPECT_STREQ(out, "f");

  // On refusal the output is left as an empty string, not as the text of the previous successful
  // join.
  EXPECT_FALSE(PathJoinUnder("/opt/upd", "../etc", out, sizeof out));
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(PathJoinUnder("/opt/upd", "/etc", out, sizeof out));
  EXPECT_STREQ(out, "");

  // A cut path would name another file: the result must fit whole.
  char small[12];
  // "/opt/upd/abc" needs 12 characters plus the NUL, which is 13 bytes, and small holds 12, so it
  // is refused. "/opt/upd/ab" needs 11 + 1 = 12 bytes and fits exactly.
  EXPECT_FALSE(PathJoinUnder("/opt/upd", "abc", small, sizeof small));
  EXPECT_STREQ(small, "");
  ASSERT_TRUE(PathJoinUnder("/opt/upd", "ab", small, sizeof small));
  EXPECT_STREQ(small, "/opt/upd/ab");
  // A null output buffer is refused whatever size is claimed.
  EXPECT_FALSE(PathJoinUnder("/opt", "f", nullptr, 10));
}

TEST(SafePath, InsideAFolderOnlyByItsTextAndASafeRest) {
  // The path must begin with the folder's text, then a slash, then a non-empty rest. A trailing
  // slash on the folder makes no difference.
  EXPECT_TRUE(PathIsInside("/var/cache", "/var/cache/kalv0000000A.kup"));
  EXPECT_TRUE(PathIsInside("/var/cache/", "/var/cache/kalv0000000A.kup"));
  EXPECT_TRUE(PathIsInside("/var/cache", "/var/cache/sub/f"));
  // The root folder works too: the rest after "/" is "f".
  EXPECT_TRUE(PathIsInside("/", "/f"));

  // The folder itself, with or without a trailing slash, is not inside it, because the rest is
  // empty.
  EXPECT_FALSE(PathIsInside("/var/cache", "/var/cache"));
  EXPECT_FALSE(PathIsInside("/var/cache", "/var/cache/"));
  // "/var/cachex" shares the folder's text but has no slash at the boundary, so it names a sibling
  // folder.
  EXPECT_FALSE(PathIsInside("/var/cache", "/var/cachex/f"));
  // The rest must pass the safe-relative rule: "../etc/passwd" climbs out of the folder, and "//f"
  // leaves an empty segment.
  EXPECT_FALSE(PathIsInside("/var/cache", "/var/cache/../etc/passwd"));
  EXPECT_FALSE(PathIsInside("/var/cache", "/var/cache//f"));
  EXPECT_FALSE(PathIsInside("/var/cache", "/etc/passwd"));
  // A relative path, an empty folder or a null on either side is never inside.
  EXPECT_FALSE(PathIsInside("/var/cache", "relative/f"));
  EXPECT_FALSE(PathIsInside("", "f"));
  EXPECT_FALSE(PathIsInside(nullptr, "/f"));
  EXPECT_FALSE(PathIsInside("/var", nullptr));
}

}  // namespace
