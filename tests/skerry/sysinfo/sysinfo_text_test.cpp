// Line reader, raw-byte readers and text routines of the machine probes.
#include "skerry/sysinfo/sysinfo_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/fixtures/temp_dir.h"

namespace Skerry {
namespace {

// Collects each line handed to the callback; `ok`, when given, receives ForEachFileLine's result.
std::vector<std::string> Lines(const std::string& path, bool* ok = nullptr) {
  std::vector<std::string> lines;
  bool result = ForEachFileLine(path, [&](const std::string& line) { lines.push_back(line); });
  if (ok != nullptr) *ok = result;
  return lines;
}

TEST(ForEachFileLine, HandsOverTerminatedLinesOnlyKeepingEmptyLinesAndCarriageReturns) {
  test::TempDir dir;
  test::WriteFile(dir / "f", "first\n\nsecond\r\nunterminated");
  bool ok = false;
  std::vector<std::string> lines = Lines(dir / "f", &ok);
  EXPECT_TRUE(ok);
  // The unterminated tail is dropped, while the empty line and the carriage return are kept.
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "", "second\r"}));
}

TEST(ForEachFileLine, JoinsALineSpreadOverSeveralBlocks) {
  test::TempDir dir;
  std::string longLine(4096 * 2 + 17, 'x');
  // The line is longer than two 4096-byte spans, so it crosses block edges; the 'y' would move or
  // vanish if a piece were lost or doubled at a join.
  longLine[4095] = 'y';
  test::WriteFile(dir / "f", "a\n" + longLine + "\nb\n");
  EXPECT_EQ(Lines(dir / "f"), (std::vector<std::string>{"a", longLine, "b"}));
}

TEST(ForEachFileLine, MissingFileOrFolderIsNotRead) {
  test::TempDir dir;
  bool ok = true;
  EXPECT_TRUE(Lines(dir / "missing", &ok).empty());
  EXPECT_FALSE(ok);
  ok = true;
  EXPECT_TRUE(Lines(dir.path(), &ok).empty());  // a folder opens but cannot be read
  EXPECT_FALSE(ok);
}

TEST(ReadWholeFile, StopsAtTheBufferSizeOrTheEnd) {
  test::TempDir dir;
  std::string content(60, 'a');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('A' + i % 26);
  test::WriteFile(dir / "f", content);

  // The size passed in caps the read: 32 stays 32, while 100 comes back as 60, the file's length.
  // A missing file returns nothing and leaves `size` alone.
  size_t size = 32;
  MallocBytes bytes = ReadWholeFile(dir / "f", &size);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(size, 32u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes.get()), size), content.substr(0, 32));

  size = 100;
  bytes = ReadWholeFile(dir / "f", &size);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(size, 60u);

  size = 100;
  EXPECT_FALSE(ReadWholeFile(dir / "missing", &size));
  EXPECT_EQ(size, 100u);
}

TEST(ReadFileRange, ReadsExactlyTheRangeOrNothing) {
  test::TempDir dir;
  test::WriteFile(dir / "f", "0123456789");
  MallocBytes bytes = ReadFileRange(dir / "f", 3, 4);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes.get()), 4), "3456");
  // 6 + 4 ends exactly at the file's end, so this range is read; 7 + 4 runs one byte past it.
  EXPECT_TRUE(ReadFileRange(dir / "f", 6, 4));
  EXPECT_FALSE(ReadFileRange(dir / "f", 7, 4));   // the file ends first
  EXPECT_FALSE(ReadFileRange(dir / "f", 20, 1));  // past the end
  // Offset plus count would overflow here, and the test expects failure.
  EXPECT_FALSE(ReadFileRange(dir / "f", UINT64_MAX, 1));
  EXPECT_FALSE(ReadFileRange(dir / "missing", 0, 1));
}

TEST(StripQuotes, Cases) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"\"Ubuntu\"", "Ubuntu"},
      {"'Ubuntu'", "Ubuntu"},
      {"\"22.04\" # a comment", "22.04"},
      {"plain", "plain"},
      {"", ""},
      {"\"open", "open"},             // no closing quote: only the opening one goes
      {"\"it's\"", "it's"},           // the last quote closes
      {"Foo's Linux", "Foo's Linux"},  // not quoted from its start: left alone
  };
  for (const Case& c : cases) EXPECT_EQ(StripQuotes(c.in), c.out) << c.in;
}

TEST(ExtractSpan, Cases) {
  // The first character must come from the first set and the rest from the second, giving
  // "7.9.2009"; "bookworm/sid" has no digit and gives "".
  EXPECT_EQ(ExtractSpan("CentOS Linux release 7.9.2009 (Core)", "0123456789", ".0123456789"),
            "7.9.2009");
  EXPECT_EQ(ExtractSpan("bookworm/sid", "0123456789", ".0123456789"), "");
  EXPECT_EQ(ExtractSpan("12.5", "0123456789", ".0123456789"), "12.5");
  EXPECT_EQ(ExtractSpan("x1y", "1", "y"), "");  // the start character must continue too
}

TEST(ValueAfterPrefix, Cases) {
  EXPECT_EQ(ValueAfterPrefix("ID=\"rhel\"", "ID="), "rhel");
  // The prefix must start the line: "VERSION_ID=7" does not match "ID=".
  EXPECT_EQ(ValueAfterPrefix("VERSION_ID=7", "ID="), "");
  EXPECT_EQ(ValueAfterPrefix("ID=", "ID="), "");
}

TEST(NumberAfter, Cases) {
  struct Case {
    const char* line;
    int32_t value;
  } cases[] = {
      {"MemTotal:        512 kB", 512},
      {"MemTotal 512 kB", -1},          // no separator
      {"MemTotal:", 0},                 // no digits
      {"MemTotal: \t\v\f\r 42", 42},    // blanks other than line feeds are skipped
      {"MemTotal: -42", -1},            // a sign before the digits
      {"MemTotal: +42", -1},
      {"a: 7: 9", 7},                   // the first separator counts
      {"physical id\t: 1", 1},
  };
  // The expected values give -1 when the separator is missing or a sign precedes the digits, and 0
  // when no digits follow.
  for (const Case& c : cases) EXPECT_EQ(NumberAfter(c.line, ':'), c.value) << c.line;
  // 8589934592 is 2^33, out of int32 range, so the 64-bit form is needed.
  EXPECT_EQ(NumberAfter64("avail memory = 8589934592 (8192 MB)", '='), 8589934592LL);
}

TEST(StripSuffixes, RemovesEachSuffixOnceInListOrder) {
  const char* const arch[] = {"x86_64", "amd64", "i386", "i686"};
  // Only the suffix goes, so the dot before it stays.
  EXPECT_EQ(StripSuffixes("3.10.0-1160.el7.x86_64", arch, 4), "3.10.0-1160.el7.");
  EXPECT_EQ(StripSuffixes("x86_64", arch, 4), "x86_64");  // equal to a suffix: kept
  EXPECT_EQ(StripSuffixes("5.10.0-8-amd64", arch, 4), "5.10.0-8-");
  const char* const twice[] = {"ab", "ab"};
  // Each list entry strips once: "xabab" becomes "xab", then "x".
  EXPECT_EQ(StripSuffixes("xabab", twice, 2), "x");
  const char* const empty[] = {""};
  EXPECT_EQ(StripSuffixes("abc", empty, 1), "abc");
}

TEST(ParseNumbers, Cases) {
  EXPECT_EQ(ParseNumbers("5.15.0-91-generic"), (std::vector<int64_t>{5, 15, 0, 91}));
  // Every digit run counts, including those inside "el7" and "x86_64".
  EXPECT_EQ(ParseNumbers("3.10.0-1160.el7.x86_64"), (std::vector<int64_t>{3, 10, 0, 1160, 7, 86, 64}));
  EXPECT_TRUE(ParseNumbers("no digits").empty());
  // The minus sign is not read as a sign.
  EXPECT_EQ(ParseNumbers("-3"), (std::vector<int64_t>{3}));
  // A run too large for int64 saturates at INT64_MAX, and parsing goes on with the next run.
  EXPECT_EQ(ParseNumbers("99999999999999999999999.1"),
            (std::vector<int64_t>{INT64_MAX, 1}));
}

}  // namespace
}  // namespace Skerry
