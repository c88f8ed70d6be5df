// Cleaning outside text before it goes into a log line.
#include "skerry/app/log_text.h"

#include <gtest/gtest.h>

namespace {

using Skerry::KeepValidUtf8;
using Skerry::LogText;
using Skerry::LogUrl;

TEST(LogText, KeepsOnlyWellFormedUtf8) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"a\xFF" "b", "ab"},                          // stray byte
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},   // two-byte sequences kept
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},             // three bytes
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},     // four bytes
      {"x\xC3", "x"},                               // cut at the end
      {"\xE2\x82" "A", "A"},                        // cut in the middle
      {"\xC0\xAF", ""},                             // overlong slash
      {"\xE0\x80\xAF", ""},                         // overlong, three bytes
      {"\xED\xA0\x80", ""},                         // surrogate
      {"\xF4\x90\x80\x80", ""},                     // above U+10FFFF
      {"\x80\x80ok", "ok"},                         // lone continuation bytes
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(KeepValidUtf8(c.in), c.out) << c.in;
}

TEST(LogText, ReplacesControlCharacters) {
  EXPECT_EQ(LogText("a\nb\rc\td\x1b[31m\x7f" "e"), "a?b?c?d?[31m?e");
  EXPECT_EQ(LogText("{} %s"), "{} %s");
  EXPECT_EQ(LogText("\xC3\xA9"), "\xC3\xA9");
}

TEST(LogText, HidesUserInfoOfUrls) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://user:secret@host.example/a", "http://***@host.example/a"},
      {"https://host.example/path@x", "https://host.example/path@x"},  // '@' outside the authority
      {"http://a@b@host.example", "http://***@host.example"},
      {"http://host.example/", "http://host.example/"},
      {"no scheme@host", "no scheme@host"},
      {"http://u:p@h/\n", "http://***@h/?"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogUrl(c.in), c.out) << c.in;
}

}  // namespace
