// Base64 encoding, tolerant decoding and their size checks.
#include "common/platform/text/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(Base64Encode, EncodesWithPadding) {
  struct Case {
    std::string data;
    const char* text;
  } cases[] = {
      {"", ""},
      {"A", "QQ=="},
      {"AB", "QUI="},
      {"ABC", "QUJD"},
      {"ABCD", "QUJDRA=="},
      {std::string("\0\xFF\xFE\xFB", 4), "AP/++w=="},  // the last two alphabet characters
      {"user:pass word", "dXNlcjpwYXNzIHdvcmQ="},
  };
  for (const Case& c : cases) {
    char buf[64];
    std::memset(buf, '#', sizeof buf);
    uint64_t out = 99;
    EXPECT_TRUE(Base64Encode(c.data.data(), c.data.size(), buf, sizeof buf, &out)) << c.text;
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(out, std::strlen(c.text) + 1) << c.text;
  }
}

TEST(Base64Encode, RefusesASmallBufferWithTheSizeNeeded) {
  char buf[8];
  std::memset(buf, '#', sizeof buf);
  uint64_t out = 0;
  // "QUJD" needs 4 + 1 bytes, the check asks for one more.
  EXPECT_FALSE(Base64Encode("ABC", 3, buf, 5, &out));
  EXPECT_EQ(out, 6u);
  EXPECT_EQ(buf[0], '#');
  EXPECT_TRUE(Base64Encode("ABC", 3, buf, 6, &out));
  EXPECT_EQ(out, 5u);

  EXPECT_FALSE(Base64Encode("A", 1, nullptr, 0, &out));
  EXPECT_EQ(out, 6u);
  EXPECT_FALSE(Base64Encode(nullptr, 1, buf, sizeof buf, &out));
  EXPECT_EQ(out, 0u);
  EXPECT_FALSE(Base64Encode("A", 1, buf, sizeof buf, nullptr));
}

TEST(Base64Decode, DecodesAndFlagsInvalidCharacters) {
  struct Case {
    const char* text;
    std::string bytes;
    bool clean;
  } cases[] = {
      {"QUJD", "ABC", true},
      {"QUJDRA==", "ABCD", true},
      {"QUJDRAB=", std::string("ABCD\0", 5), true},
      {"QU JD\r\n", "ABC", true},        // whitespace is skipped silently
      {"Q\tU\rJ\nD", "ABC", true},
      {"QU*JD", "ABC", false},           // '*' is skipped but makes the text invalid
      {"QUJ", "", true},                 // an incomplete last group gives nothing
      {"QUJDRA", "ABC", true},           // missing padding: the short group is dropped
      {"QUI=QUJD", "AB", true},          // decoding stops at the padded group
      {"QQ==*", "A", true},              // characters after the stop are not looked at
      {"Q===QUJD", "", true},            // a padded group of another shape gives nothing
      {"=QUJ", "", true},
      {"QU-_", "", false},               // the URL-safe alphabet is not this one
      {"AP/++w==", std::string("\0\xFF\xFE\xFB", 4), true},
      {"", "", true},
  };
  for (const Case& c : cases) {
    unsigned char buf[32];
    uint64_t out = 99;
    EXPECT_EQ(Base64Decode(c.text, kBase64UpToNul, buf, sizeof buf, &out), c.clean) << c.text;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), out), c.bytes) << c.text;
  }
}

TEST(Base64Decode, RefusesASmallBufferWithoutWriting) {
  unsigned char buf[8];
  std::memset(buf, '#', sizeof buf);
  uint64_t out = 0;
  EXPECT_FALSE(Base64Decode("QUJDRA==", kBase64UpToNul, buf, 3, &out));
  EXPECT_EQ(out, 4u);  // the estimate without the padding
  EXPECT_EQ(buf[0], '#');
  EXPECT_TRUE(Base64Decode("QUJDRA==", kBase64UpToNul, buf, 4, &out));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), out), "ABCD");

  // Without trailing padding the loose estimate is the one asked for.
  EXPECT_FALSE(Base64Decode("QUJDQUJD", kBase64UpToNul, buf, 5, &out));
  EXPECT_EQ(out, 6u);
  EXPECT_FALSE(Base64Decode("QUJDQUJD", kBase64UpToNul, nullptr, 0, &out));
  EXPECT_EQ(out, 6u);
}

TEST(Base64Decode, HonoursTheLengthAndArgumentChecks) {
  unsigned char buf[8];
  uint64_t out = 77;
  EXPECT_TRUE(Base64Decode("QUJDRA==", 4, buf, sizeof buf, &out));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), out), "ABC");

  out = 77;
  EXPECT_FALSE(Base64Decode(nullptr, 0, buf, sizeof buf, &out));
  EXPECT_EQ(out, 77u);  // untouched
  EXPECT_FALSE(Base64Decode("QUJD", 4, nullptr, 4, &out));
  EXPECT_EQ(out, 77u);
  EXPECT_FALSE(Base64Decode("QUJD", 4, buf, sizeof buf, nullptr));

  EXPECT_TRUE(Base64Decode("", kBase64UpToNul, nullptr, 0, &out));
  EXPECT_EQ(out, 0u);
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::string data;
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(i * 7 + 3));
  for (size_t n = 0; n <= data.size(); n += (n < 10 ? 1 : 37)) {
    char text[512];
    uint64_t textOut = 0;
    ASSERT_TRUE(Base64Encode(data.data(), n, text, sizeof text, &textOut));
    unsigned char back[512];
    uint64_t backOut = 0;
    ASSERT_TRUE(Base64Decode(text, textOut - 1, back, sizeof back, &backOut)) << n;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), backOut), data.substr(0, n)) << n;

    // The size the decoder asks for always suffices for what it writes.
    uint64_t need = 0;
    if (!Base64Decode(text, textOut - 1, back, 0, &need)) {
      EXPECT_GE(need, n) << n;
      EXPECT_TRUE(Base64Decode(text, textOut - 1, back, need, &backOut)) << n;
      EXPECT_EQ(backOut, n) << n;
    }
  }
}

}  // namespace
