// CRepositoryPublisher: which output folders are taken, the staging folder, publishing by exchange or file by file, and stale staging folders.
#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/platform/os/os_file.h"
#include "skerry/repository/offline/repository_publisher.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Skerry::CRepositoryPublisher;
using Tree = test::FileTree;
using test::TreeOf;

void WriteTree(const std::string& folder, const Tree& tree) {
  for (const auto& [path, bytes] : tree) test::WriteFileMakingFolders(folder + "/" + path, bytes);
}

std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

const Tree kOld = {{"info.meta", "old index"},
                   {"a/one.deb", "old one"},
                   {"a/two.deb", "old two"},
                   {"b/three.deb", "old three"},
                   {"gone.deb", "only in the old tree"}};
const Tree kNew = {{"info.meta", "new index"},
                   {"a/one.deb", "new one"},
                   {"a/two.deb", "new two"},
                   {"b/three.deb", "new three"},
                   {"c/four.deb", "only in the new tree"}};

int NoExchange(const char*, const char*) {
  errno = EINVAL;  // what a file system without the exchange answers
  return -1;
}

TEST(RepositoryPublisher, WithoutTheExchangeAFailureHalfWayLeavesEveryOldFileWholeAndTheNextPublishCompletes) {
  test::TempDir dir;
  const std::string output = dir / "out";
  WriteTree(output, kOld);

  int renames = 0;
  std::vector<std::string> renamed;
  CRepositoryPublisher failing(output, nullptr);
  failing.SetOperations({NoExchange, [&](const char* from, const char* to) {
                           // The third file runs into a full disk.
                           if (++renames == 3) {
                             errno = ENOSPC;
                             return -1;
                           }
                           renamed.push_back(to);
                           return std::rename(from, to);
                         }});
  WriteTree(failing.BeginStaging(), kNew);
  try {
    failing.Publish();
    ADD_FAILURE() << "published";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Unable to rename the new file into '" + output + "/"), std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
  }
  failing.Abandon();
  EXPECT_EQ(renamed.size(), 2u);
  // Each old file is there, as it was or replaced whole; nothing of the old
  // tree went before the new one was complete.
  const Tree half = TreeOf(output);
  for (const auto& [path, bytes] : kOld) {
    ASSERT_EQ(half.count(path), 1u) << path;
    const auto replacement = kNew.find(path);
    EXPECT_TRUE(half.at(path) == bytes || (replacement != kNew.end() && half.at(path) == replacement->second))
        << path << ": " << half.at(path);
  }
  EXPECT_EQ(NamesIn(dir.path()), std::vector<std::string>{"out"});

  CRepositoryPublisher good(output, nullptr);
  good.SetOperations({NoExchange, nullptr});
  WriteTree(good.BeginStaging(), kNew);
  good.Publish();
  EXPECT_EQ(TreeOf(output), kNew);
  EXPECT_EQ(NamesIn(dir.path()), std::vector<std::string>{"out"});
  EXPECT_EQ(fs::status(output + "/c").permissions() & fs::perms::all, fs::perms(0755));
}

TEST(RepositoryPublisher, EntriesThatChangeBetweenFileAndFolderAreReplaced) {
  test::TempDir dir;
  const std::string output = dir / "out";
  WriteTree(output, {{"info.meta", "i"}, {"x", "a file"}, {"y/inner.deb", "in a folder"}});
  CRepositoryPublisher publisher(output, nullptr);
  publisher.SetOperations({NoExchange, nullptr});
  WriteTree(publisher.BeginStaging(), {{"info.meta", "i"}, {"x/inner.deb", "now a folder"}, {"y", "now a file"}});
  publisher.Publish();
  EXPECT_EQ(TreeOf(output), (Tree{{"info.meta", "i"}, {"x/inner.deb", "now a folder"}, {"y", "now a file"}}));
}

TEST(RepositoryPublisher, TheExchangeSwapsTheTreesInOneStepAndANewOutputIsRenamedIntoPlace) {
  test::TempDir dir;
  const std::string output = dir / "out";
  int exchanges = 0;
  CRepositoryPublisher first(output, nullptr);
  WriteTree(first.BeginStaging(), kOld);
  first.Publish();
  EXPECT_EQ(TreeOf(output), kOld);

  CRepositoryPublisher second(output, nullptr);
  second.SetOperations({[&](const char* a, const char* b) {
                          ++exchanges;
                          return OsPathExchange(a, b);
                        },
                        nullptr});
  WriteTree(second.BeginStaging(), kNew);
  second.Publish();
  EXPECT_EQ(TreeOf(output), kNew);
  EXPECT_EQ(NamesIn(dir.path()), std::vector<std::string>{"out"});
  EXPECT_EQ(exchanges, 1);
}

TEST(RepositoryPublisher, StagingFoldersOfKilledRunsGoButLookAlikesWithoutTheMarkerStay) {
  test::TempDir dir;
  const std::string output = dir / "out";
  WriteTree(output, kOld);
  // What a killed run leaves beside and inside the output folder.
  WriteTree(dir / ".out.skerry-staging-0badc0de", {{Skerry::kStagingMarkerName, "x"}, {"tree/a.deb", "half"}});
  WriteTree(output + "/.skerry-staging-0badc0de", {{Skerry::kStagingMarkerName, "x"}, {"tree/a.deb", "half"}});
  // Same names, no marker: not ours.
  WriteTree(dir / ".out.skerry-staging-feedbeef", {{"notes.txt", "someone's"}});
  WriteTree(dir / ".other.skerry-staging-0badc0de", {{Skerry::kStagingMarkerName, "another output's"}});

  CRepositoryPublisher publisher(output, nullptr);
  const std::string tree = publisher.BeginStaging();
  EXPECT_FALSE(fs::exists(dir / ".out.skerry-staging-0badc0de"));
  EXPECT_FALSE(fs::exists(output + "/.skerry-staging-0badc0de"));
  EXPECT_TRUE(fs::exists(dir / ".out.skerry-staging-feedbeef/notes.txt"));
  EXPECT_TRUE(fs::exists(dir / ".other.skerry-staging-0badc0de"));
  // The run's own folder is marked from the start, and closed to other users
  // (a web server serving the output must not serve a half-built tree).
  EXPECT_TRUE(fs::exists(fs::path(tree).parent_path() / Skerry::kStagingMarkerName));
  EXPECT_EQ(fs::status(fs::path(tree).parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  publisher.Abandon();
  EXPECT_FALSE(fs::exists(fs::path(tree).parent_path()));
  EXPECT_EQ(TreeOf(output), kOld);
}

// What a stop by signal finds: an unpublished run's staging folder goes and
// the output is as it was; a run that published before the stop says so.
// Each case runs in a child, as the exit step keeps the write lock for good.
TEST(RepositoryPublisher, TheExitStepRemovesStagingAndTellsWhetherATreeWasPublished) {
  test::TempDir dir;
  const std::string output = dir / "out";
  WriteTree(output, kOld);
  const auto stopped = [&](bool publishFirst) {
    CRepositoryPublisher publisher(output, nullptr);
    const std::string tree = publisher.BeginStaging();
    WriteTree(tree, kNew);
    if (publishFirst) publisher.Publish();
    const bool published = Skerry::RemoveStagingFoldersForExit();
    const bool stagingGone = !fs::exists(fs::path(tree).parent_path());
    const bool outputRight = TreeOf(output) == (publishFirst ? kNew : kOld);
    std::_Exit(stagingGone && outputRight ? (published ? 10 : 20) : 1);
  };
  EXPECT_EXIT(stopped(false), ::testing::ExitedWithCode(20), "");
  EXPECT_EXIT(stopped(true), ::testing::ExitedWithCode(10), "");
}

TEST(RepositoryPublisher, OnlyEmptyMissingOrEarlierOutputFoldersAreTaken) {
  test::TempDir dir;
  fs::create_directories(dir / "work");
  struct Case {
    const char* name;
    Tree content;         // written below the output; empty: an empty folder
    bool regularFile;     // the output path is a file
    const char* refusal;  // null: taken
  };
  const Case cases[] = {
      {"empty", {}, false, nullptr},
      {"earlier version-1 output", {{"info.meta", "i"}, {"notes.txt", "n"}}, false, nullptr},
      {"earlier filtered output", {{"PackageList.data", "p\n"}}, false, nullptr},
      {"earlier version-3 output", {{"com/vorn/x/metadata3", "m"}}, false, nullptr},
      {"only a killed run's staging", {{".skerry-staging-01020304/.skerry-staging", "x"}}, false, nullptr},
      {"someone's files", {{"notes.txt", "mine"}}, false, "it is not empty and holds no repository written by this program"},
      {"a look-alike staging folder", {{".skerry-staging-01020304/notes.txt", "mine"}}, false,
       "it is not empty and holds no repository written by this program"},
      {"a regular file", {}, true, "it is not a directory"},
  };
  for (const Case& c : cases) {
    const std::string output = dir / "out";
    fs::remove_all(output);
    if (c.regularFile) {
      test::WriteFile(output, "a file of the user");
    } else {
      fs::create_directories(output);
      WriteTree(output, c.content);
    }
    const Tree before = c.regularFile ? Tree{} : TreeOf(output);
    CRepositoryPublisher publisher(output, nullptr);
    if (c.refusal == nullptr) {
      EXPECT_NO_THROW(publisher.CheckOutputFolder(dir / "work")) << c.name;
      continue;
    }
    try {
      publisher.CheckOutputFolder(dir / "work");
      ADD_FAILURE() << "taken: " << c.name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Refused output directory '" + output + "': " + c.refusal) << c.name;
    }
    if (c.regularFile) {
      EXPECT_EQ(test::ReadFile(output), "a file of the user");
    } else {
      EXPECT_EQ(TreeOf(output), before) << c.name;
    }
  }
  // A missing folder is taken too.
  fs::remove_all(dir / "out");
  EXPECT_NO_THROW(CRepositoryPublisher(dir / "out", nullptr).CheckOutputFolder(dir / "work"));
}

}  // namespace
