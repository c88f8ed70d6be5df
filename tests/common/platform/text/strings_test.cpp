// Bounded copy, append, format, compare, tokenize, number parsing and substitution.
#include "common/platform/text/strings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// A buffer with guard bytes after the given size, to catch writes past it.
struct Guarded {
  // Fills the whole array before the copy, so any byte at or past size that is not '#' was written
  // by the function under test.
  static constexpr char kGuard = '#';
  char bytes[64];
  // Number of bytes the function under test is allowed to use. GuardIntact checks from here to the
  // end of the array.
  size_t size;
  // StrCopy writes at most n bytes, so bytes from n onward keep the guard. With n of 0 nothing is
  // copied and the array is all guard.
  explicit Guarded(size_t n, const char* init = "") : size(n) {
    std::memset(bytes, kGuard, sizeof bytes);
    if (n > 0) StrCopy(bytes, n, init);
  }
  bool GuardIntact() const {
    for (size_t i = size; i < sizeof bytes; ++i) {
      if (bytes[i] != kGuard) return false;
    }
    return true;
  }
};

TEST(StrCopy, CutsToSizeMinusOneAndTerminates) {
  struct Case {
    size_t size;
    const char* src;
    const char* expected;
  } cases[] = {
      {10, "0123456789", "012345678"},  // 10-byte text into 10 bytes loses the last
      {11, "0123456789", "0123456789"},
      {1, "abc", ""},
      {4, "", ""},
      {4, nullptr, ""},
  };
  for (const Case& c : cases) {
    // Prefilling with 'z' shows that StrCopy writes its own terminator. For example, size 4 with a
    // null source turns "zzz" into "".
    Guarded g(c.size, "zzzzzzzzzzzzzzzzzzzz");
    EXPECT_EQ(StrCopy(g.bytes, c.size, c.src), g.bytes);
    EXPECT_STREQ(g.bytes, c.expected) << c.size;
    EXPECT_TRUE(g.GuardIntact()) << c.size;
  }
  char untouched[2] = {'x', 'y'};
  // Size 0 writes nothing, not even a terminator.
  StrCopy(untouched, 0, "abc");
  EXPECT_EQ(untouched[0], 'x');
}

TEST(StrAppend, AppendsWhatFitsAndLeavesAFullBufferAlone) {
  struct Case {
    size_t size;
    const char* present;
    const char* src;
    const char* expected;
  } cases[] = {
      {10, "abc", "def", "abcdef"},
      {7, "abc", "def", "abcdef"},       // exactly fits
      {6, "abc", "def", "abcde"},        // cut
      {4, "abc", "def", "abc"},          // already size - 1 bytes: unchanged
      {8, "", "0123456789", "0123456"},
  };
  for (const Case& c : cases) {
    // Worked cut: size 6 with "abc" present leaves 6 - 1 - 3 = 2 bytes, so only "de" of "def" is
    // appended.
    Guarded g(c.size, c.present);
    EXPECT_EQ(StrAppend(g.bytes, c.size, c.src), g.bytes);
    EXPECT_STREQ(g.bytes, c.expected) << c.size << " " << c.present;
    EXPECT_TRUE(g.GuardIntact());
  }
  // A buffer holding no terminator at all is not read past its end.
  char full[4] = {'a', 'b', 'c', 'd'};
  // The append must stop at sizeof full without finding a terminator, and must leave all four
  // bytes unchanged.
  StrAppend(full, sizeof full, "x");
  EXPECT_EQ(std::string(full, 4), "abcd");
}

TEST(StrCopyCount, CopiesAtMostCountAndTerminates) {
  Guarded g(8, "zzzzzzz");
  StrCopyCount(g.bytes, 8, "abcdef", 3);
  EXPECT_STREQ(g.bytes, "abc");
  // The count of 100 is capped by the size, so 8 - 1 = 7 bytes are copied.
  StrCopyCount(g.bytes, 8, "abcdefghijk", 100);
  EXPECT_STREQ(g.bytes, "abcdefg");
  StrCopyCount(g.bytes, 8, "ab", 5);  // source ends first: the stretch is zero-filled
  // Six bytes are compared so the zero padding after "ab" is checked, not only the first
  // terminator.
  EXPECT_EQ(std::string(g.bytes, 6), std::string("ab\0\0\0\0", 6));
  StrCopyCount(g.bytes, 8, "abc", 0);
  EXPECT_STREQ(g.bytes, "");
  EXPECT_TRUE(g.GuardIntact());
}

TEST(StrAppendCount, AppendsAtMostCount) {
  Guarded g(8, "ab");
  // Only two bytes of "cdef" are taken, giving "abcd".
  StrAppendCount(g.bytes, 8, "cdef", 2);
  EXPECT_STREQ(g.bytes, "abcd");
  StrAppendCount(g.bytes, 8, "xyz", 0);
  EXPECT_STREQ(g.bytes, "abcd");
  // The count of 99 is capped by the room left: 8 - 1 - 4 = 3 bytes, giving "efg".
  StrAppendCount(g.bytes, 8, "efghij", 99);
  EXPECT_STREQ(g.bytes, "abcdefg");
  // The buffer already holds size - 1 bytes, so even a count of 1 appends nothing.
  StrAppendCount(g.bytes, 8, "h", 1);
  EXPECT_STREQ(g.bytes, "abcdefg");
  EXPECT_TRUE(g.GuardIntact());
}

TEST(WStrCopyAppend, WorkOnUnits) {
  wchar_t buf[6];
  // The size counts wchar_t units, so the euro sign takes one of the five units before the
  // terminator.
  WStrCopy(buf, 6, L"\u20ACabcdefg");
  EXPECT_STREQ(buf, L"\u20ACabcd");
  WStrCopy(buf, 6, L"ab");
  WStrAppend(buf, 6, L"cdef");
  EXPECT_STREQ(buf, L"abcde");
  WStrAppend(buf, 6, L"x");
  EXPECT_STREQ(buf, L"abcde");
}

TEST(StrFormat, ReturnsLengthOrCutLength) {
  Guarded g(4);
  // The return value is the stored length, 3, not the 5 characters that the full number would
  // need.
  EXPECT_EQ(StrFormat(g.bytes, 4, "%d", 12345), 3u);
  EXPECT_STREQ(g.bytes, "123");
  EXPECT_TRUE(g.GuardIntact());

  char big[16];
  EXPECT_EQ(StrFormat(big, sizeof big, "%s-%u", "ab", 7u), 4u);
  EXPECT_STREQ(big, "ab-7");
  EXPECT_EQ(StrFormat(big, sizeof big, "%s", ""), 0u);

  char untouched[2] = {'x', 'y'};
  // Size 0 returns 0 and does not touch the buffer.
  EXPECT_EQ(StrFormat(untouched, 0, "%d", 1), 0u);
  EXPECT_EQ(untouched[0], 'x');
}

TEST(WStrFormat, ReturnsUnitsOrCutLength) {
  wchar_t buf[8];
  EXPECT_EQ(WStrFormat(buf, 8, L"%d-%ls", 42, L"ab"), 5u);
  EXPECT_STREQ(buf, L"42-ab");
  // Four units hold "123" and a terminator, and the return value is 3.
  EXPECT_EQ(WStrFormat(buf, 4, L"%d", 12345), 3u);
  EXPECT_EQ(buf[3], L'\0');
  EXPECT_EQ(WStrFormat(buf, 0, L"%d", 1), 0u);
}

TEST(StrFormatUnsigned, HexForBase16DecimalOtherwise) {
  char buf[32];
  // Returns 0 on success. Base 16 gives lower-case hex, and any other base, 8 included, gives
  // decimal.
  EXPECT_EQ(StrFormatUnsigned(255, buf, sizeof buf, 16), 0);
  EXPECT_STREQ(buf, "ff");
  EXPECT_EQ(StrFormatUnsigned(255, buf, sizeof buf, 8), 0);
  EXPECT_STREQ(buf, "255");
  EXPECT_EQ(StrFormatUnsigned(UINT64_MAX, buf, sizeof buf, 10), 0);
  EXPECT_STREQ(buf, "18446744073709551615");
  // Three bytes hold "12" and its terminator, and a cut like this still returns 0.
  EXPECT_EQ(StrFormatUnsigned(12345, buf, 3, 10), 0);  // cut still counts as stored
  EXPECT_STREQ(buf, "12");
  // A size of 1 or 0 leaves no room for a digit, and both give 1.
  EXPECT_EQ(StrFormatUnsigned(7, buf, 1, 10), 1);
  EXPECT_EQ(StrFormatUnsigned(7, buf, 0, 10), 1);
}

TEST(StrICmp, FoldsAsciiAndOrdersBytesAsSigned) {
  EXPECT_LT(StrICmp("ABC", "abd"), 0);
  EXPECT_EQ(StrICmp("Hello", "hELLO"), 0);
  EXPECT_GT(StrICmp("abc", "ab"), 0);
  EXPECT_EQ(StrICmp("", ""), 0);
  // Neither character is a letter, so the exact byte difference comes back.
  EXPECT_EQ(StrICmp("[", "{"), '[' - '{');  // not letters: no folding
  // U+00E9 in UTF-8 starts with 0xC3: negative as a signed byte.
  EXPECT_LT(StrICmp("\xC3\xA9", "a"), 0);
  // The unsigned form treats 0xC3 as 195, which sorts after 'a'.
  EXPECT_GT(StrICmpUnsigned("\xC3\xA9", "a"), 0);
  EXPECT_EQ(StrICmpUnsigned("MiXeD", "mixed"), 0);
}

TEST(EqualIgnoringCase, FoldsAsciiLettersOnlyOverTheWholeLength) {
  using namespace std::string_literals;
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"3F2a9B", "3f2A9b", true},           // hex digests in either case
      {"", "", true},
      {"abc", "abcd", false},               // a prefix is not equal
      {"@[", "`{", false},                  // 0x20 apart but not letters
      {"\xC4", "\xE4", false},              // Latin-1 letters are not folded
      {"ab\0c"s, "AB\0C"s, true},           // a NUL is one more byte
      {"ab\0c"s, "ab\0d"s, false},          // bytes after a NUL still count
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

TEST(StrNICmp, ComparesAtMostN) {
  // Only the first three characters are compared, so the differing fourth is never reached.
  EXPECT_EQ(StrNICmp("abcX", "ABCy", 3), 0);
  EXPECT_NE(StrNICmp("abcX", "ABCy", 4), 0);
  EXPECT_EQ(StrNICmp("a", "b", 0), 0);
  EXPECT_EQ(StrNICmp("ab", "AB", 10), 0);  // both end before n
}

TEST(WStrICmp, FoldsAsciiOnUnits) {
  EXPECT_EQ(WStrICmp(L"Name", L"nAME"), 0);
  EXPECT_LT(WStrICmp(L"a", L"b"), 0);
  // 0xC9 and 0xE9 differ only by case in Latin-1 but are not folded, so 0xC9 sorts lower.
  EXPECT_LT(WStrICmp(L"\u00C9", L"\u00E9"), 0);  // only A-Z are folded
  // Extreme unit values keep the right sign instead of wrapping.
  const wchar_t high[] = {static_cast<wchar_t>(0x7FFFFFFF), 0};
  // Written as -0x7FFFFFFF - 1 because the literal 0x80000000 is unsigned and does not fit a
  // signed 32-bit value.
  const wchar_t low[] = {static_cast<wchar_t>(-0x7FFFFFFF - 1), 0};
  EXPECT_GT(WStrICmp(high, low), 0);
  EXPECT_LT(WStrICmp(low, high), 0);
}

TEST(StrCaseChange, StopsAtCountOrTerminator) {
  char text[] = "abcDEF\xE9z";
  // A count of 4 upper-cases only "abcD". The 0xE9 byte is never changed, because only ASCII
  // letters are converted.
  StrToUpperN(text, 4);
  EXPECT_STREQ(text, "ABCDEF\xE9z");
  // A count of 100 still stops at the terminator.
  StrToLowerN(text, 100);
  EXPECT_STREQ(text, "abcdef\xE9z");
  char shortText[8] = "ab\0cd";
  // Conversion stops at the embedded NUL, so "cd" after it stays lower case.
  StrToUpperN(shortText, 8);
  EXPECT_EQ(std::string(shortText, 5), std::string("AB\0cd", 5));
}

TEST(StrReplaceChar, ReplacesEveryOccurrence) {
  char text[] = "a\\b\\c";
  StrReplaceChar(text, '\\', '/');
  EXPECT_STREQ(text, "a/b/c");
  char high[] = "x\xFFy";
  // '\xFF' may be a negative char, and the test requires that it still matches the byte in the
  // text.
  StrReplaceChar(high, '\xFF', '-');
  EXPECT_STREQ(high, "x-y");
}

TEST(StrTokenize, SkipsEmptyTokens) {
  char text[] = ",,a,,b";
  char* cursor = nullptr;
  // Leading delimiters are skipped, so the first token is "a". Later calls pass nullptr and
  // continue from cursor.
  char* t = StrTokenize(text, ",", &cursor);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "a");
  t = StrTokenize(nullptr, ",", &cursor);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "b");
  EXPECT_EQ(StrTokenize(nullptr, ",", &cursor), nullptr);
  // Once the end is reached, further calls keep returning null.
  EXPECT_EQ(StrTokenize(nullptr, ",", &cursor), nullptr);
}

TEST(StrTokenize, EdgeCases) {
  char* cursor = nullptr;
  char a[] = "x y;z";
  EXPECT_STREQ(StrTokenize(a, " ;", &cursor), "x");
  EXPECT_STREQ(StrTokenize(nullptr, " ;", &cursor), "y");
  EXPECT_STREQ(StrTokenize(nullptr, " ;", &cursor), "z");
  EXPECT_EQ(StrTokenize(nullptr, " ;", &cursor), nullptr);

  char b[] = "whole text";
  cursor = nullptr;
  EXPECT_STREQ(StrTokenize(b, "", &cursor), "whole text");  // no delimiters: one token
  EXPECT_EQ(StrTokenize(nullptr, "", &cursor), nullptr);  // and then the end, not "" forever

  char c[] = ",,,";
  cursor = nullptr;
  // Text made only of delimiters yields no token on the first call.
  EXPECT_EQ(StrTokenize(c, ",", &cursor), nullptr);

  cursor = nullptr;
  // With a null text, a null delimiter set or a null cursor, the call returns null.
  EXPECT_EQ(StrTokenize(nullptr, ",", &cursor), nullptr);
  EXPECT_EQ(StrTokenize(c, nullptr, &cursor), nullptr);
  EXPECT_EQ(StrTokenize(c, ",", nullptr), nullptr);
}

TEST(StrToUInt32, ParsesAndRefusesOutOfRange) {
  uint32_t v = 7;
  const char* end = nullptr;
  // The largest uint32_t is accepted, and end points at the terminator after the digits.
  EXPECT_EQ(StrToUInt32("4294967295", &v, &end, 10), 0);
  EXPECT_EQ(v, 4294967295u);
  EXPECT_EQ(*end, '\0');
  EXPECT_EQ(StrToUInt32("1f;ext", &v, &end, 16), 0);
  EXPECT_EQ(v, 0x1Fu);
  EXPECT_STREQ(end, ";ext");
  // Base 0 detects the 0x prefix and accepts a leading space. Passing a null end pointer is
  // allowed.
  EXPECT_EQ(StrToUInt32(" 0x10", &v, nullptr, 0), 0);
  EXPECT_EQ(v, 16u);

  // Negative input is refused with ERANGE instead of wrapping to a large unsigned value, and v
  // keeps its old value.
  const char* bad[] = {"4294967296", "-1", "-5", "99999999999999999999999"};
  for (const char* text : bad) {
    errno = 0;
    v = 7;
    EXPECT_EQ(StrToUInt32(text, &v, nullptr, 10), -1) << text;
    EXPECT_EQ(errno, ERANGE) << text;
    EXPECT_EQ(v, 7u) << text;
  }

  // A sentinel errno shows whether the function writes errno when there are no digits.
  errno = 1234;
  EXPECT_EQ(StrToUInt32("x", &v, &end, 10), -1);
  EXPECT_EQ(errno, 1234);  // no digits: errno untouched
  EXPECT_EQ(StrToUInt32("", &v, nullptr, 10), -1);
  EXPECT_EQ(errno, 1234);

  char text[] = "12 rest";
  char* mutableEnd = nullptr;
  // The End form takes a char** for writable buffers. Parsing stops at the space, text + 2.
  EXPECT_EQ(StrToUInt32End(text, &v, &mutableEnd, 10), 0);
  EXPECT_EQ(v, 12u);
  EXPECT_EQ(mutableEnd, text + 2);
}

TEST(StrToInt32, ParsesTheFullRangeAndRefusesBeyond) {
  int32_t v = 0;
  EXPECT_EQ(StrToInt32("-2147483648", &v, nullptr, 10), 0);
  EXPECT_EQ(v, INT32_MIN);
  EXPECT_EQ(StrToInt32("2147483647", &v, nullptr, 10), 0);
  EXPECT_EQ(v, INT32_MAX);
  EXPECT_EQ(StrToInt32("-0x10", &v, nullptr, 0), 0);
  EXPECT_EQ(v, -16);

  // Values that fit 64 bits but not 32 are refused with ERANGE, just like values beyond 64 bits.
  const char* bad[] = {"2147483648", "-2147483649", "9223372036854775807",
                       "-9223372036854775808", "99999999999999999999"};
  for (const char* text : bad) {
    errno = 0;
    EXPECT_EQ(StrToInt32(text, &v, nullptr, 10), -1) << text;
    EXPECT_EQ(errno, ERANGE) << text;
  }
  errno = 55;
  // A lone minus sign has no digits: the call returns -1 and leaves errno alone.
  EXPECT_EQ(StrToInt32("-", &v, nullptr, 10), -1);
  EXPECT_EQ(errno, 55);

  char text[] = "-12x";
  char* end = nullptr;
  // Parsing stops at 'x', so end is text + 3.
  EXPECT_EQ(StrToInt32Ex(text, &v, &end, 10), 0);
  EXPECT_EQ(v, -12);
  EXPECT_EQ(end, text + 3);
}

TEST(StrReplaceVariables, ReplacesAndReportsCuts) {
  char buf[20] = "id=${PluginID}";
  char pair[64];
  // Builds the pair "${PluginID}=02000400". %08X pads to eight upper-case digits.
  StrFormat(pair, sizeof pair, "${PluginID}=%08X", 0x02000400u);
  // Returns true when every replacement fit.
  EXPECT_TRUE(StrReplaceVariables(buf, sizeof buf, pair));
  EXPECT_STREQ(buf, "id=02000400");

  Guarded small(8, "x${A}y");
  // "x123456y" needs 9 bytes but only 8 are available. The value is cut to "12345", the trailing
  // "y" is kept, and the call returns false.
  EXPECT_FALSE(StrReplaceVariables(small.bytes, 8, "${A}=123456"));
  EXPECT_STREQ(small.bytes, "x12345y");
  EXPECT_TRUE(small.GuardIntact());

  Guarded exact(9, "x${A}y");
  // Nine bytes hold the eight characters and the terminator, so nothing is cut.
  EXPECT_TRUE(StrReplaceVariables(exact.bytes, 9, "${A}=123456"));
  EXPECT_STREQ(exact.bytes, "x123456y");
  EXPECT_TRUE(exact.GuardIntact());
}

TEST(StrReplaceVariables, HandlesListsAndRepeats) {
  char buf[64] = "${A}/${B}/${A}";
  // Pairs are separated by '|', and every occurrence of a key is replaced.
  EXPECT_TRUE(StrReplaceVariables(buf, sizeof buf, "${A}=1|${B}=two"));
  EXPECT_STREQ(buf, "1/two/1");

  char shrink[16] = "<KEY>-<KEY>";
  // An empty value removes the key, so two occurrences around "-" leave only "-".
  EXPECT_TRUE(StrReplaceVariables(shrink, sizeof shrink, "<KEY>="));
  EXPECT_STREQ(shrink, "-");

  char noPair[16] = "${A}";
  // A list with no '=' changes nothing and still returns true. Only a null list returns false.
  EXPECT_TRUE(StrReplaceVariables(noPair, sizeof noPair, "no pair here"));
  EXPECT_STREQ(noPair, "${A}");
  EXPECT_FALSE(StrReplaceVariables(noPair, sizeof noPair, nullptr));

  // Pairs that would never finish are refused, the text is left alone.
  char loop[16] = "a${A}b";
  EXPECT_FALSE(StrReplaceVariables(loop, sizeof loop, "${A}=x${A}"));
  EXPECT_STREQ(loop, "a${A}b");
  // An empty key is refused the same way.
  EXPECT_FALSE(StrReplaceVariables(loop, sizeof loop, "=v"));
  EXPECT_STREQ(loop, "a${A}b");

  // Keys and values are cut to 255 bytes.
  std::string longValue(300, 'v');
  std::string list = "K=" + longValue;
  char big[400] = "K";
  EXPECT_TRUE(StrReplaceVariables(big, sizeof big, list.c_str()));
  // The 300-byte value is cut to 255 bytes, and the 400-byte buffer has room for all of them.
  EXPECT_EQ(std::strlen(big), 255u);
}

}  // namespace
