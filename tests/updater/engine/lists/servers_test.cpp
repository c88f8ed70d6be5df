// Tests of the update servers: entries of a list, the stored default servers and the weighted roulette.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/platform/settings/ini_file.h"
#include "common/platform/settings/settings_provider.h"
#include "common/platform/text/strings.h"
#include "tests/support/fixtures/file_size_limit.h"
#include "tests/support/fixtures/temp_dir.h"
#include "updater/engine/lists/servers.h"

namespace {

std::string WriteList(const test::TempDir& dir, const std::string& text) {
  const std::string path = dir / "update.ver";
  test::WriteFile(path, text);
  IniCacheDrop(path.c_str());
  return path;
}

std::vector<std::string> Urls(const CDefServersArray& servers) {
  std::vector<std::string> urls;
  for (int64_t i = 0; i < servers.GetCount(); ++i) urls.emplace_back(servers[i].url);
  return urls;
}

TEST(LoadServersForGroup, ReadsWeightedEntriesByKeyOrder) {
  test::TempDir dir;
  std::string path = WriteList(dir, "[HOSTS]\n1033=3@http://a/, http://b/;http://c/\n");
  CDefServersArray servers;
  ASSERT_TRUE(LoadServersForGroup(path.c_str(), 1033, nullptr, "http://up/dir/", nullptr, nullptr,
                                  &servers));
  EXPECT_EQ(Urls(servers), (std::vector<std::string>{"http://a/", "http://b/", "http://c/"}));
  EXPECT_EQ(servers[0].weight, 3u);
  EXPECT_EQ(servers[1].weight, 1u);
  EXPECT_EQ(servers[2].weight, 1u);

  path = WriteList(dir, "[HOSTS]\n1033= ,;\t,\n");
  CDefServersArray none;
  EXPECT_FALSE(LoadServersForGroup(path.c_str(), 1033, nullptr, "http://up/", nullptr, nullptr, &none));

  // The group key only in HOSTS: found there, "<group>-Other" not consulted.
  path = WriteList(dir,
                   "[LINKS]\nbeta-Other=/links/\n[SERVERS]\nlist=http://l/\n"
                   "[HOSTS]\nbeta-7=h1/ , /h2/\nbeta-Other=http://other/\n7=http://seven/\n");
  CDefServersArray group;
  ASSERT_TRUE(LoadServersForGroup(path.c_str(), 7, "beta", "http://up/dir/", nullptr, nullptr, &group));
  EXPECT_EQ(Urls(group), (std::vector<std::string>{"http://up/dir/h1/", "http://up/h2/"}));
  // Without a group: the number's key.
  CDefServersArray plain;
  ASSERT_TRUE(LoadServersForGroup(path.c_str(), 7, "", "http://up/", nullptr, nullptr, &plain));
  EXPECT_EQ(Urls(plain), std::vector<std::string>{"http://seven/"});
  // LINKS combine the servers of SERVERS with the key's path.
  CDefServersArray links;
  ASSERT_TRUE(LoadServersForGroup(path.c_str(), 8, "beta", "http://up/", nullptr, nullptr, &links));
  EXPECT_EQ(Urls(links), std::vector<std::string>{"http://l//links/"});

  // Weights out of range count 0 and the cap; sums stay rising.
  path = WriteList(dir, "[HOSTS]\nOther=-5@http://a/ 99999999999@http://b/ 1@http://c/\n");
  CServerRoulette roulette;
  ASSERT_TRUE(LoadServersForGroup(path.c_str(), 1, nullptr, "http://up/", nullptr, nullptr, &roulette));
  EXPECT_EQ(roulette[0].weight, 0u);
  EXPECT_EQ(roulette[1].weight, kMaxServerWeight);
  uint64_t sum = 0;
  std::vector<uint64_t> sums;
  for (int64_t i = 0; i < roulette.GetCount(); ++i) sums.push_back(sum += roulette[i].weight);
  EXPECT_LT(sums[0], sums[1]);
  EXPECT_LT(sums[1], sums[2]);

  // A network list may not name shares, files or other schemes as servers.
  path = WriteList(dir, "[HOSTS]\nOther=file:///etc \\\\srv\\share //srv/share ftp://f/ http://ok/\n");
  CDefServersArray guarded;
  ASSERT_TRUE(LoadServersForGroup(path.c_str(), 1, nullptr, "http://up/", nullptr, nullptr, &guarded));
  EXPECT_EQ(Urls(guarded), std::vector<std::string>{"http://ok/"});
}

TEST(DefaultServers, AreStoredWithOwnWeightsAndReadBackAsRunningSums) {
  test::TempDir dir;
  UPDATER_PARAMS params{};
  StrCopy(params.settingsPath, sizeof params.settingsPath, ("file://" + dir / "settings.ini").c_str());
  params.languageId = 1;
  const std::string path = WriteList(dir, "[HOSTS]\n1=2@http://a/ 3@http://b/\n");
  EXPECT_TRUE(SaveDefaultServers(&params, path.c_str(), "http://up/", "http://fallback/"));
  EXPECT_FALSE(SaveDefaultServers(&params, path.c_str(), "http://up/", "http://fallback/"));

  CDefServersArray stored;
  char fallback[256];
  ASSERT_TRUE(stored.LoadFromSettings(&params, fallback, sizeof fallback));
  EXPECT_STREQ(fallback, "http://fallback/");
  ASSERT_EQ(stored.GetCount(), 2);
  EXPECT_EQ(stored[0].weight, 2u);
  EXPECT_EQ(stored[1].weight, 5u);
  EXPECT_TRUE(stored.Contains("HTTP://B/"));

  // The same servers in another order are rewritten.
  const std::string swapped = WriteList(dir, "[HOSTS]\n1=3@http://b/ 2@http://a/\n");
  EXPECT_TRUE(SaveDefaultServers(&params, swapped.c_str(), "http://up/", nullptr));

  DeleteDefaultServers(&params);
  EXPECT_FALSE(stored.LoadFromSettings(&params, nullptr, 0));
  EXPECT_EQ(stored.GetCount(), 0);
}

// The settings file holds the servers as "DefaultServer<i>" keys; what it
// says about their number is not trusted to bound the reading.
TEST(DefaultServers, AStoredCountOnlyBoundsWhatIsThereAndIsItselfBounded) {
  struct Case {
    const char* what;
    uint32_t count;             // the stored "DefaultServerCount"
    std::vector<uint32_t> at;   // indexes that hold a server
    int64_t expected;           // servers read
  };
  const std::vector<uint32_t> first1001 = [] {
    std::vector<uint32_t> at;
    for (uint32_t i = 0; i <= 1000; ++i) at.push_back(i);
    return at;
  }();
  const Case cases[] = {
      {"a count of two billion over three servers", 2000000000u, {0, 1, 2}, 3},
      {"a gap ends the servers", 2000000000u, {0, 1, 2, 4}, 3},
      {"a count below the stored servers", 2, {0, 1, 2}, 2},
      {"never more than a thousand", 2000000000u, first1001, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    UPDATER_PARAMS params{};
    StrCopy(params.settingsPath, sizeof params.settingsPath,
            ("file://" + dir / "settings.ini").c_str());
    // Written as one text: a thousand single writes would rewrite the file each time.
    std::string ini = "[Settings]\nDefaultServerCount=" + std::to_string(c.count) + "\n";
    for (uint32_t i : c.at) {
      ini += "DefaultServer" + std::to_string(i) + "=http://s" + std::to_string(i) + "/\n";
      ini += "DefaultServerWeight" + std::to_string(i) + "=2\n";
    }
    test::WriteFile(dir / "settings.ini", ini);
    IniCacheClear();

    // A child with a 30 s alarm: an unbounded loop ends the child, not the test program.
    const int status = test::RunWithFileSizeLimit(uint64_t{1} << 30, [&] {
      alarm(30);
      CDefServersArray stored;
      if (!stored.LoadFromSettings(&params, nullptr, 0)) return 10;
      if (stored.GetCount() != c.expected) return 11;
      if (stored[stored.GetCount() - 1].weight != 2u * static_cast<uint64_t>(c.expected)) return 12;
      DeleteDefaultServers(&params);
      IniCacheClear();
      return stored.LoadFromSettings(&params, nullptr, 0) ? 13 : 0;
    });
    EXPECT_EQ(status, 0);
  }
}

TEST(CServerRoulette, PicksEachServerOnceByWeight) {
  // Find a draw whose first pick is entry 0 (chance 2/5 each time).
  std::mt19937 generator(7);
  std::uniform_int_distribution<uint32_t> values(0, RAND_MAX);
  for (int attempt = 0; attempt < 200; ++attempt) {
    CServerRoulette roulette;
    roulette.draw = [&] { return values(generator); };
    roulette.Add(_DEF_SERVER{"http://a/", 2});
    roulette.Add(_DEF_SERVER{"http://b/", 5});
    const _DEF_SERVER* first = roulette.Pick();
    ASSERT_NE(first, nullptr);
    if (roulette.pickIndex != 0) continue;
    EXPECT_EQ(roulette[0].weight, 0u);
    EXPECT_EQ(roulette[1].weight, 3u);
    const _DEF_SERVER* second = roulette.Pick();
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->url, "http://b/");
    EXPECT_EQ(roulette.pickIndex, 1);
    EXPECT_EQ(roulette.Pick(), nullptr);
    EXPECT_EQ(roulette.pickIndex, -1);
    EXPECT_EQ(roulette.Pick(), nullptr);
    return;
  }
  FAIL() << "entry 0 was never picked first";
}

TEST(CServerRoulette, FollowsTheWeightsAndNeverPicksWeightZero) {
  // The roulette reseeds the C generator with the time; draws within one
  // second would repeat, so the draws come from a generator of the test.
  std::mt19937 generator(12345);
  std::uniform_int_distribution<uint32_t> values(0, RAND_MAX);
  int firstIsA = 0;
  for (int draw = 0; draw < 2000; ++draw) {
    CServerRoulette roulette;
    roulette.draw = [&] { return values(generator); };
    roulette.Add(_DEF_SERVER{"http://zero/", 0});
    roulette.Add(_DEF_SERVER{"http://a/", 3});
    roulette.Add(_DEF_SERVER{"http://b/", 4});
    const _DEF_SERVER* first = roulette.Pick();
    ASSERT_NE(first, nullptr);
    ASSERT_STRNE(first->url, "http://zero/");
    if (std::string(first->url) == "http://a/") ++firstIsA;
    ASSERT_NE(roulette.Pick(), nullptr);
    ASSERT_EQ(roulette.Pick(), nullptr);
  }
  EXPECT_GT(firstIsA, 1400);
  EXPECT_LT(firstIsA, 1600);

  CServerRoulette empty;
  empty.Add(_DEF_SERVER{"http://a/", 0});
  EXPECT_EQ(empty.Pick(), nullptr);
  EXPECT_EQ(empty.pickIndex, -1);
}

}  // namespace
