// Conversions between UTF-8, wide text, UTF-16 and the locale's code set.
#include "common/platform/text/charset.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/fixtures/thread_locale.h"

namespace {

std::string Hex(const char* bytes, size_t n) {
  std::string out;
  char two[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02X", static_cast<unsigned char>(bytes[i]));
    out += two;
  }
  return out;
}

TEST(WideToUtf8, EncodesEveryFormLength) {
  struct Case {
    uint32_t unit;
    const char* hex;
  } cases[] = {
      {0x41, "41"},
      {0x7F, "7F"},
      {0x80, "C280"},
      {0x7FF, "DFBF"},
      {0x800, "E0A080"},
      {0x20AC, "E282AC"},
      {0xFFFF, "EFBFBF"},
      {0x10000, "F0908080"},
      {0x10FFFF, "F48FBFBF"},
      {0x1FFFFF, "F7BFBFBF"},
      {0x200000, "F888808080"},
      {0x3FFFFFF, "FBBFBFBFBF"},
      {0x4000000, "FC8480808080"},
      {0x7FFFFFFF, "FDBFBFBFBFBF"},
      {0x80000041, "41"},  // bit 31 is ignored
  };
  for (const Case& c : cases) {
    const wchar_t src[] = {static_cast<wchar_t>(c.unit), 0};
    char out[16];
    size_t n = WideToUtf8(src, out, sizeof out);
    size_t len = std::strlen(c.hex) / 2;
    EXPECT_EQ(n, len + 1) << std::hex << c.unit;
    EXPECT_EQ(Hex(out, std::strlen(out)), c.hex) << std::hex << c.unit;
    EXPECT_EQ(WideToUtf8(src, nullptr, 0), len + 1) << std::hex << c.unit;
  }
}

TEST(WideToUtf8, SizeQueryAndCut) {
  EXPECT_EQ(WideToUtf8(L"A\u20AC", nullptr, 0), 5u);
  EXPECT_EQ(WideToUtf8(L"", nullptr, 0), 1u);
  EXPECT_EQ(WideToUtf8(nullptr, nullptr, 0), 0u);

  char out[8];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(WideToUtf8(L"A\u20AC", out, 5), 5u);  // exactly fits
  EXPECT_STREQ(out, "A\xE2\x82\xAC");

  std::memset(out, '#', sizeof out);
  EXPECT_EQ(WideToUtf8(L"AB\u20AC", out, 5), 0u);  // the euro sign does not fit
  EXPECT_STREQ(out, "AB");
  EXPECT_EQ(out[5], '#');
}

TEST(Utf8ToWide, ConvertsCountsAndRefuses) {
  wchar_t out[8];
  EXPECT_EQ(Utf8ToWide("A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", out, 8), 5u);
  EXPECT_EQ(out[0], L'A');
  EXPECT_EQ(out[1], static_cast<wchar_t>(0xE9));
  EXPECT_EQ(out[2], static_cast<wchar_t>(0x20AC));
  EXPECT_EQ(out[3], static_cast<wchar_t>(0x1F600));
  EXPECT_EQ(out[4], 0);

  EXPECT_EQ(Utf8ToWide("A\xC3\xA9\xE2\x82\xAC", nullptr, 0), 4u);  // 1 + character starts
  EXPECT_EQ(Utf8ToWide(nullptr, out, 8), 0u);

  EXPECT_EQ(Utf8ToWide("abcdef", out, 4), 0u);  // does not fit: the fitting part stays
  EXPECT_STREQ(out, L"abc");
  EXPECT_EQ(Utf8ToWide("abc", out, 4), 4u);
  EXPECT_EQ(Utf8ToWide("a\xFF" "b", out, 8), 0u);  // not UTF-8
  EXPECT_STREQ(out, L"a");
  EXPECT_EQ(Utf8ToWide("", out, 8), 1u);
  EXPECT_STREQ(out, L"");
}

TEST(Utf8ToWide, RoundTripsWithWideToUtf8) {
  const wchar_t samples[] = {0x24, 0xA2, 0x939, 0x20AC, 0xD55C, 0x10348, 0x10FFFF};
  std::vector<wchar_t> text(std::begin(samples), std::end(samples));
  text.push_back(0);
  char utf8[64];
  ASSERT_EQ(WideToUtf8(text.data(), utf8, sizeof utf8), 1 + 1 + 2 + 3 + 3 + 3 + 4 + 4u);
  wchar_t back[16];
  ASSERT_EQ(Utf8ToWide(utf8, back, 16), text.size());
  EXPECT_EQ(std::wstring(back), std::wstring(text.data()));
}

TEST(UrlDecodeToWide, DecodesEscapesAndKeepsBrokenOnes) {
  wchar_t out[16];
  ASSERT_EQ(UrlDecodeToWide("%41%u20AC%zz%", -1, out, 16), 6u);
  const wchar_t expected[] = {L'A', 0x20AC, L'%', L'z', L'z', L'%', 0};
  EXPECT_EQ(std::wstring(out), std::wstring(expected));

  struct Case {
    const char* src;
    int64_t length;
    std::wstring expected;
  } cases[] = {
      {"a%2fb%2F", -1, L"a/b/"},
      {"%U00e9x", -1, L"\u00E9x"},
      {"%u12", -1, L"%u12"},          // too short for %uXXXX, 'u' is no hex digit
      {"%u12G4", -1, L"%u12G4"},      // a bad digit inside %uXXXX
      {"%4", -1, L"%4"},               // too short for %XX
      {"%41%42", 3, L"A"},             // the length limits the input
      {"%00x", -1, std::wstring(1, L'\0') + L"x"},
      {"\xE9\xFF", -1, L"\u00E9\u00FF"},  // a literal high byte is its own value
      {"", -1, L""},
      {nullptr, -1, L""},
  };
  for (const Case& c : cases) {
    size_t n = UrlDecodeToWide(c.src, c.length, out, 16);
    EXPECT_EQ(std::wstring(out, n), c.expected) << (c.src ? c.src : "(null)");
    EXPECT_EQ(out[n], 0);
  }
}

TEST(UrlDecodeToWide, StopsAtTheBufferSize) {
  wchar_t out[4];
  std::memset(out, 0x55, sizeof out);
  EXPECT_EQ(UrlDecodeToWide("%41BCDEF", -1, out, 3), 2u);
  EXPECT_EQ(std::wstring(out), L"AB");
  EXPECT_EQ(UrlDecodeToWide("abc", -1, out, 0), 0u);
  EXPECT_EQ(out[0], L'A');
}

TEST(IconvConvert, SkipsInvalidInputAndStopsWhenFull) {
  char out[16];
  const char in[] = "a\xFF" "b\xFE" "c";
  char* end = IconvConvert("UTF-8", "UTF-16LE", in, 5, out, sizeof out, 1);
  EXPECT_EQ(std::string(out, static_cast<size_t>(end - out)), std::string("a\0b\0c\0", 6));

  // A skip that reaches past the input stops at the bad byte.
  end = IconvConvert("UTF-8", "UTF-16LE", in, 5, out, sizeof out, 10);
  EXPECT_EQ(end - out, 2);

  end = IconvConvert("UTF-8", "UTF-16LE", "abcdef", 6, out, 5, 1);  // room for two units
  EXPECT_EQ(end - out, 4);

  // Input that ends inside a sequence: what came before is kept.
  end = IconvConvert("UTF-8", "UTF-16LE", "x\xE2\x82", 3, out, sizeof out, 1);
  EXPECT_EQ(end - out, 2);
}

TEST(Utf16Conversions, RoundTripInAUtf8Locale) {
  REQUIRE_UTF8_LOCALE(utf8);
  const char text[] = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  char16_t wide[16];
  Utf8ToUtf16(text, wide, 16);
  EXPECT_EQ(std::u16string(wide), u"A\u00E9\u20AC\U0001F600");
  EXPECT_EQ(Utf16Length(wide), 5u);

  char back[32];
  Utf16ToUtf8(wide, back, sizeof back);
  EXPECT_STREQ(back, text);

  EXPECT_EQ(Utf8ToU16String(text), u"A\u00E9\u20AC\U0001F600");
  EXPECT_EQ(Utf8ToU16String(text, 3), u"A\u00E9");
}

TEST(Utf16Conversions, CutWholeCharactersAndTerminate) {
  REQUIRE_UTF8_LOCALE(utf8);
  char16_t wide[4];
  Utf8ToUtf16("ab\xF0\x9F\x98\x80", wide, 4);  // the surrogate pair does not fit in 1 unit
  EXPECT_EQ(std::u16string(wide), u"ab");

  char narrow[4];
  Utf16ToUtf8(u"a\u20AC", narrow, 4);  // the euro sign needs 3 bytes, 2 are left
  EXPECT_STREQ(narrow, "a");
  Utf16ToUtf8(u"abcdef", narrow, 4);
  EXPECT_STREQ(narrow, "abc");

  const char16_t lone[] = {u'x', 0xD800, u'y', 0};  // a lone surrogate is skipped
  char out[8];
  Utf16ToUtf8(lone, out, sizeof out);
  EXPECT_STREQ(out, "xy");

  Utf8ToUtf16("a\xFF" "b", wide, 4);  // an invalid byte is skipped
  EXPECT_EQ(std::u16string(wide), u"ab");
}

TEST(Utf16Conversions, EmptyAndNullInput) {
  char16_t wide[4] = {u'z', u'z', u'z', 0};
  Utf8ToUtf16(nullptr, wide, 4);
  EXPECT_EQ(wide[0], 0);
  char narrow[4] = "zzz";
  Utf16ToUtf8(nullptr, narrow, 4);
  EXPECT_STREQ(narrow, "");
  Utf16ToUtf8(u"abc", narrow, 0);  // size 0: nothing written
  EXPECT_EQ(Utf16Length(nullptr), 0u);

  std::u16string s = u"old";
  EXPECT_TRUE(Utf8ToU16String(s, nullptr).empty());
  s = u"old";
  EXPECT_TRUE(Utf8ToU16String(s, "abc", 0).empty());
}

TEST(Utf16Conversions, AsciiLocaleTransliteratesOrSkips) {
  test::ThreadLocale c("C");
  ASSERT_TRUE(c.ok());
  char narrow[16];
  Utf16ToUtf8(u"a\u00E9b", narrow, sizeof narrow);
  // Whatever the C library transliterates to, the ASCII around it survives
  // and no byte outside ASCII is written.
  std::string s(narrow);
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s.front(), 'a');
  EXPECT_EQ(s.back(), 'b');
  for (char ch : s) EXPECT_LT(static_cast<unsigned char>(ch), 0x80);
}

TEST(MultiByte, ConvertsInTheThreadLocale) {
  REQUIRE_UTF8_LOCALE(utf8);
  char narrow[16];
  WideToMultiByte(L"A\u20AC", narrow, sizeof narrow);
  EXPECT_STREQ(narrow, "A\xE2\x82\xAC");
  WideToMultiByte(L"AB\u20AC", narrow, 4);  // the euro sign does not fit: cut before it
  EXPECT_STREQ(narrow, "AB");
  WideToMultiByte(L"ABCDEF", narrow, 4);  // full buffer: terminated in the last byte
  EXPECT_STREQ(narrow, "ABC");

  wchar_t wide[8];
  MultiByteToWide("A\xE2\x82\xAC", wide, 8);
  EXPECT_EQ(std::wstring(wide), L"A\u20AC");
  MultiByteToWide("ABCDEFGHIJ", wide, 4);
  EXPECT_EQ(std::wstring(wide), L"ABC");
  MultiByteToWide("A\xFF", wide, 8);  // invalid: empty
  EXPECT_EQ(std::wstring(wide), L"");
}

TEST(MultiByte, UnrepresentableTextGivesEmpty) {
  test::ThreadLocale c("C");
  ASSERT_TRUE(c.ok());
  char narrow[16] = "zzz";
  WideToMultiByte(L"a\u20AC", narrow, sizeof narrow);
  EXPECT_STREQ(narrow, "");
  WideToMultiByte(L"plain", narrow, sizeof narrow);
  EXPECT_STREQ(narrow, "plain");
}

TEST(GetCLocale, IsOneCLocaleForEveryCaller) {
  locale_t first = GetCLocale();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetCLocale(), first);
  char* end = nullptr;
  EXPECT_DOUBLE_EQ(strtod_l("2.5,1", &end, first), 2.5);
  EXPECT_STREQ(end, ",1");
}

}  // namespace
