// INI files: reader edge cases, writer format, checked saves, refused setters and the profile cache.
#include "common/platform/settings/ini_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/text/crc32.h"
#include "common/platform/os/last_error.h"
#include "common/platform/os/os_process.h"
#include "tests/support/fixtures/file_size_limit.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// The parsed model as one line: "[name]key=value;key=value;[name]...".
std::string Dump(const CIniFile& ini) {
  std::string out;
  // Sections and keys come out in stored order. Every pair ends in ';', so an empty value still
  // shows as "k=;" and a section without keys shows as a bare "[name]".
  for (uint32_t s = 0; s < ini.SectionCount(); ++s) {
    const CIniSection* section = ini.SectionAt(s);
    out += '[';
    out += section->Name();
    out += ']';
    for (uint32_t k = 0; k < section->KeyCount(); ++k) {
      out += std::string(section->KeyAt(k)) + "=" + section->ValueAt(k) + ";";
    }
  }
  return out;
}

// Loads `text` from a file and dumps what the reader made of it.
std::string ParseText(const std::string& text, bool* loaded = nullptr) {
  // Each call gets its own temporary folder, which is gone once the dump is taken.
  TempDir dir;
  WriteFile(dir / "f.ini", text);
  CIniFile ini((dir / "f.ini").c_str());
  if (loaded != nullptr) *loaded = ini.IsLoaded();
  return Dump(ini);
}

TEST(IniReader, EdgeCases) {
  // The parsed field is the expected Dump output for the text. "k=\r\n" keeps its key but a
  // trailing "k=" with no line end is dropped. The NUL case needs its explicit length of 21 (10
  // bytes, the NUL, then 10 more), or the string would end at the NUL.
  struct Case {
    const char* what;
    std::string text;
    const char* parsed;
  } cases[] = {
      {"empty file", "", ""},
      {"junk before the first header", "junk\r\n[A]\r\nk=v\r\n", "[A]k=v;"},
      {"blanks around key and value", "[A]\r\n  k = v \r\n", "[A]k = v ;"},
      {"empty value with a line end", "[A]\r\nk=\r\n", "[A]k=;"},
      {"empty value at the very end", "[A]\r\nk=", "[A]"},
      {"value without line end at the end", "[A]\r\nk=v", "[A]k=v;"},
      {"a [ inside a value starts a section", "[A]\r\nk=v[B]\r\nx=y\r\n", "[A]k=v;[B]x=y;"},
      {"a key twice keeps its first spelling", "[A]\r\nk=1\r\nK=2\r\n", "[A]k=2;"},
      {"sections with one name are not merged", "[A]\r\na=1\r\n[A]\r\nb=2\r\n", "[A]a=1;[A]b=2;"},
      {"quoted names are kept as written", "[\"General\"]\r\nk=v\r\n", "[\"General\"]k=v;"},
      {"an unclosed header ends the file", "[A]\r\nk=v\r\n[B\r\nx=y\r\n", "[A]k=v;"},
      {"lines without = are dropped", "[A]\r\nnoequals\r\n;c=d\r\n\r\n#x\r\n", "[A];c=d;"},
      {"a NUL byte ends the data", std::string("[A]\r\nk=v\r\n\0[B]\r\nx=y\r\n", 21), "[A]k=v;"},
      {"values keep = and quotes", "[A]\r\nk=a=\"b\" \r\n", "[A]k=a=\"b\" ;"},
      {"LF and CR alone end lines", "[A]\nk=v\rx=y\n", "[A]k=v;x=y;"},
      {"a header name runs to the next ]", "[A\r\nB]\r\nk=v\r\n", "[A\r\nB]k=v;"},
      {"a section without entries", "[A]\r\n[B]\r\nk=v\r\n", "[A][B]k=v;"},
      {"leading tabs before a key", "[A]\r\n\t\tk=v\r\n", "[A]k=v;"},
      {"a ] in a body is plain text", "[A]\r\nk]=v]\r\n", "[A]k]=v];"},
  };
  // Every case, the empty file included, must count as loaded.
  for (const Case& c : cases) {
    bool loaded = false;
    EXPECT_EQ(ParseText(c.text, &loaded), c.parsed) << c.what;
    EXPECT_TRUE(loaded) << c.what;
  }
}

TEST(IniReader, LookupsIgnoreCaseAndQuotes) {
  TempDir dir;
  WriteFile(dir / "f.ini", "[a]\r\n  k = v \r\nNum=12abc\r\n[\"General\"]\r\nx=1\r\n[A]\r\nsecond=1\r\n");
  CIniFile ini((dir / "f.ini").c_str());
  ASSERT_TRUE(ini.IsLoaded());
  // Section lookup ignores case and surrounding quotes: "\"A\"" and "A" both find the first of the
  // two sections "[a]" and "[A]", and "general" finds "[\"General\"]". A prefix such as "Gen"
  // finds nothing.
  EXPECT_EQ(ini.FindSection("\"A\""), ini.SectionAt(0));
  EXPECT_EQ(ini.FindSection("A"), ini.SectionAt(0)) << "the first of two sections";
  EXPECT_EQ(ini.FindSection("general"), ini.SectionAt(1));
  EXPECT_EQ(ini.FindSection("GENERAL"), ini.SectionAt(1));
  EXPECT_EQ(ini.FindSection("Gen"), nullptr);
  // The reader drops leading blanks but keeps trailing ones: "  k = v " gives key "k " and value "
  // v ", so a lookup of "k" misses.
  EXPECT_STREQ(ini.GetString("a", "k ", "-"), " v ");
  EXPECT_STREQ(ini.GetString("a", "k", "-"), "-") << "the key keeps its blank";
  // GetInt reads the leading digits of "12abc". The default is used only when the section or key
  // is missing.
  EXPECT_EQ(ini.GetInt("A", "num", 7), 12);
  EXPECT_EQ(ini.GetInt("A", "missing", 7), 7);
  EXPECT_EQ(ini.GetInt("none", "num", 7), 7);
  EXPECT_EQ(ini.SectionCount(), 3u);
  EXPECT_STREQ(ini.SectionNameAt(1), "\"General\"");
  // Out-of-range indexes give null: index 3 of three sections, and key 2 of section a, which has
  // two keys.
  EXPECT_EQ(ini.SectionNameAt(3), nullptr);
  EXPECT_EQ(ini.SectionAt(0)->KeyAt(2), nullptr);

  // The name hash is 0 for an empty name. Otherwise surrounding quotes are removed and the name is
  // uppercased before the CRC32 is taken, so "\"general\"" hashes like "GENERAL".
  EXPECT_EQ(IniNameHash(""), 0u);
  EXPECT_EQ(IniNameHash("\"general\""), Crc32Update("GENERAL", 7, 0));
  // Names compare with their hashes, ignoring quotes and case: "\"Key\"" equals "KEY", and "Key"
  // does not equal "Keys".
  EXPECT_TRUE(IniNameEquals("\"Key\"", IniNameHash("\"Key\""), "KEY", IniNameHash("KEY")));
  EXPECT_FALSE(IniNameEquals("Key", IniNameHash("Key"), "Keys", IniNameHash("Keys")));
}

TEST(IniSection, NumbersAndKeys) {
  CIniSection s("S");
  struct Case {
    const char* value;
    int32_t expected;
  } numbers[] = {{"12abc", 12}, {"abc", 0}, {"4294967297", 1}, {"  -5", -5},
                 {"+7", 7},     {"", 0},    {"4294967295", -1}};
  // Values wrap modulo 2^32 and are read as signed: 4294967297 = 2^32 + 1 gives 1, and 4294967295
  // = 2^32 - 1 gives -1. Leading blanks and a sign are accepted, and "" or "abc" give 0 rather
  // than the default.
  for (const Case& c : numbers) {
    ASSERT_TRUE(s.SetValue("n", c.value));
    EXPECT_EQ(s.GetInt("n", 99), c.expected) << c.value;
  }
  EXPECT_EQ(s.GetInt("other", 99), 99);
  // SetInt64 writes the full decimal text, even beyond the 32-bit range.
  ASSERT_TRUE(s.SetInt64("big", -9000000000LL));
  EXPECT_STREQ(s.GetValue("big", nullptr), "-9000000000");
  ASSERT_TRUE(s.SetUInt("u", 4294967295u));
  EXPECT_STREQ(s.GetValue("U", nullptr), "4294967295");

  // A second set under another case replaces the value but keeps the first spelling, "Mixed".
  ASSERT_TRUE(s.SetValue("Mixed", "1"));
  ASSERT_TRUE(s.SetValue("MIXED", "2"));
  EXPECT_STREQ(s.KeyAt(s.FindKey("mixed")), "Mixed");
  EXPECT_STREQ(s.GetValue("mixed", nullptr), "2");
  uint32_t before = s.KeyCount();
  // RemoveKey reports false when the key is absent. The keys were n, big, u, Mixed, so removing n
  // puts big at index 0.
  EXPECT_TRUE(s.RemoveKey("n"));
  EXPECT_FALSE(s.RemoveKey("n"));
  EXPECT_EQ(s.KeyCount(), before - 1);
  EXPECT_STREQ(s.KeyAt(0), "big") << "the rest keeps its order";
  // A missing key gives index 0xFFFFFFFF.
  EXPECT_EQ(s.FindKey("n"), 0xFFFFFFFFu);
}

// Keys and values that would read back as other keys or sections are refused.
TEST(IniSection, RefusesTextThatWouldNotReadBack) {
  CIniSection s("S");
  // Keys that are empty or hold a line break, '[', ']' or '=' are refused. Values with a line
  // break or '[' are refused too, since the reader starts a section at any '['.
  const char* badKeys[] = {"", "a\rb", "a\nb", "[x", "x]", "a=b"};
  for (const char* key : badKeys) {
    EXPECT_FALSE(s.SetValue(key, "v")) << key;
  }
  const char* badValues[] = {"v\r\n[Evil]", "v\rw=1", "line\nother=1", "v[B]"};
  for (const char* value : badValues) {
    EXPECT_FALSE(s.SetValue("k", value)) << value;
  }
  EXPECT_FALSE(s.SetValue(nullptr, "v"));
  EXPECT_FALSE(s.SetValue("k", nullptr));
  // None of the refused calls left a key behind.
  EXPECT_EQ(s.KeyCount(), 0u);

  CIniFile ini;
  // Section names holding ']' or a line break give null and add nothing.
  EXPECT_EQ(ini.GetOrAddSection("A]B"), nullptr);
  EXPECT_EQ(ini.GetOrAddSection("A\r\nB"), nullptr);
  EXPECT_EQ(ini.SectionCount(), 0u);
}

TEST(IniFile, SaveWritesTheFormatAndRoundTrips) {
  TempDir dir;
  CIniFile ini;
  CIniSection* a = ini.GetOrAddSection("Alpha");
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->SetValue("path", "\"C:/x y\""));
  ASSERT_TRUE(a->SetValue("eq", "a=b] c"));
  ASSERT_NE(ini.GetOrAddSection("Empty"), nullptr);
  CIniSection* b = ini.GetOrAddSection("Beta");
  ASSERT_TRUE(b->SetValue("k", ""));
  // GetOrAddSection returns the existing section when the name matches without regard to case.
  EXPECT_EQ(ini.GetOrAddSection("alpha"), a);
  // With no path given and none stored, Save fails.
  EXPECT_FALSE(ini.Save(nullptr)) << "no path yet";

  std::string path = dir / "out.ini";
  ASSERT_TRUE(ini.Save(path.c_str()));
  // Each section is written as "[name]\r\n" followed by "key=value\r\n" lines, in insertion order.
  // An empty section is written as its header alone, and ']' and '=' inside a value are written as
  // they are.
  EXPECT_EQ(ReadFile(path),
            "[Alpha]\r\npath=\"C:/x y\"\r\neq=a=b] c\r\n[Empty]\r\n[Beta]\r\nk=\r\n");
  // A path passed to Save is not kept as the object's path.
  EXPECT_EQ(ini.Path(), nullptr) << "a given path is for that save only";

  CIniFile back(path.c_str());
  EXPECT_EQ(Dump(back), Dump(ini));
  char buf[8];
  // GetStringBuf removes surrounding quotes: "C:/x y" is 6 characters and fits in 8 bytes. A
  // quoted default is unquoted too.
  EXPECT_TRUE(back.GetStringBuf("alpha", "path", nullptr, buf, sizeof buf));
  EXPECT_STREQ(buf, "C:/x y");
  EXPECT_TRUE(back.GetStringBuf("alpha", "none", "\"d\"", buf, sizeof buf));
  EXPECT_STREQ(buf, "d");
  buf[0] = 'X';
  // With the key missing and no default it returns false and leaves the buffer as it was.
  EXPECT_FALSE(back.GetStringBuf("alpha", "none", nullptr, buf, sizeof buf));
  EXPECT_EQ(buf[0], 'X');
  // A 4-byte buffer cuts "a=b] c" to the 3 characters "a=b" plus the NUL.
  EXPECT_TRUE(back.GetStringBuf("alpha", "eq", nullptr, buf, 4));
  EXPECT_STREQ(buf, "a=b");

  // Sections are removed by name without regard to case, and a second removal reports false. The
  // following Save(nullptr) writes to the path the object was loaded from.
  EXPECT_TRUE(back.RemoveSection("EMPTY"));
  EXPECT_FALSE(back.RemoveSection("EMPTY"));
  ASSERT_TRUE(back.Save(nullptr));
  EXPECT_EQ(ReadFile(path), "[Alpha]\r\npath=\"C:/x y\"\r\neq=a=b] c\r\n[Beta]\r\nk=\r\n");

  // Two sections of one name are both written back.
  WriteFile(path, "[A]\r\na=1\r\n[a]\r\nb=2\r\n");
  // The two same-named sections stay separate, each with its own spelling.
  CIniFile twice(path.c_str());
  ASSERT_TRUE(twice.Save(nullptr));
  EXPECT_EQ(ReadFile(path), "[A]\r\na=1\r\n[a]\r\nb=2\r\n");
}

TEST(IniFile, MissingFileLoadsEmptyAndReloadsKeepThePath) {
  TempDir dir;
  std::string path = dir / "later.ini";
  // A missing file leaves the object unloaded but keeps its path, and lookups give their defaults.
  CIniFile ini(path.c_str());
  EXPECT_FALSE(ini.IsLoaded());
  EXPECT_STREQ(ini.Path(), path.c_str());
  EXPECT_EQ(ini.GetInt("A", "k", 5), 5);
  EXPECT_STREQ(ini.GetString("A", "k", "d"), "d");
  WriteFile(path, "[A]\r\nk=1\r\n");
  // Load(nullptr) reads the stored path again.
  EXPECT_TRUE(ini.Load(nullptr));
  EXPECT_EQ(ini.GetInt("A", "k", 5), 1);
  // A failed load must leave the object with no sections.
  EXPECT_FALSE(ini.Load((dir / "gone.ini").c_str()));
  EXPECT_EQ(ini.SectionCount(), 0u) << "a failed load leaves no sections";
  // Clear also forgets the path, so a later Load(nullptr) has nothing to read.
  ini.Clear();
  EXPECT_EQ(ini.Path(), nullptr);
  EXPECT_FALSE(ini.Load(nullptr));
  size_t length = 1;
  // A missing file gives null. Otherwise the result is a NUL-terminated buffer released with
  // std::free, and its length counts 3 + 2 + 3 + 2 = 10 bytes.
  EXPECT_EQ(IniReadWholeFile((dir / "gone.ini").c_str(), &length), nullptr);
  char* whole = IniReadWholeFile(path.c_str(), &length);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(length, 10u);
  EXPECT_STREQ(whole, "[A]\r\nk=1\r\n");
  std::free(whole);
}

// A save that cannot finish reports failure and leaves the old file byte for byte.
TEST(IniFile, FailedSaveKeepsTheOldFile) {
  TempDir dir;
  std::string path = dir / "state.ini";
  const std::string old = "[Old]\r\nkeep=this\r\n";
  WriteFile(path, old);
  CIniFile ini(path.c_str());
  CIniSection* s = ini.GetOrAddSection("Big");
  // 2000 lines of about 48 bytes each ("keyN=", 40 v's and CRLF) come to over 90 KB, far beyond
  // the 16384-byte cap below.
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(s->SetValue(("key" + std::to_string(i)).c_str(), std::string(40, 'v').c_str()));
  }
  // The callback returns 1 if Save succeeds and 0 if it fails.
  int rc = test::RunWithFileSizeLimit(16384, [&] { return ini.Save(nullptr) ? 1 : 0; });
  EXPECT_EQ(rc, 0) << "the save must report the failed write";
  EXPECT_EQ(ReadFile(path), old);
  // Only state.ini may remain: any other file written during the failed save must be gone.
  EXPECT_EQ(std::filesystem::directory_iterator(dir.path())->path().filename(), "state.ini");
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.exists();
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";

  // A folder that cannot be made: the parent path is a regular file.
  WriteFile(dir / "plain", "x");
  // The parent "plain" is a regular file, so the folder cannot be made; the save fails and "plain"
  // is unchanged.
  EXPECT_FALSE(ini.Save((dir / "plain/sub/state.ini").c_str()));
  EXPECT_EQ(ReadFile(dir / "plain"), "x");
  // A path too long for the save buffer is refused rather than cut.
  std::string longPath = dir.path() + "/" + std::string(4100, 'n');
  // A 4100-character name is refused with kOsErrTooLong rather than cut to another path.
  EXPECT_FALSE(ini.Save(longPath.c_str()));
  EXPECT_EQ(OsGetLastError(), kOsErrTooLong);
}

// ---- The profile cache ----

class IniProfile : public ::testing::Test {
 protected:
  // Clearing the cache after each test keeps one test's cached files from being seen by the next.
  void TearDown() override { IniCacheClear(); }
  TempDir dir_;
};

TEST_F(IniProfile, GetStringCutsAndUnquotes) {
  std::string path = dir_ / "p.ini";
  WriteFile(path, "[S]\r\nten=0123456789\r\nq=\"/opt/x y\"\r\none=\"\r\n");
  char buf[32];
  char eight[8];
  // The return counts the characters copied, not the NUL: 8 bytes take "0123456", and 11 bytes
  // take all 10 digits.
  EXPECT_EQ(IniProfileGetString("S", "ten", "", eight, sizeof eight, path.c_str()), 7u);
  EXPECT_STREQ(eight, "0123456");
  EXPECT_EQ(IniProfileGetString("S", "ten", "", buf, 11, path.c_str()), 10u);
  EXPECT_STREQ(buf, "0123456789");

  // "/opt/x y" between quotes: n = 10 characters.
  EXPECT_EQ(IniProfileGetString("s", "Q", "", buf, 9, path.c_str()), 8u);
  // Nine bytes hold the 8 unquoted characters plus the NUL, so the quotes are removed.
  EXPECT_STREQ(buf, "/opt/x y");
  // With 8 bytes the unquoted text does not fit, so the raw value is cut to 7 characters instead,
  // opening quote included.
  EXPECT_EQ(IniProfileGetString("s", "q", "", buf, 8, path.c_str()), 7u);
  EXPECT_STREQ(buf, "\"/opt/x") << "too small: the value cut, opening quote and all";
  // A value that is a single quote gives 0 characters and an empty buffer.
  EXPECT_EQ(IniProfileGetString("S", "one", "", buf, sizeof buf, path.c_str()), 0u);
  EXPECT_STREQ(buf, "");

  // The default is copied when the key is missing. A null default gives an empty string and 0, and
  // for a missing file the default is cut to fit: "def" in 4 bytes.
  EXPECT_EQ(IniProfileGetString("S", "none", "default", buf, sizeof buf, path.c_str()), 7u);
  EXPECT_STREQ(buf, "default");
  EXPECT_EQ(IniProfileGetString("S", "none", nullptr, buf, sizeof buf, path.c_str()), 0u);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(IniProfileGetString("S", "none", "default", buf, 4, (dir_ / "no.ini").c_str()), 3u);
  EXPECT_STREQ(buf, "def");
  std::strcpy(buf, "untouched");
  // A null section returns 0 and does not write to the buffer.
  EXPECT_EQ(IniProfileGetString(nullptr, "ten", "d", buf, sizeof buf, path.c_str()), 0u);
  EXPECT_STREQ(buf, "untouched");

  // "0123456789" reads as 123456789; the leading zero is simply skipped.
  EXPECT_EQ(IniProfileGetInt("S", "ten", -1, path.c_str()), 123456789);
  EXPECT_EQ(IniProfileGetInt("S", "none", -1, path.c_str()), -1);
}

TEST_F(IniProfile, GetSectionListsPairs) {
  std::string path = dir_ / "p.ini";
  WriteFile(path, "[S]\r\na=1\r\nbb=22\r\n[E]\r\n");
  char buf[20];
  std::memset(buf, '#', sizeof buf);
  // Each pair is written NUL-terminated, then one more NUL. The return, 10, counts "a=1\0bb=22\0"
  // without the final NUL.
  EXPECT_EQ(IniProfileGetSection("S", buf, 20, path.c_str()), 10u);
  EXPECT_EQ(std::string(buf, 11), std::string("a=1\0bb=22\0\0", 11));
  std::memset(buf, '#', sizeof buf);
  // The 11 bytes needed do not fit in 10. The return is 8, and the test expects only the whole
  // first pair to be written, with byte 4 keeping its '#'.
  EXPECT_EQ(IniProfileGetSection("S", buf, 10, path.c_str()), 8u);
  EXPECT_EQ(std::string(buf, 5), std::string("a=1\0#", 5));
  std::memset(buf, '#', sizeof buf);
  // An empty section, a missing section and a 1-byte buffer all return 0.
  EXPECT_EQ(IniProfileGetSection("E", buf, 20, path.c_str()), 0u);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(IniProfileGetSection("none", buf, 20, path.c_str()), 0u);
  EXPECT_EQ(IniProfileGetSection("S", buf, 1, path.c_str()), 0u);
}

TEST_F(IniProfile, WriteIntoAMissingFolderCreatesIt) {
  std::string path = dir_ / "new/deeper/settings.ini";
  // The missing folders are made and the file is saved at once, in the writer's format.
  EXPECT_TRUE(IniProfileWriteString("Section", "key", "value", path.c_str()));
  EXPECT_EQ(ReadFile(path), "[Section]\r\nkey=value\r\n");
  // "section" matches the existing "Section", so the key is added there, and "Next" is a new
  // section appended at the end.
  EXPECT_TRUE(IniProfileWriteString("section", "other", "2", path.c_str()));
  EXPECT_TRUE(IniProfileWriteString("Next", "k", "v", path.c_str()));
  EXPECT_EQ(ReadFile(path), "[Section]\r\nkey=value\r\nother=2\r\n[Next]\r\nk=v\r\n");

  // A null key or value, a value with line breaks, and a section name with ']' are all refused,
  // and the file on disk keeps its earlier text.
  EXPECT_FALSE(IniProfileWriteString("Section", "key", nullptr, path.c_str()));
  EXPECT_FALSE(IniProfileWriteString("Section", nullptr, "v", path.c_str()));
  EXPECT_FALSE(IniProfileWriteString("Section", "key", "v\r\n[Evil]\r\nx=1", path.c_str()));
  EXPECT_FALSE(IniProfileWriteString("Bad]Name", "key", "v", path.c_str()));
  EXPECT_EQ(ReadFile(path), "[Section]\r\nkey=value\r\nother=2\r\n[Next]\r\nk=v\r\n");
  char buf[16];
  EXPECT_EQ(IniProfileGetString("Section", "key", "", buf, sizeof buf, path.c_str()), 5u);
  EXPECT_STREQ(buf, "value");

  // A write that cannot be saved reports failure.
  WriteFile(dir_ / "plain", "x");
  // The parent "plain" is a regular file, so the save cannot happen and the write reports false.
  EXPECT_FALSE(IniProfileWriteString("S", "k", "v", (dir_ / "plain/f.ini").c_str()));
}

TEST_F(IniProfile, CacheKeepsFilesUntilDropped) {
  std::string path = dir_ / "Cache.ini";
  WriteFile(path, "[S]\r\nk=1\r\n");
  // The first access reads the file and caches it; later changes on disk go unseen until the entry
  // is dropped.
  EXPECT_EQ(IniProfileGetInt("S", "k", 0, path.c_str()), 1);
  WriteFile(path, "[S]\r\nk=2\r\n");
  EXPECT_EQ(IniProfileGetInt("S", "k", 0, path.c_str()), 1) << "a loaded file is not read again";
  std::string otherCase = dir_ / "CACHE.INI";
  // Cache entries are matched by path without regard to case, so CACHE.INI hits the same entry.
  EXPECT_EQ(IniProfileGetInt("S", "k", 0, otherCase.c_str()), 1) << "paths match without case";
  // A write with null section, key and value succeeds and drops the cached file, here reached
  // through the other-case path, so the next read sees 2.
  EXPECT_TRUE(IniProfileWriteString(nullptr, nullptr, nullptr, otherCase.c_str()));
  EXPECT_EQ(IniProfileGetInt("S", "k", 0, path.c_str()), 2);
  // IniCacheDrop forgets one file and IniCacheClear forgets them all; each is followed by a fresh
  // read.
  IniCacheDrop(path.c_str());
  WriteFile(path, "[S]\r\nk=3\r\n");
  EXPECT_EQ(IniProfileGetInt("S", "k", 0, path.c_str()), 3);
  IniCacheClear();
  WriteFile(path, "[S]\r\nk=4\r\n");
  EXPECT_EQ(IniProfileGetInt("S", "k", 0, path.c_str()), 4);

  // A file missing when first cached is read again at the next access.
  std::string late = dir_ / "late.ini";
  // A file that was missing is cached as unloaded, and it is read again once it exists.
  EXPECT_EQ(IniProfileGetInt("S", "k", -1, late.c_str()), -1);
  WriteFile(late, "[S]\r\nk=9\r\n");
  EXPECT_EQ(IniProfileGetInt("S", "k", -1, late.c_str()), 9);

  // Code that holds the cache mutex may use the cached file and the profile functions.
  OsMutexLock(IniProfileMutex());
  CIniFile* cached = IniCacheFind(late.c_str());
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->GetInt("S", "k", -1), 9);
  EXPECT_EQ(IniProfileGetInt("S", "k", -1, late.c_str()), 9);
  EXPECT_EQ(IniCacheFind(nullptr), nullptr);
  OsMutexUnlock(IniProfileMutex());
}

TEST_F(IniProfile, ThreadsShareTheCacheSafely) {
  std::string path = dir_ / "shared.ini";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads write 8 keys each, "t0k0" to "t3k7", and read each one back right after writing
    // it.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        std::string key = "t";
        key += std::to_string(t);
        key += 'k';
        key += std::to_string(i);
        EXPECT_TRUE(IniProfileWriteString("S", key.c_str(), std::to_string(i).c_str(), path.c_str()));
        EXPECT_EQ(IniProfileGetInt("S", key.c_str(), -1, path.c_str()), i);
      }
    });
  }
  for (auto& t : threads) t.join();
  // After the cache is cleared, the file is read fresh from disk and must hold all 32 keys, so no
  // thread's write was lost.
  IniCacheClear();
  CIniFile back(path.c_str());
  ASSERT_NE(back.FindSection("S"), nullptr);
  EXPECT_EQ(back.FindSection("S")->KeyCount(), 32u);
}

}  // namespace
