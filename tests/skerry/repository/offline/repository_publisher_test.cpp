// CRepositoryPublisher: which output folders are taken, the staging folder, publishing by exchange or file by file, and stale staging folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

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
#include "skerry/repository/offline/run_lock.h"
#include "tests/support/fixtures/bind_mount.h"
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
  {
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
  }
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

  {
    CRepositoryPublisher good(output, nullptr);
    good.SetOperations({NoExchange, nullptr});
    WriteTree(good.BeginStaging(), kNew);
    good.Publish();
  }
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

// A rename that cannot cross into the output at all (the staging folder on
// another mount): the publish fails before any old entry went, also one that
// the new tree has of the other kind (a file that became a folder).
TEST(RepositoryPublisher, ARenameAcrossMountsFailsBeforeAnythingOfTheOldTreeGoes) {
  test::TempDir dir;
  const std::string output = dir / "out";
  // At the top the new tree holds only folders and entries of the other
  // kind, so that no file is renamed before those are met.
  const Tree old = {{"info.meta", "old index"}, {"a/one.deb", "old one"}, {"x", "a file"}, {"y/inner.deb", "in y"}};
  WriteTree(output, old);
  CRepositoryPublisher publisher(output, nullptr);
  int renames = 0;
  publisher.SetOperations({NoExchange, [&](const char*, const char*) {
                             ++renames;
                             errno = EXDEV;
                             return -1;
                           }});
  WriteTree(publisher.BeginStaging(), {{"a/one.deb", "new one"}, {"x/inner.deb", "now a folder"}, {"y", "now a file"}});
  try {
    publisher.Publish();
    ADD_FAILURE() << "published";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Unable to rename the new file into '" + output + "/"), std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("Invalid cross-device link"), std::string::npos) << e.what();
  }
  EXPECT_EQ(renames, 1);
  publisher.Abandon();
  EXPECT_EQ(TreeOf(output), old);
}

TEST(RepositoryPublisher, TheExchangeSwapsTheTreesInOneStepAndANewOutputIsRenamedIntoPlace) {
  test::TempDir dir;
  const std::string output = dir / "out";
  int exchanges = 0;
  {
    CRepositoryPublisher first(output, nullptr);
    WriteTree(first.BeginStaging(), kOld);
    first.Publish();
  }
  EXPECT_EQ(TreeOf(output), kOld);

  {
    CRepositoryPublisher second(output, nullptr);
    second.SetOperations({[&](const char* a, const char* b) {
                            ++exchanges;
                            return OsPathExchange(a, b);
                          },
                          nullptr});
    WriteTree(second.BeginStaging(), kNew);
    second.Publish();
  }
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
  // Marked and still held: a run in progress (of this output under another
  // name, such as a bind mount) is building them.
  std::vector<OsFile*> live;
  for (const std::string& folder : {dir / ".out.skerry-staging-cafebabe", output + "/.skerry-staging-cafebabe"}) {
    WriteTree(folder, {{Skerry::kStagingMarkerName, "x"}, {"tree/a.deb", "being built"}});
    live.push_back(OsFileOpen((folder + "/" + Skerry::kStagingMarkerName).c_str(), kOsFileLock | kOsFileReadWrite,
                              kOsFileOpenExisting));
    ASSERT_NE(live.back(), nullptr);
  }

  CRepositoryPublisher publisher(output, nullptr);
  const std::string tree = publisher.BeginStaging();
  EXPECT_FALSE(fs::exists(dir / ".out.skerry-staging-0badc0de"));
  EXPECT_FALSE(fs::exists(output + "/.skerry-staging-0badc0de"));
  EXPECT_TRUE(fs::exists(dir / ".out.skerry-staging-feedbeef/notes.txt"));
  EXPECT_TRUE(fs::exists(dir / ".other.skerry-staging-0badc0de"));
  EXPECT_EQ(test::ReadFile(dir / ".out.skerry-staging-cafebabe/tree/a.deb"), "being built");
  EXPECT_EQ(test::ReadFile(output + "/.skerry-staging-cafebabe/tree/a.deb"), "being built");
  for (OsFile* file : live) OsFileClose(file);
  fs::remove_all(output + "/.skerry-staging-cafebabe");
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
      // A fresh ext file system, and what a run that could not write the
      // output's parent keeps inside it.
      {"only lost+found", {{"lost+found/", ""}}, false, nullptr},
      {"only a run's lock file", {{".skerry-lock", ""}}, false, nullptr},
      {"lost+found and someone's files", {{"lost+found/", ""}, {"notes.txt", "mine"}}, false,
       "it is not empty and holds no repository written by this program"},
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
      // A name ending in "/" is an empty folder.
      for (const auto& [path, bytes] : c.content) {
        if (path.back() == '/')
          fs::create_directories(output + "/" + path);
        else
          test::WriteFileMakingFolders(output + "/" + path, bytes);
      }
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

// Two runs on one output: the second finds the first's lock under every
// name of the folder, is refused before it sweeps or makes anything, and the
// first publishes its whole tree.
TEST(RepositoryPublisher, ASecondRunOnALockedOutputIsRefusedAndTouchesNothing) {
  test::TempDir dir;
  const std::string output = dir / "out";
  WriteTree(output, kOld);
  fs::create_directory_symlink(output, dir / "link");
  {
    CRepositoryPublisher first(output, nullptr);
    const std::string tree = first.BeginStaging();
    WriteTree(tree, kNew);
    const std::vector<std::string> during = NamesIn(dir.path());
    for (const std::string& name : {output, output + "/", dir / "link"}) {
      for (const bool staging : {false, true}) {
        CRepositoryPublisher second(name, nullptr);
        try {
          if (staging)
            second.BeginStaging();
          else
            second.LockOutput();
          ADD_FAILURE() << "taken: " << name;
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()), "The output directory '" + name + "' is in use by another run");
        }
      }
    }
    EXPECT_EQ(NamesIn(dir.path()), during);
    EXPECT_EQ(TreeOf(tree), kNew);
    EXPECT_EQ(TreeOf(output), kOld);
    first.Publish();
    EXPECT_EQ(TreeOf(output), kNew);
  }
  // The lock file goes with the run.
  EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"link", "out"}));

  // A killed run's lock file holds nothing: the next run takes it and removes it.
  test::WriteFile(dir / ".out.skerry-lock", "");
  {
    CRepositoryPublisher next(output, nullptr);
    EXPECT_NO_THROW(next.LockOutput());
  }
  EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"link", "out"}));

  // A run that cannot write the output's parent keeps its lock inside the
  // output; a run that can finds it there too.
  const std::string inside = output + "/" + Skerry::kLockFileName;
  OsFile* held = OsFileOpen(inside.c_str(), kOsFileLock | kOsFileReadWrite, kOsFileOpenAlways);
  ASSERT_NE(held, nullptr);
  {
    CRepositoryPublisher second(output, nullptr);
    EXPECT_THROW(second.LockOutput(), std::runtime_error);
  }
  EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"link", "out"}));
  OsFileClose(held);
  // Let go, it is a killed run's: it leaves with the old tree.
  {
    CRepositoryPublisher next(output, nullptr);
    WriteTree(next.BeginStaging(), kOld);
    next.Publish();
  }
  EXPECT_EQ(TreeOf(output), kOld);
  EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"link", "out"}));
}

// A bind mount of a folder of the same file system is a mount point: the
// tree is staged inside it and published file by file (a rename from beside
// it cannot cross the mount), and its lock lies inside it, where a run that
// names the folder behind the mount finds it.
TEST(RepositoryPublisher, ABindMountedOutputIsStagedInsideAndLockedWhereTheFolderBehindItShowsTheLock) {
  test::TempDir dir;
  const std::string output = dir / "out";
  fs::create_directories(dir / "real");
  test::ScopedBindMount bound(dir / "real", output);
  if (!bound.mounted()) GTEST_SKIP() << "this test may not mount";
  int exchanges = 0;
  for (const Tree& tree : {kOld, kNew}) {
    CRepositoryPublisher publisher(output, nullptr);
    publisher.SetOperations({[&](const char* a, const char* b) {
                               ++exchanges;
                               return OsPathExchange(a, b);
                             },
                             nullptr});
    ASSERT_NO_THROW(publisher.CheckOutputFolder(dir / "work"));
    const std::string staged = publisher.BeginStaging();
    EXPECT_EQ(staged.rfind(output + "/.skerry-staging-", 0), 0u) << staged;
    WriteTree(staged, tree);
    // Only the lock inside, found through the folder behind the mount;
    // nothing beside either name of the folder.
    const auto refusedBehind = [&] {
      CRepositoryPublisher behind(dir / "real", nullptr);
      try {
        behind.LockOutput();
        ADD_FAILURE() << "taken through the folder behind the mount";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "The output directory '" + (dir / "real") + "' is in use by another run");
      }
    };
    EXPECT_TRUE(fs::exists(dir / ("real/" + std::string(Skerry::kLockFileName))));
    refusedBehind();
    EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"out", "real"}));
    // Publishing leaves the held lock file where it is.
    publisher.Publish();
    refusedBehind();
    EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"out", "real"}));
  }
  EXPECT_EQ(TreeOf(dir / "real"), kNew);
  EXPECT_EQ(exchanges, 0);
  EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"out", "real"}));

  // The other way round: a run through the folder behind the mount keeps its
  // lock file beside that folder, where a run through the mount does not
  // look; both meet on the folder itself. The first one still publishes
  // (file by file here: an exchange would move the folder away from under
  // the mount).
  {
    CRepositoryPublisher first(dir / "real", nullptr);
    first.SetOperations({[](const char*, const char*) {
                           errno = EINVAL;
                           return -1;
                         },
                         nullptr});
    ASSERT_NO_THROW(first.CheckOutputFolder(dir / "work"));
    WriteTree(first.BeginStaging(), kOld);
    const std::vector<std::string> names = NamesIn(dir.path());
    const std::vector<std::string> inside = NamesIn(dir / "real");
    CRepositoryPublisher second(output, nullptr);
    try {
      second.LockOutput();
      ADD_FAILURE() << "taken through the mount";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "The output directory '" + output + "' is in use by another run");
    }
    EXPECT_EQ(NamesIn(dir.path()), names);
    EXPECT_EQ(NamesIn(dir / "real"), inside);
    first.Publish();
    EXPECT_EQ(TreeOf(dir / "real"), kOld);
  }
  // Once it is gone, a run through either name is let in.
  for (const std::string& name : {output, dir / "real"}) {
    CRepositoryPublisher later(name, nullptr);
    EXPECT_NO_THROW(later.LockOutput()) << name;
  }
  EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"out", "real"}));
}

// A staging folder that someone removed, or replaced by a look-alike: the
// run writes nothing more into it, publishes nothing and removes nothing.
TEST(RepositoryPublisher, AStagingFolderThatWentIsNeitherMadeAgainNorPublished) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "removed");
    test::TempDir dir;
    const std::string output = dir / "out";
    WriteTree(output, kOld);
    CRepositoryPublisher publisher(output, nullptr);
    const std::string tree = publisher.BeginStaging();
    WriteTree(tree, kNew);
    EXPECT_NO_THROW(publisher.CheckOwnStaging());
    const std::string staging = fs::path(tree).parent_path().string();
    fs::remove_all(staging);
    const Tree lookAlike = {{Skerry::kStagingMarkerName, "another's"}, {"tree/info.meta", "not this run's"}};
    if (replaced) WriteTree(staging, lookAlike);
    EXPECT_THROW(publisher.CheckOwnStaging(), Skerry::StagingLostError);
    try {
      publisher.Publish();
      ADD_FAILURE() << "published";
    } catch (const Skerry::StagingLostError& e) {
      EXPECT_EQ(std::string(e.what()),
                "The staging folder '" + staging + "' of this run was removed or replaced: nothing of it is published");
    }
    publisher.Abandon();
    EXPECT_EQ(TreeOf(output), kOld);
    EXPECT_EQ(TreeOf(staging), replaced ? lookAlike : Tree{});
    EXPECT_EQ(fs::exists(staging), replaced);
  }
}

// A fresh ext file system holds lost+found: it belongs to neither tree, and
// stays where it is (the same folder) while the tree around it is replaced.
TEST(RepositoryPublisher, LostAndFoundStaysInPlaceWhileTheTreeIsPublishedFileByFile) {
  test::TempDir dir;
  fs::create_directories(dir / "work");
  const std::string output = dir / "out";
  for (const bool earlierTree : {false, true}) {
    SCOPED_TRACE(earlierTree ? "over an earlier tree" : "a fresh file system");
    fs::remove_all(output);
    fs::create_directories(output + "/lost+found");
    if (earlierTree) WriteTree(output, kOld);
    test::WriteFile(output + "/lost+found/#12", "what fsck found");
    struct stat before {};
    ASSERT_EQ(::stat((output + "/lost+found").c_str(), &before), 0);
    int exchanges = 0;
    {
      CRepositoryPublisher publisher(output, nullptr);
      publisher.SetOperations({[&](const char* a, const char* b) {
                                 ++exchanges;
                                 return OsPathExchange(a, b);
                               },
                               nullptr});
      ASSERT_NO_THROW(publisher.CheckOutputFolder(dir / "work"));
      WriteTree(publisher.BeginStaging(), kNew);
      publisher.Publish();
    }
    Tree expected = kNew;
    expected["lost+found/#12"] = "what fsck found";
    EXPECT_EQ(TreeOf(output), expected);
    struct stat after {};
    ASSERT_EQ(::stat((output + "/lost+found").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(exchanges, 0);
  }
}

// A link to a folder is an output: the tree lands where it points and the
// link stays. A link to nothing is refused and left as it is.
TEST(RepositoryPublisher, ALinkToAFolderTakesTheTreeAndALinkToNothingIsRefused) {
  test::TempDir dir;
  fs::create_directories(dir / "work");
  WriteTree(dir / "real", kOld);
  fs::create_directory_symlink(dir / "real", dir / "link");
  for (const Tree& tree : {kNew, kOld}) {
    CRepositoryPublisher publisher(dir / "link", nullptr);
    ASSERT_NO_THROW(publisher.CheckOutputFolder(dir / "work"));
    WriteTree(publisher.BeginStaging(), tree);
    publisher.Publish();
    EXPECT_EQ(TreeOf(dir / "real"), tree);
    ASSERT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(fs::read_symlink(dir / "link"), dir / "real");
  }

  fs::create_directory_symlink(dir / "missing", dir / "dangling");
  for (const std::string& name : {dir / "dangling", dir / "dangling/"}) {
    CRepositoryPublisher publisher(name, nullptr);
    try {
      publisher.CheckOutputFolder(dir / "work");
      ADD_FAILURE() << "taken: " << name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Refused output directory '" + name + "': it is a symbolic link to '" +
                                           (dir / "missing") + "', which does not exist");
    }
  }
  ASSERT_TRUE(fs::is_symlink(dir / "dangling"));
  EXPECT_EQ(fs::read_symlink(dir / "dangling"), dir / "missing");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "missing")));
}

}  // namespace
