// Typed ASN.1 values: integers, object identifiers (both ways), UTCTime/GeneralizedTime, and StringBuffer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/crypto/asn1/asn1.h"
#include "common/crypto/bytes/string_buffer.h"

namespace {

using Bytes = std::vector<uint8_t>;

ASN1 Element(uint8_t tag, const Bytes& contents) {
  return ASN1(tag, contents.data(), static_cast<int64_t>(contents.size()));
}

ASN1 TimeElement(const std::string& text) {
  return ASN1(0x17, text.data(), static_cast<int64_t>(text.size()));
}

Bytes ToBytes(const ByteArray& a) {
  if (a.GetLength() == 0) return {};
  return Bytes(a.GetData(), a.GetData() + a.GetLength());
}

std::string Oid(const Bytes& contents) {
  ASN1 e = Element(0x06, contents);
  StringBuffer text;
  if (e.GetOid(text) == 0) return "<fail>";
  return text.GetData();
}

std::wstring OidWide(const Bytes& contents) {
  ASN1 e = Element(0x06, contents);
  wchar_t* text = nullptr;
  if (e.GetOidWide(&text) == 0) return L"<fail>";
  std::wstring out = text;
  std::free(text);
  return out;
}

TEST(Asn1Values, IntegersKeepTheLow32BitsUnsigned) {
  int32_t v = -1;
  ASSERT_EQ(Element(0x02, {0x01, 0x00}).GetInteger(&v), 1);
  EXPECT_EQ(v, 256);
  ASSERT_EQ(Element(0x02, {0xFF}).GetInteger(&v), 1);
  EXPECT_EQ(v, 255);
  ASSERT_EQ(Element(0x02, {0x01, 0x02, 0x03, 0x04, 0x05}).GetInteger(&v), 1);
  EXPECT_EQ(v, 0x02030405);
  v = 9;
  EXPECT_EQ(Element(0x01, {0xFF}).GetInteger(&v), 0);  // a BOOLEAN
  EXPECT_EQ(v, 9);
}

TEST(Asn1Values, ObjectIdentifierText) {
  struct Case {
    Bytes contents;
    std::string narrow;
    std::wstring wide;
  };
  const Case cases[] = {
      {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D}, "1.2.840.113549", L"1.2.840.113549"},
      {{0x55, 0x1D, 0x13}, "2.5.29.19", L"2.5.29.19"},
      {{0x7F}, "2.47", L"2.47"},
      {{0x8F}, "2.63", L"2.63"},
      {{0x2A, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, "1.2.4294967295", L"1.2.4294967295"},
      // 0x80 opening an arc is a non-minimal encoding: the narrow reader
      // refuses it, the wide reader reads on.
      {{0x2A, 0x80, 0x01}, "<fail>", L"1.2.1"},
      // An arc past 32 bits.
      {{0x2A, 0x90, 0x80, 0x80, 0x80, 0x00}, "<fail>", L"1.2.0"},
      // Contents ending inside an arc.
      {{0x2A, 0x86}, "<fail>", L"1.2"},
      {{}, "<fail>", L"<fail>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Oid(c.contents), c.narrow) << ::testing::PrintToString(c.contents);
    EXPECT_EQ(OidWide(c.contents), c.wide) << ::testing::PrintToString(c.contents);
  }
}

TEST(Asn1Values, ObjectIdentifierBuffersAndSizes) {
  ASN1 e = Element(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D});
  size_t size = 0;
  ASSERT_EQ(e.FormatOid(nullptr, &size), 1);
  EXPECT_EQ(size, 14u);
  char exact[15];
  size = sizeof exact;
  ASSERT_EQ(e.FormatOid(exact, &size), 1);
  EXPECT_STREQ(exact, "1.2.840.113549");
  char small[14];
  size = sizeof small;
  EXPECT_EQ(e.FormatOid(small, &size), 0);  // no room for the terminator
  EXPECT_LT(std::string(small).size(), sizeof small);

  // A cut arc leaves the complete arcs in the buffer.
  ASN1 cut = Element(0x06, {0x2A, 0x86, 0x48, 0x86});
  char partial[32];
  size = sizeof partial;
  EXPECT_EQ(cut.FormatOid(partial, &size), 0);
  EXPECT_STREQ(partial, "1.2.840");

  size = 0;
  ASSERT_EQ(e.FormatOidWide(nullptr, &size), 1);
  EXPECT_EQ(size, 14u);
  wchar_t wide[8];
  size = 8;
  EXPECT_EQ(e.FormatOidWide(wide, &size), 0);

  // A failed wide read keeps the caller's text.
  wchar_t* text = static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * 4));
  wcscpy(text, L"old");
  EXPECT_EQ(Element(0x06, {}).GetOidWide(&text), 0);
  EXPECT_STREQ(text, L"old");
  ASSERT_EQ(e.GetOidWide(&text), 1);
  EXPECT_STREQ(text, L"1.2.840.113549");
  std::free(text);
}

TEST(Asn1Values, EncodingDottedText) {
  struct Case {
    const char* text;
    Bytes encoded;  // empty: refused
  };
  const Case cases[] = {
      {"1.2.840.113549.1.1.11", {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}},
      {"2.5", {0x06, 0x01, 0x55}},
      {"2.5.29.19", {0x06, 0x03, 0x55, 0x1D, 0x13}},
      {"1..2.3", {0x06, 0x02, 0x2A, 0x03}},  // empty pieces are skipped
      {"1.2.2147483647", {0x06, 0x06, 0x2A, 0x87, 0xFF, 0xFF, 0xFF, 0x7F}},
      {"1.2.16383.16384", {0x06, 0x06, 0x2A, 0xFF, 0x7F, 0x81, 0x80, 0x00}},
      {"1.2.x", {0x06, 0x02, 0x2A, 0x00}},  // no digits read as arc 0
      {"1", {}},                           // a single arc
      {"1.", {}},                          // at most two characters
      {"1.2.4294967296", {}},              // beyond 31 bits
      {"1.2.2147483648", {}},
      {"1.2.99999999999999999999", {}},    // beyond 64 bits
      {"1.2.-5", {}},                      // negative arc
      {"256.1", {}},                       // first arc beyond a byte
      {"1.-1", {}},
  };
  for (const Case& c : cases) {
    ByteArray out;
    const int ok = EncodeOidText(c.text, out);
    EXPECT_EQ(ok, c.encoded.empty() ? 0 : 1) << c.text;
    EXPECT_EQ(ToBytes(out), c.encoded) << c.text;
  }
  ByteArray out;
  EXPECT_EQ(EncodeOidText(nullptr, out), 0);

  // The whole encoding is limited to 127 bytes: identifier, length, the first
  // octet, 24 five-octet arcs and one four-octet arc make exactly 127.
  std::string text = "1.2";
  for (int i = 0; i < 24; ++i) text += ".2147483647";
  text += ".2097152";
  ASSERT_EQ(EncodeOidText(text.c_str(), out), 1);
  EXPECT_EQ(out.GetLength(), 127);
  EXPECT_EQ(out.GetAt(1), 125);
  text += ".1";
  EXPECT_EQ(EncodeOidText(text.c_str(), out), 0);
  EXPECT_EQ(out.GetLength(), 127);  // unchanged

  // Round trip through the reader.
  ASSERT_EQ(EncodeOidText("1.3.6.1.4.1.311.21.7", out), 1);
  ASN1 parsed;
  ASSERT_TRUE(parsed.Parse(out, true));
  StringBuffer back;
  ASSERT_EQ(parsed.GetOid(back), 1);
  EXPECT_TRUE(back.Equals("1.3.6.1.4.1.311.21.7"));
}

TEST(Asn1Values, ArcScannersFollowTheStrtolContract) {
  struct Case {
    const char* text;
    int base;
    int result;
    int64_t value;
    size_t used;
  };
  const Case cases[] = {
      {"123", 10, 0, 123, 3},
      {"  -42x", 10, 0, -42, 5},
      {"+7", 10, 0, 7, 2},
      {"0x1F", 0, 0, 31, 4},
      {"0X1f", 16, 0, 31, 4},
      {"017", 0, 0, 15, 3},
      {"z", 36, 0, 35, 1},
      {"abc", 10, 0, 0, 0},
      {"9223372036854775807", 10, 0, INT64_MAX, 19},
      {"9223372036854775808", 10, 34, INT64_MAX, 19},
      {"-9223372036854775808", 10, 0, INT64_MIN, 20},
      {"-9223372036854775809", 10, 34, INT64_MIN, 20},
  };
  for (const Case& c : cases) {
    int64_t v = -99;
    const char* end = nullptr;
    EXPECT_EQ(OidScanInt64(c.text, &end, c.base, &v), c.result) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.used) << c.text;
  }
  int32_t v32 = 0;
  EXPECT_EQ(OidScanInt32("2147483648", nullptr, 10, &v32), 34);
  EXPECT_EQ(v32, INT32_MAX);
  EXPECT_EQ(OidScanInt32("-2147483648", nullptr, 10, &v32), 0);
  EXPECT_EQ(v32, INT32_MIN);
}

TEST(Asn1Values, Times) {
  struct Case {
    const char* text;
    int ok;
    int64_t seconds;
  };
  const Case cases[] = {
      {"491231235959Z", 1, 2524607999},    // 2049-12-31 23:59:59
      {"700101000000Z", 1, 0},
      {"500101000000Z", 1, 2524608000},    // two-digit 50 is 2050
      {"510101000000Z", 0, 0},             // two-digit 51 is 1951: before 1970
      {"690101000000Z", 0, 0},             // 1969
      {"200229120000Z", 1, 1582977600},    // leap day
      {"210229120000Z", 0, 0},             // 2021 has no 29 February
      {"000229000000Z", 1, 951782400},     // 2000 is a leap year
      {"7001010000Z", 1, 0},               // no seconds
      {"7001010000X", 0, 0},               // zone letter not Z
      {"20200101000000Z", 1, 1577836800},  // GeneralizedTime
      {"30000101000000Z", 1, 32503680000},
      {"30010101000000Z", 0, 0},           // past 3000
      {"19691231235959Z", 0, 0},
      {"200101010000+0100", 1, 1577836800},  // 01:00 at +01:00 is 00:00 UTC
      {"200101000000-0130", 1, 1577842200},  // 00:00 at -01:30 is 01:30 UTC
      {"200101000000.123Z", 1, 1577836800},  // fraction ignored
      {"200101000000,5+01", 1, 1577833200},  // one fraction digit, zone hours only
      {"200101000000.1234", 0, 0},           // no zone after four digits
      {"200101000000+2501", 0, 0},           // zone hours above 24
      {"200101000000+0160", 0, 0},           // zone minutes above 59
      {"200101000000/0100", 0, 0},           // not a zone sign
      {"200101000000Zabcd", 1, 1577836800},  // characters after Z are not read
      {"2001010000001", 0, 0},               // 13 characters, no zone
      {"201301000000Z", 0, 0},               // month 13
      {"200132000000Z", 0, 0},               // day 32
      {"200431000000Z", 0, 0},               // 31 April
      {"200101240000Z", 0, 0},               // hour 24
      {"200101006000Z", 0, 0},               // minute 60
      {"200101000060Z", 0, 0},               // second 60
      {"2001010000a0Z", 0, 0},               // a letter among the digits
      {"20010100000Z", 0, 0},                // 12 characters
      {"", 0, 0},
      {"200101000000+01X0", 1, 1577833200},  // minutes read only when both are digits
  };
  for (const Case& c : cases) {
    int64_t seconds = -12345;
    EXPECT_EQ(TimeElement(c.text).GetTime(&seconds), c.ok) << c.text;
    EXPECT_EQ(seconds, c.ok ? c.seconds : -12345) << c.text;
  }
  // A NUL inside the value ends the text there.
  const std::string withNul("700101000000\0", 13);
  int64_t s = 0;
  EXPECT_EQ(TimeElement(withNul).GetTime(&s), 0);
}

TEST(Asn1Values, TimeValueCutAtEveryLength) {
  const std::string good = "491231235959Z";
  for (size_t n = 0; n < good.size(); ++n) {
    int64_t s = 0;
    EXPECT_EQ(TimeElement(good.substr(0, n)).GetTime(&s), 0) << n;
  }
}

TEST(Asn1Values, StringBuffer) {
  StringBuffer a;
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_FALSE(a.Equals("x"));
  EXPECT_EQ(a.Assign(nullptr), 0);
  ASSERT_EQ(a.Assign("hello"), 1);
  EXPECT_EQ(a.GetCapacity(), 6u);
  EXPECT_TRUE(a.Equals("hello"));
  EXPECT_FALSE(a.Equals(nullptr));
  ASSERT_EQ(a.Assign("hi"), 1);
  EXPECT_EQ(a.GetCapacity(), 6u);  // enough room: kept
  ASSERT_EQ(a.Reserve(4), 1);
  EXPECT_TRUE(a.Equals("hi"));  // within capacity: text kept
  ASSERT_EQ(a.Reserve(64), 1);
  EXPECT_EQ(a.GetCapacity(), 64u);
  ASSERT_EQ(a.Assign("copy me"), 1);
  StringBuffer b;
  b = a;
  EXPECT_TRUE(b.Equals("copy me"));
  EXPECT_EQ(b.GetCapacity(), 64u);
  EXPECT_NE(b.GetData(), a.GetData());
  b = b;
  EXPECT_TRUE(b.Equals("copy me"));
  StringBuffer empty;
  b = empty;
  EXPECT_EQ(b.GetData(), nullptr);
  EXPECT_EQ(b.GetCapacity(), 0u);
}

}  // namespace
