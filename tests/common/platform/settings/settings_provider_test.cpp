// Settings provider over an INI store: opening by URL, numbers, strings, deletes and saves.
#include "common/platform/settings/settings_provider.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "common/platform/settings/ini_file.h"
#include "tests/support/fixtures/file_size_limit.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

std::string Url(const std::string& path) { return "file://" + path; }

TEST(SettingsProvider, OpensFileUrlsOnly) {
  // Opening only reads: a file that is there is not touched.
  SettingsProvider* p = SettingsProviderOpen("file:///tmp/s.ini", kSettingsStoreIni, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->store->Path(), "/tmp/s.ini");
  SettingsProviderClose(p);

  TempDir dir;
  p = SettingsProviderOpen(Url(dir / "s.ini").c_str(), kSettingsStoreIni, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(SettingsProviderSetString(p, "probe", "1"), 1);
  // The first successful set creates the file with a [Settings] section, and every line ends in
  // CRLF.
  EXPECT_EQ(ReadFile(dir / "s.ini"), "[Settings]\r\nprobe=1\r\n");
  SettingsProviderClose(p);

  // A bare path, a non-file scheme, a store kind other than kSettingsStoreIni and a null URL each
  // make the open return nullptr.
  EXPECT_EQ(SettingsProviderOpen("/tmp/s.ini", kSettingsStoreIni, nullptr), nullptr);
  EXPECT_EQ(SettingsProviderOpen("http://host/s.ini", kSettingsStoreIni, nullptr), nullptr);
  EXPECT_EQ(SettingsProviderOpen("file:///tmp/s.ini", 2, nullptr), nullptr);
  EXPECT_EQ(SettingsProviderOpen(nullptr, kSettingsStoreIni, nullptr), nullptr);
}

TEST(SettingsProvider, NumbersReadWriteAndRefuseText) {
  TempDir dir;
  std::string path = dir / "s.ini";
  SettingsProvider* p = SettingsProviderOpen(Url(path).c_str(), kSettingsStoreIni, nullptr);
  ASSERT_NE(p, nullptr);
  uint32_t value = 1;
  EXPECT_EQ(SettingsProviderGetNumber(p, "LastUpdate", &value), 0) << "missing file";
  // A read that finds nothing returns 0 and still overwrites the output with 0x7FFFFFFF.
  EXPECT_EQ(value, 0x7FFFFFFFu);
  EXPECT_FALSE(test::Exists(path)) << "reads write nothing";

  // The largest uint32_t value is written out in full decimal form.
  EXPECT_EQ(SettingsProviderSetNumber(p, "Max", 4294967295u), 1);
  EXPECT_EQ(ReadFile(path), "[Settings]\r\nMax=4294967295\r\n");
  SettingsProviderClose(p);

  WriteFile(path,
            "[Other]\r\nx=1\r\n[Settings]\r\nMax=4294967295\r\nText=abc\r\nMixed=12abc\r\n"
            "Minus=-1\r\nBlank=\r\nSeven=  7 \r\nNoNumber=2147483647\r\n");
  p = SettingsProviderOpen(Url(path).c_str(), kSettingsStoreIni, nullptr);
  ASSERT_NE(p, nullptr);
  struct Case {
    const char* name;
    int found;
    uint32_t value;
  } cases[] = {
      {"max", 1, 0xFFFFFFFFu},      {"Text", 0, 0x7FFFFFFFu},     {"Mixed", 0, 0x7FFFFFFFu},
      {"Minus", 1, 0xFFFFFFFFu},    {"Blank", 0, 0x7FFFFFFFu},    {"Seven", 1, 7},
      {"NoNumber", 0, 0x7FFFFFFFu}, {"absent", 0, 0x7FFFFFFFu},
  };
  // Keys match without regard to case, so "max" finds Max. "-1" reads as 0xFFFFFFFF and
  // surrounding spaces are skipped, so "  7 " gives 7. Plain text, trailing letters and a blank
  // value are all not found. A stored 2147483647 also reads as not found, so it cannot be told
  // apart from a missing key.
  for (const Case& c : cases) {
    value = 12345;
    EXPECT_EQ(SettingsProviderGetNumber(p, c.name, &value), c.found) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
  }
  value = 12345;
  // A null name returns 0 and, unlike a missing key, leaves the output as it was.
  EXPECT_EQ(SettingsProviderGetNumber(p, nullptr, &value), 0);
  EXPECT_EQ(value, 12345u);

  // Other sections are written back unchanged.
  EXPECT_EQ(SettingsProviderSetNumber(p, "Seven", 8), 1);
  // rfind with start 0 returning 0 means the file still begins with the [Other] section, followed
  // by [Settings].
  EXPECT_EQ(ReadFile(path).rfind("[Other]\r\nx=1\r\n[Settings]\r\n", 0), 0u);
  SettingsProviderClose(p);
}

TEST(SettingsProvider, StringsAndDeletes) {
  TempDir dir;
  // The folders in this path do not exist yet; the first save creates them, as the later ReadFile
  // shows.
  std::string path = dir / "sub/folder/settings.ini";
  SettingsProvider* p = SettingsProviderOpen(Url(path).c_str(), kSettingsStoreIni, nullptr);
  ASSERT_NE(p, nullptr);
  char buf[8];
  std::strcpy(buf, "junk");
  // A missing key returns 0 and leaves an empty string in the buffer.
  EXPECT_EQ(SettingsProviderGetString(p, "name", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");

  EXPECT_EQ(SettingsProviderSetString(p, "name", "text"), 1);
  EXPECT_EQ(ReadFile(path), "[Settings]\r\nname=text\r\n");
  EXPECT_EQ(SettingsProviderSetString(p, "server", "a-longer-value"), 1);
  EXPECT_EQ(SettingsProviderGetString(p, "SERVER", buf, sizeof buf), 1);
  // An 8-byte buffer holds 7 characters plus the NUL, so the longer value is cut to "a-longe".
  EXPECT_STREQ(buf, "a-longe");
  // A null buffer returns 0 even though the key exists.
  EXPECT_EQ(SettingsProviderGetString(p, "name", nullptr, 8), 0);

  // A value that would become more keys or sections is refused and nothing is written.
  EXPECT_EQ(SettingsProviderSetString(p, "name", "x\r\n[Evil]\r\nk=v"), 0);
  // A key containing '=' is refused in the same way as a value containing line breaks.
  EXPECT_EQ(SettingsProviderSetString(p, "a=b", "x"), 0);
  EXPECT_EQ(ReadFile(path), "[Settings]\r\nname=text\r\nserver=a-longer-value\r\n");

  std::string before = ReadFile(path);
  // Deleting a key that is absent returns 0, and the file is not rewritten.
  EXPECT_EQ(SettingsProviderDeleteValue(p, "missing"), 0);
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(SettingsProviderDeleteValue(p, "Name"), 1);
  EXPECT_EQ(ReadFile(path), "[Settings]\r\nserver=a-longer-value\r\n");
  SettingsProviderClose(p);

  // A provider opened later sees what was saved.
  p = SettingsProviderOpen(Url(path).c_str(), kSettingsStoreIni, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(SettingsProviderGetString(p, "server", buf, sizeof buf), 1);
  EXPECT_EQ(SettingsProviderGetString(p, "name", buf, sizeof buf), 0);
  SettingsProviderClose(p);
}

TEST(SettingsProvider, FailedSaveReportsAndKeepsTheFile) {
  TempDir dir;
  std::string path = dir / "s.ini";
  WriteFile(path, "[Settings]\r\nold=1\r\n");
  SettingsProvider* p = SettingsProviderOpen(Url(path).c_str(), kSettingsStoreIni, nullptr);
  ASSERT_NE(p, nullptr);
  std::string big(20000, 'b');
  // The file size is capped at 4096 bytes while the lambda runs, so the 20000-byte value cannot be
  // saved. A refused set maps to 0, and the old file contents must survive.
  int rc = test::RunWithFileSizeLimit(4096, [&] {
    return SettingsProviderSetString(p, "big", big.c_str()) == 0 ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(path), "[Settings]\r\nold=1\r\n");
  SettingsProviderClose(p);

  WriteFile(dir / "plain", "x");
  // The open succeeds even though "plain" is a regular file; only the save under it fails.
  p = SettingsProviderOpen(Url(dir / "plain/s.ini").c_str(), kSettingsStoreIni, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(SettingsProviderSetNumber(p, "n", 1), 0);
  SettingsProviderClose(p);

  // Empty operations answer 0.
  SettingsProvider empty{};
  uint32_t v = 0;
  EXPECT_EQ(SettingsProviderGetNumber(&empty, "n", &v), 0);
  EXPECT_EQ(SettingsProviderSetString(&empty, "n", "v"), 0);
  // A null provider also returns 0 instead of failing.
  EXPECT_EQ(SettingsProviderDeleteValue(nullptr, "n"), 0);
  SettingsProviderClose(&empty);
}

}  // namespace
