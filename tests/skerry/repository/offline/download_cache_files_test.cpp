// CDownloadCacheFiles and WritePackageList: the files an offline repository run keeps between runs.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "skerry/repository/offline/download_cache_files.h"
#include "tests/support/fixtures/file_size_limit.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

using Skerry::CDownloadCacheFiles;
using Skerry::DownloadCache;
using Skerry::DownloadCacheEntry;

// Each test gets a fresh temporary folder and a logger that writes "[level] text" into a string
// stream, so warnings can be compared as whole strings.
class CacheFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = std::make_shared<spdlog::logger>("cache", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    logger_->set_pattern("[%l] %v");
  }
  std::string Log() {
    logger_->flush();
    return log_.str();
  }
  // Builds a new CDownloadCacheFiles on every call, so a Load after Save reads what is on disk and
  // not state kept in one object.
  CDownloadCacheFiles Files() { return CDownloadCacheFiles(dir_.path(), logger_); }
  // A real local file in the folder, by name.
  std::string Local(const std::string& name) {
    // The file's content is just its name. Load only needs the file to exist, because entries
    // whose localFile is gone are dropped.
    test::WriteFile(dir_ / name, name);
    return dir_ / name;
  }
  // Returns the runtime_error text from Load, or an empty string when Load succeeds.
  std::string ErrorOf(const CDownloadCacheFiles& files) {
    try {
      files.Load();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  }

  test::TempDir dir_;
  std::ostringstream log_;
  std::shared_ptr<spdlog::logger> logger_;
};

// The cache lists b.bin first, but the text has a.meta first. Each item's members are
// alphabetical, indented by three spaces, and the quotes inside ETags are escaped.
TEST_F(CacheFiles, TwoEntriesAreStyledWriterBytes) {
  const DownloadCache cache = {
      {"http://h/b.bin", DownloadCacheEntry{"\"e2\"", "/var/i/b.bin"}},
      {"http://h/a.meta", DownloadCacheEntry{"W/\"e1\"", "/var/i/a"}},
  };
  EXPECT_EQ(CDownloadCacheFiles::Serialize(cache),
            "{\n"
            "   \"cachedItems\" : [\n"
            "      {\n"
            "         \"etag\" : \"W/\\\"e1\\\"\",\n"
            "         \"localFile\" : \"/var/i/a\",\n"
            "         \"url\" : \"http://h/a.meta\"\n"
            "      },\n"
            "      {\n"
            "         \"etag\" : \"\\\"e2\\\"\",\n"
            "         \"localFile\" : \"/var/i/b.bin\",\n"
            "         \"url\" : \"http://h/b.bin\"\n"
            "      }\n"
            "   ]\n"
            "}\n");
}

TEST_F(CacheFiles, SavedFilesAreIdenticalAndLoadBack) {
  const CDownloadCacheFiles files = Files();
  files.Save({});
  // An empty cache is written as JSON null to both files, and Load reads null back as an empty
  // cache.
  EXPECT_EQ(test::ReadFile(dir_ / "CachingMetada.data"), "null\n");
  EXPECT_EQ(test::ReadFile(dir_ / "CachingMetadaBackup.data"), "null\n");
  EXPECT_TRUE(files.Load().empty());

  // Both localFile values name real files. The second entry has an empty ETag, which round-trips
  // as empty.
  const DownloadCache cache = {{"http://h/a", {"\"1\"", Local("a")}}, {"http://h/b", {"", Local("b")}}};
  files.Save(cache);
  const std::string text = test::ReadFile(files.CacheFilePath());
  EXPECT_EQ(text, CDownloadCacheFiles::Serialize(cache));
  // The backup is a byte-for-byte copy of the cache file.
  EXPECT_EQ(test::ReadFile(files.BackupFilePath()), text);
  EXPECT_EQ(files.Load(), cache);
  // A clean round trip logs nothing.
  EXPECT_EQ(Log(), "");
}

TEST_F(CacheFiles, MissingFileIsAnEmptyCache) { EXPECT_TRUE(Files().Load().empty()); }

TEST_F(CacheFiles, ReadsEntriesAsWritten) {
  const std::string a = Local("a");
  const std::string b = Local("b");
  struct Case {
    std::string text;
    DownloadCache expected;
  } cases[] = {
      // no "cachedItems" member
      {"{}", {}},
      {"{\"other\" : 1}", {}},
      {"{\"cachedItems\" : null}", {}},
      // comments are allowed; an absent "etag" reads as empty
      {"// cache\n{\"cachedItems\" : [ {\"url\" : \"u\", \"localFile\" : \"" + a + "\"} ]}",
       {{"u", {"", a}}}},
      // the same "url" twice: the later wins
      {"{\"cachedItems\" : [ {\"url\" : \"u\", \"etag\" : \"1\", \"localFile\" : \"" + a +
           "\"}, {\"url\" : \"u\", \"etag\" : \"2\", \"localFile\" : \"" + b + "\"} ]}",
       {{"u", {"2", b}}}},
  };
  // Each case overwrites only the cache file and makes a new reader. No backup exists here, so
  // every result comes from the case's own text.
  for (const Case& c : cases) {
    test::WriteFile(dir_ / "CachingMetada.data", c.text);
    EXPECT_EQ(Files().Load(), c.expected) << c.text;
  }
}

// A relative localFile is resolved against the current directory at load time. Switching into the
// temporary folder makes "./sub/../a" name the file a, and "sub" is created so that the path
// through it exists.
TEST_F(CacheFiles, RelativeLocalFileIsLoadedAndSavedAbsolute) {
  const std::string a = Local("a");
  char* cwd = getcwd(nullptr, 0);
  ASSERT_EQ(mkdir((dir_ / "sub").c_str(), 0755), 0);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  test::WriteFile(dir_ / "CachingMetada.data",
                  "{\"cachedItems\" : [ {\"url\" : \"u\", \"etag\" : \"e\", \"localFile\" : \"./sub/../a\"} ]}");
  const DownloadCache cache = Files().Load();
  // The working directory is restored, and the buffer from getcwd(nullptr, 0) is freed, before any
  // check can fail.
  ASSERT_EQ(chdir(cwd), 0);
  free(cwd);
  EXPECT_EQ(cache, (DownloadCache{{"u", {"e", a}}}));
  // Saving writes the resolved absolute path, not the relative one that was read.
  Files().Save(cache);
  EXPECT_NE(test::ReadFile(dir_ / "CachingMetada.data").find("\"localFile\" : \"" + a + "\""), std::string::npos);
}

TEST_F(CacheFiles, VanishedLocalFileIsDroppedWithAWarning) {
  const std::string a = Local("a");
  const DownloadCache cache = {{"http://user:pw@h/gone", {"\"1\"", dir_ / "gone"}}, {"http://h/a", {"\"2\"", a}}};
  Files().Save(cache);
  EXPECT_EQ(Files().Load(), (DownloadCache{{"http://h/a", {"\"2\"", a}}}));
  EXPECT_EQ(Log(), "[warning] Download cache: dropping the entry of 'http://***@h/gone': its local file '" +
                       (dir_ / "gone") + "' is gone\n");
}

// Half of the text makes the cache file unparsable. Load then takes the equal backup and logs a
// warning naming the cache file.
TEST_F(CacheFiles, TornCacheFileFallsBackToTheBackup) {
  const std::string a = Local("a");
  const DownloadCache cache = {{"http://h/a", {"\"1\"", a}}};
  Files().Save(cache);
  const std::string text = test::ReadFile(dir_ / "CachingMetada.data");
  test::WriteFile(dir_ / "CachingMetada.data", text.substr(0, text.size() / 2));
  EXPECT_EQ(Files().Load(), cache);
  EXPECT_NE(Log().find("[warning] Download cache: '" + (dir_ / "CachingMetada.data") +
                       "' cannot be parsed, using its backup"),
            std::string::npos);
}

// Each text is tried twice: once with a backup that does not parse, then with no backup at all.
// Both end in the same parse error.
TEST_F(CacheFiles, UnusableFilesAreParseErrors) {
  const std::string bad[] = {
      "{\"cachedItems\" : [",                             // torn
      "",                                                 // empty
      "[1, 2]",                                           // root not an object
      "{\"cachedItems\" : {\"url\" : \"u\"}}",            // items not an array
      "{\"cachedItems\" : [ 3 ]}",                        // an item not an object
      "{\"cachedItems\" : [ {\"url\" : [\"u\"]} ]}",      // a member not text
  };
  for (const std::string& text : bad) {
    test::WriteFile(dir_ / "CachingMetada.data", text);
    test::WriteFile(dir_ / "CachingMetadaBackup.data", "{");
    EXPECT_EQ(ErrorOf(Files()), "Unable to parse Json file.") << text;
    std::remove((dir_ / "CachingMetadaBackup.data").c_str());
    EXPECT_EQ(ErrorOf(Files()), "Unable to parse Json file.") << text;
  }
}

// A folder sits at the cache file's path. The file exists but cannot be read, so Load fails with
// the path instead of returning an empty cache.
TEST_F(CacheFiles, CacheFileThatCannotBeReadIsAnError) {
  ASSERT_EQ(mkdir((dir_ / "CachingMetada.data").c_str(), 0755), 0);
  EXPECT_EQ(ErrorOf(Files()), "Reading file: " + (dir_ / "CachingMetada.data") + " failed.");
}

// The size limit is 10 bytes above the one-entry file, so the 200-entry text cannot be written.
// The lambda returns 7 when Save throws, and both files must still hold the old text.
TEST_F(CacheFiles, SaveCutByAFileSizeLimitKeepsBothOldFiles) {
  const std::string a = Local("a");
  Files().Save({{"http://h/a", {"\"1\"", a}}});
  const std::string before = test::ReadFile(dir_ / "CachingMetada.data");
  DownloadCache big;
  for (int i = 0; i < 200; ++i) big["http://h/" + std::to_string(i)] = {"\"etag\"", a};
  const int status = test::RunWithFileSizeLimit(before.size() + 10, [&] {
    try {
      Files().Save(big);
    } catch (const std::runtime_error&) {
      return 7;
    }
    return 0;
  });
  EXPECT_EQ(status, 7);
  EXPECT_EQ(test::ReadFile(dir_ / "CachingMetada.data"), before);
  EXPECT_EQ(test::ReadFile(dir_ / "CachingMetadaBackup.data"), before);
}

// The cache folder's path names a regular file, so Save cannot create files under it and throws.
TEST_F(CacheFiles, SaveIntoAPathUnderARegularFileFails) {
  test::WriteFile(dir_ / "plain", "x");
  EXPECT_THROW(CDownloadCacheFiles(dir_ / "plain", logger_).Save({}), std::runtime_error);
}

// An empty list creates no file. Lines are compared as strings, so "a/1" < "a/10" < "b/2", and
// each line ends with a line feed.
TEST_F(CacheFiles, PackageListIsSortedWithAFinalLineFeed) {
  Skerry::WritePackageList(dir_ / "out", {});
  EXPECT_FALSE(test::Exists(dir_ / "out/PackageList.data"));
  Skerry::WritePackageList(dir_ / "out", {"b/2", "a/1", "a/10"});
  EXPECT_EQ(test::ReadFile(dir_ / "out/PackageList.data"), "a/1\na/10\nb/2\n");

  // Here the output folder's path is a regular file, so writing fails. The error's text must say
  // the folder could not be created.
  test::WriteFile(dir_ / "plain", "x");
  try {
    Skerry::WritePackageList(dir_ / "plain", {"a"});
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Unable to create directory for file Error:"), std::string::npos)
        << e.what();
  }
}

}  // namespace
