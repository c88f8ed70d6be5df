// Tests of the resume cache: storing partial files under keys, lookups, removal, expiry, and the folder boundary of the index.
#include "updater/net/download/download_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "common/platform/settings/ini_file.h"
#include "tests/support/fixtures/temp_dir.h"
#include "updater/net/transport/connection/net_result.h"

namespace {

using test::Exists;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

class DownloadCacheTest : public ::testing::Test {
 protected:
  DownloadCacheTest() {
    folder = dir / "cache";
    // The lambda captures this, so each later change to `now` is seen by every Store and Expire on
    // this cache; storeAt in the expiry test depends on that.
    cache.SetClock([this] { return now; });
    cache.Open(folder.c_str());
  }

  // The index as it is on disk.
  CIniFile Index() const { return CIniFile((folder + "/index.ini").c_str()); }

  // Collapses Lookup into one string: the stored path when the result is kNetOk, otherwise "",
  // which the tests compare against to show an entry is gone.
  std::string LookupPath(const char* key) {
    char out[4096] = "junk";
    return cache.Lookup(key, out, sizeof out) == kNetOk ? std::string(out) : std::string();
  }

  TempDir dir;
  std::string folder;
  // The store test expects exactly this number, as text, in the entry's date value.
  int64_t now = 1700000000;
  CDownloadCache cache;
};

// Store moves the partial file rather than copying it: the source must vanish, and the size
// written is its byte count (5 for "12345").
TEST_F(DownloadCacheTest, StoreMovesThePartialFileInAndRecordsItsPathAndDate) {
  const std::string partial = dir / "target.kup";
  WriteFile(partial, "12345");
  int64_t size = -1;
  ASSERT_EQ(cache.Store("em001", partial.c_str(), &size), kNetOk);
  EXPECT_EQ(size, 5);
  EXPECT_FALSE(Exists(partial));

  const std::string cached = LookupPath("em001");
  ASSERT_FALSE(cached.empty());
  // rfind with start 0 returns 0 only when the path begins with folder + "/kalv".
  EXPECT_EQ(cached.rfind(folder + "/kalv", 0), 0u) << cached;
  // The name after the folder is "/kalv", eight characters and ".kup", 17 in all, so the path
  // length is the folder length plus 17.
  EXPECT_EQ(cached.size(), folder.size() + std::strlen("/kalv12345678.kup"));
  EXPECT_EQ(cached.substr(cached.size() - 4), ".kup");
  EXPECT_EQ(ReadFile(cached), "12345");

  // Index() parses index.ini afresh, so these checks see what was saved to disk, not the cache's
  // memory.
  CIniFile index = Index();
  ASSERT_EQ(index.SectionCount(), 1u);
  EXPECT_STREQ(index.GetString("em001", "file", ""), cached.c_str());
  EXPECT_STREQ(index.GetString("em001", "date", ""), "1700000000");

  // A fresh cache over the same folder finds the entry again.
  CDownloadCache reopened;
  // This instance has no clock set and only reads, so the entry must come back from index.ini
  // alone.
  ASSERT_TRUE(reopened.Open(folder.c_str()));
  char out[4096];
  ASSERT_EQ(reopened.Lookup("em001", out, sizeof out), kNetOk);
  EXPECT_EQ(std::string(out), cached);

  // Remove deletes both the cached file and its section, leaving an index with no sections.
  EXPECT_EQ(cache.Remove("em001"), kNetOk);
  EXPECT_FALSE(Exists(cached));
  EXPECT_EQ(Index().SectionCount(), 0u);
}

// A second Store under the same key replaces the first: the earlier file is deleted, the new size
// is 14 for "second, longer", and one section remains. A null size pointer is accepted.
TEST_F(DownloadCacheTest, StoringAKeyTwiceKeepsOneSectionAndOneFile) {
  const std::string partial = dir / "target.kup";
  WriteFile(partial, "first");
  ASSERT_EQ(cache.Store("k", partial.c_str(), nullptr), kNetOk);
  const std::string first = LookupPath("k");
  WriteFile(partial, "second, longer");
  int64_t size = 0;
  ASSERT_EQ(cache.Store("k", partial.c_str(), &size), kNetOk);
  EXPECT_EQ(size, 14);
  const std::string second = LookupPath("k");
  EXPECT_FALSE(Exists(first));
  EXPECT_EQ(ReadFile(second), "second, longer");
  EXPECT_EQ(Index().SectionCount(), 1u);
}

// A failing Store still drops any earlier entry for the key, so a later Lookup finds nothing to
// resume from.
TEST_F(DownloadCacheTest, AFailedStoreLeavesNoEntryForTheKey) {
  const std::string partial = dir / "target.kup";
  WriteFile(partial, "old");
  ASSERT_EQ(cache.Store("k", partial.c_str(), nullptr), kNetOk);
  const std::string old = LookupPath("k");

  // Empty partial file: 4116, and the earlier entry is gone with its file.
  WriteFile(partial, "");
  int64_t size = -1;
  // The size output is overwritten with 0 even though the call fails, replacing the -1 set before
  // it.
  EXPECT_EQ(cache.Store("k", partial.c_str(), &size), kNetErrCacheEmpty);
  EXPECT_EQ(size, 0);
  EXPECT_FALSE(Exists(old));
  EXPECT_EQ(LookupPath("k"), "");
  EXPECT_EQ(Index().SectionCount(), 0u);

  // Missing partial file: 4113.
  EXPECT_EQ(cache.Store("k", (dir / "missing").c_str(), nullptr), kNetErrSourceMissing);
  // A missing source adds no section either.
  EXPECT_EQ(Index().SectionCount(), 0u);
}

// Lookup of an absent key clears the caller's buffer as well as failing, and Remove of an absent
// key still returns kNetOk.
TEST_F(DownloadCacheTest, LookupOfAnAbsentKeyGives4115AndAnEmptyPath) {
  char out[64] = "junk";
  EXPECT_EQ(cache.Lookup("absent", out, sizeof out), kNetErrFileRead);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(cache.Remove("absent"), kNetOk);
}

// 1209600 s is 14 × 86400. Entries dated exactly that far before or after now stay; one second
// further in either direction goes: base − 1209600 kept, base − 1209601 removed, base + 1209601
// removed, base + 1209600 kept.
TEST_F(DownloadCacheTest, ExpiryDropsEntriesFourteenDaysAndASecondAwayInEitherDirection) {
  const std::string partial = dir / "p";
  // Setting the clock before each Store makes `when` that entry's date; the same partial path is
  // rewritten each time because Store moves it away.
  auto storeAt = [&](const char* key, int64_t when) {
    now = when;
    WriteFile(partial, key);
    ASSERT_EQ(cache.Store(key, partial.c_str(), nullptr), kNetOk);
  };
  const int64_t base = 1700000000;
  storeAt("kept", base - 1209600);
  storeAt("old", base - 1209601);
  storeAt("future", base + 1209601);
  storeAt("soon", base + 1209600);
  const std::string oldFile = LookupPath("old");
  const std::string keptFile = LookupPath("kept");

  // Expire measures each date against the clock at the time of the call, not at the time of
  // storing.
  now = base;
  EXPECT_EQ(cache.Expire(), kNetOk);
  EXPECT_EQ(LookupPath("old"), "");
  EXPECT_EQ(LookupPath("future"), "");
  EXPECT_EQ(LookupPath("kept"), keptFile);
  EXPECT_NE(LookupPath("soon"), "");
  EXPECT_FALSE(Exists(oldFile));
  EXPECT_TRUE(Exists(keptFile));
  // Only "kept" and "soon" remain.
  EXPECT_EQ(Index().SectionCount(), 2u);
}

// The index is written by hand with entries whose file values lie outside the cache folder,
// directly or through "..". Lookup must refuse them, and Expire, Remove and a replacing Store may
// drop only their sections, never the outside file.
TEST_F(DownloadCacheTest, TheIndexNeverReadsOrDeletesFilesOutsideTheCacheFolder) {
  const std::string outside = dir / "precious.txt";
  WriteFile(outside, "keep me");
  const std::string sneaky = folder + "/../precious.txt";
  // Created here so index.ini can be written before a new cache opens the folder.
  std::filesystem::create_directories(folder);
  // Lines end in CRLF; "outside" and "dotdot" are dated 0, far outside the 14-day window, while
  // "fresh" carries the fixture's current time.
  WriteFile(folder + "/index.ini",
            "[outside]\r\nfile=" + outside + "\r\ndate=0\r\n"
            "[dotdot]\r\nfile=" + sneaky + "\r\ndate=0\r\n"
            "[fresh]\r\nfile=" + outside + "\r\ndate=1700000000\r\n");
  CDownloadCache tampered;
  tampered.SetClock([this] { return now; });
  // Open comes after the file is written so this instance loads the hand-made entries.
  tampered.Open(folder.c_str());

  // Not handed out as a resume file.
  char out[4096];
  EXPECT_EQ(tampered.Lookup("outside", out, sizeof out), kNetErrFileRead);
  EXPECT_EQ(tampered.Lookup("dotdot", out, sizeof out), kNetErrFileRead);
  // Expired and removed entries, and a replaced one, take only their sections.
  EXPECT_EQ(tampered.Expire(), kNetOk);
  // "fresh" lies within the window and survives Expire, so it is dropped by key here.
  EXPECT_EQ(tampered.Remove("fresh"), kNetOk);
  EXPECT_EQ(ReadFile(outside), "keep me");
  EXPECT_EQ(Index().SectionCount(), 0u);

  // A single section "k" naming the outside file; a Store under "k" replaces it and must leave
  // that file in place.
  WriteFile(folder + "/index.ini", "[k]\r\nfile=" + outside + "\r\ndate=1700000000\r\n");
  CDownloadCache again;
  again.Open(folder.c_str());
  const std::string partial = dir / "p";
  WriteFile(partial, "new");
  ASSERT_EQ(again.Store("k", partial.c_str(), nullptr), kNetOk);
  EXPECT_EQ(ReadFile(outside), "keep me");
}

// Open on a path that is a regular file: Store cannot create a cache file below it, returns
// kNetErrCacheName, and leaves the partial file where it was.
TEST_F(DownloadCacheTest, NoCacheNameGives4098AndAnUnsavableIndexGives4118) {
  // The cache folder's place is taken by a file: no cache file can be made below it.
  TempDir other;
  const std::string blocked = other / "blocked";
  WriteFile(blocked, "");
  CDownloadCache broken;
  broken.Open(blocked.c_str());
  const std::string partial = other / "p";
  WriteFile(partial, "data");
  EXPECT_EQ(broken.Store("k", partial.c_str(), nullptr), kNetErrCacheName);
  EXPECT_EQ(ReadFile(partial), "data");

  // A folder where the index file belongs: the file moves in, the index cannot be written.
  std::filesystem::create_directories(folder + "/index.ini");
  // The partial file is still present because the failed Store above did not take it; the
  // fixture's cache then fails only when saving the index.
  EXPECT_EQ(cache.Store("k", partial.c_str(), nullptr), kNetErrTargetCreate);
}

}  // namespace
