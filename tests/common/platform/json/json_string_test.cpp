// Tests of CJsonString: borrowed and owned text, lazy narrow/wide conversion and its defaults.
#include "common/platform/json/json_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// A string set from a C string keeps the narrow form as its primary form; WStr and WideLength
// build the wide form on request, and WideLength counts wide characters, not bytes.
TEST(JsonStringTest, NarrowTextConvertsToWide) {
  CJsonString s;
  s.InitFromCString("abc");
  EXPECT_EQ(s.Length(), 3);
  EXPECT_FALSE(s.IsWidePrimary());
  EXPECT_STREQ(s.WStr(L"?"), L"abc");
  auto [n, text] = s.WideLength();
  EXPECT_EQ(n, 3);
  EXPECT_STREQ(text, L"abc");

  CJsonString multi;
  // Nine UTF-8 bytes in sequences of two, three and four bytes come out as three wide characters,
  // so the four-byte sequence becomes a single wchar_t here.
  multi.InitFromCString("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_STREQ(multi.WStr(L"?"), L"\u00e9\u20ac\U0001F600");
  EXPECT_EQ(multi.WideLength().first, 3);
}

TEST(JsonStringTest, WideTextConvertsToNarrow) {
  CJsonString s;
  s.InitFromWideCString(L"\u00e9");
  EXPECT_TRUE(s.IsWidePrimary());
  EXPECT_STREQ(s.CStr("?"), "\xC3\xA9");
  EXPECT_EQ(s.NarrowLength().first, 2);
  EXPECT_EQ(s.Length(), 1);  // the primary form counts

  // Values at the top of the Unicode range and far above it are still encoded rather than refused,
  // so the default "?" is not used.
  const wchar_t wide[] = {0x10FFFF, 0x7FFFFFFF, 0};
  CJsonString extreme;
  extreme.InitFromWideCString(wide);
  EXPECT_STREQ(extreme.CStr("?"), "\xF4\x8F\xBF\xBF\xFD\xBF\xBF\xBF\xBF\xBF");
}

TEST(JsonStringTest, FailedConversionGivesTheDefault) {
  CJsonString s;
  // A lone 0xFF byte cannot be decoded, so the wide request returns the default text.
  s.InitFromCString("\xFF");
  EXPECT_STREQ(s.WStr(L"default"), L"default");
  EXPECT_EQ(s.WideLength().first, 7);  // the default became the wide form

  CJsonString noDefault;
  // With a cut lead byte and no default, WideLength gives zero and a null pointer, and a second
  // call still gives zero.
  noDefault.InitFromCString("\xC3");
  auto [n, text] = noDefault.WideLength();
  EXPECT_EQ(n, 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_STREQ(noDefault.WStr(nullptr), nullptr);
  EXPECT_EQ(noDefault.WideLength().first, 0);
}

TEST(JsonStringTest, NoTextAtAll) {
  CJsonString s;
  // A string with no text returns null even when a default is passed, so a default replaces only a
  // conversion that failed.
  EXPECT_EQ(s.CStr("d"), nullptr);
  EXPECT_EQ(s.WStr(L"d"), nullptr);
  EXPECT_EQ(s.NarrowLength().second, nullptr);
  CJsonString fromNull;
  fromNull.InitFromCString(nullptr);
  EXPECT_EQ(fromNull.CStr("d"), nullptr);
  EXPECT_EQ(fromNull.Length(), 0);
}

TEST(JsonStringTest, OwnedBuffersAreSharedByCopies) {
  std::shared_ptr<char[]> buffer(new char[4]);
  std::memcpy(buffer.get(), "xyz", 4);
  std::weak_ptr<char[]> watch = buffer;
  CJsonString copy;
  {
    CJsonString s;
    // The string takes the shared buffer and copies share it, so the buffer lives until the last
    // holder is cleared, as the weak pointer shows.
    s.InitFromNarrowBuffer(std::move(buffer));
    EXPECT_EQ(s.Length(), 3);
    copy = s;
    s.Clear();
    EXPECT_EQ(s.CStr("d"), nullptr);
  }
  EXPECT_FALSE(watch.expired());
  EXPECT_STREQ(copy.CStr("d"), "xyz");
  copy.Clear();
  EXPECT_TRUE(watch.expired());

  std::shared_ptr<wchar_t[]> wide(new wchar_t[3]{L'h', L'i', 0});
  CJsonString w;
  w.InitFromWideBuffer(std::move(wide));
  EXPECT_EQ(w.Length(), 2);
  EXPECT_STREQ(w.CStr("?"), "hi");
}

TEST(JsonStringTest, ConversionFillsOnlyTheAskingCopy) {
  CJsonString a;
  a.InitFromWideCString(L"x");
  CJsonString b = a;
  EXPECT_STREQ(a.CStr("?"), "x");
  // b has not converted yet; it does so on its own.
  EXPECT_STREQ(b.CStr("?"), "x");
  // Each copy fills its own converted form, so the two narrow pointers differ although the wide
  // source is shared.
  EXPECT_NE(static_cast<const void*>(a.CStr("?")), static_cast<const void*>(b.CStr("?")));
}

}  // namespace
