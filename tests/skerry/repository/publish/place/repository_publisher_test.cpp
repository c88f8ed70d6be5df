// CRepositoryPublisher: which output folders are taken, the staging folder, publishing inside the output folder, and stale staging folders.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/xattr.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/platform/os/os_file.h"
#include "skerry/repository/offline/repository.h"
#include "skerry/repository/publish/place/repository_publisher.h"
#include "skerry/repository/publish/files/run_lock.h"
#include "tests/support/fixtures/bind_mount.h"
#include "tests/support/fixtures/case_names.h"
#include "tests/support/fixtures/folder_opens.h"
#include "tests/support/fixtures/immutable_file.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Skerry::CRepositoryPublisher;
using Tree = test::FileTree;
using test::TreeOf;

using test::WriteTree;

using test::NamesIn;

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

// The output's own entries that a run keeps in it while it lives.
Tree WithoutRunEntries(Tree tree) {
  std::erase_if(tree, [](const auto& entry) {
    return entry.first == Skerry::kLockFileName || entry.first.rfind(Skerry::kStagingInfix, 0) == 0;
  });
  return tree;
}

// A tree whose packages and documents change under the same names, that
// adds and drops files, and where a file and a folder swap kinds.
const Tree kOldSwapping = {{"info.meta", "old index"},       {"m/metadata", "old metadata"},
                           {"a/one.deb", "old one"},         {"a/same.deb", "unchanged"},
                           {"x", "a file"},                  {"y/inner.deb", "in a folder"},
                           {"gone/gone.deb", "only in the old tree"}};
const Tree kNewSwapping = {{"info.meta", "new index"},       {"m/metadata", "new metadata"},
                           {"a/added.deb", "new file"},      {"a/one.deb", "new one"},
                           {"a/same.deb", "unchanged"},      {"c/four.deb", "in a new folder"},
                           {"x/inner.deb", "now a folder"},  {"y", "now a file"}};

void StageSwapping(CRepositoryPublisher& publisher) {
  WriteTree(publisher.BeginStaging(), kNewSwapping);
  // In the order they are fetched: the index names the metadata.
  publisher.NoteDocument("info.meta");
  publisher.NoteDocument("m/metadata");
}

// A publish that fails anywhere before its last document is in takes back
// everything it did: the output is as it was, name for name, byte for byte,
// and every file it kept is the very file it was; the next run publishes
// the whole tree.
TEST(RepositoryPublisher, APublishThatFailsPutsBackWhatItReplacedAndTheNextOneCompletes) {
  // The placing renames in order: the first plain file (a new one), a
  // package replaced under its name, a file in a new folder, the two entries
  // that swap kinds, the first document, the last document.
  const std::vector<std::string> order = {"a/added.deb", "a/one.deb", "c/four.deb", "x/inner.deb",
                                          "y",           "m/metadata", "info.meta"};
  struct Case {
    const char* where;
    size_t failing;  // 1-based position in `order`
  };
  const Case cases[] = {{"the first plain file", 1},
                        {"a package replaced under its name", 2},
                        {"after the swaps, at the first document", 6},
                        {"the last document", 7}};
  for (const Case& c : cases) {
    for (const int code : {EACCES, ENOSPC, EIO}) {
      SCOPED_TRACE(std::string(c.where) + ": " + std::strerror(code));
      test::TempDir dir;
      const std::string output = dir / "out";
      WriteTree(output, kOldSwapping);
      const std::map<std::string, test::Entry> before = test::EntriesOf(output);
      std::vector<std::string> placed;
      {
        CRepositoryPublisher publisher(output, nullptr);
        publisher.SetOperations({[&](const char*, const char* to) {
          placed.push_back(fs::path(to).lexically_relative(output).string());
          if (placed.size() == c.failing) {
            errno = code;
            return -1;
          }
          return 0;
        }});
        StageSwapping(publisher);
        try {
          publisher.Publish();
          ADD_FAILURE() << "published";
        } catch (const std::runtime_error& e) {
          const std::string text = e.what();
          EXPECT_NE(text.find("Unable to rename the new file into '" + output + "/" + order[c.failing - 1] + "'"),
                    std::string::npos)
              << text;
          EXPECT_NE(text.find(std::strerror(code)), std::string::npos) << text;
          if (code == ENOSPC) {
            EXPECT_EQ(text.rfind("The disk holding the output directory '" + output + "' is full", 0), 0u) << text;
          }
        }
      }
      std::vector<std::string> expectedOrder(order.begin(), order.begin() + static_cast<long>(c.failing));
      EXPECT_EQ(placed, expectedOrder);
      EXPECT_EQ(test::DifferentEntries(before, test::EntriesOf(output)), "");
      EXPECT_EQ(NamesIn(dir.path()), std::vector<std::string>{"out"});

      {
        CRepositoryPublisher next(output, nullptr);
        StageSwapping(next);
        next.Publish();
      }
      EXPECT_EQ(TreeOf(output), kNewSwapping);
      EXPECT_EQ(NamesIn(output), (std::vector<std::string>{"a", "c", "info.meta", "m", "x", "y"}));
    }
  }
}

// A file the output already holds unchanged is left as it is: the same file
// (a package linked from the work folder again), or the same bytes (a
// document fetched again). A publish of an unchanged tree renames nothing
// and changes no file; a changed file is the only one replaced.
TEST(RepositoryPublisher, AFileAlreadyInPlaceIsNotPublishedAgain) {
  test::TempDir dir;
  const std::string output = dir / "out";
  std::vector<std::string> placed;
  const auto publish = [&](const Tree& tree) {
    placed.clear();
    CRepositoryPublisher publisher(output, nullptr);
    publisher.SetOperations({[&](const char*, const char* to) {
      placed.push_back(fs::path(to).lexically_relative(output).string());
      return 0;
    }});
    const std::string staged = publisher.BeginStaging();
    WriteTree(staged, tree);
    // The same file as the one published: a second name of it.
    if (fs::exists(output + "/a/one.deb")) {
      fs::remove(staged + "/a/one.deb");
      fs::create_hard_link(output + "/a/one.deb", staged + "/a/one.deb");
    }
    publisher.NoteDocument("info.meta");
    publisher.Publish();
  };
  publish(kOld);
  WriteTree(output, {{"a/gone.deb", "dropped"}});
  const std::map<std::string, test::Entry> first = test::EntriesOf(output);

  const Tree same = kOld;
  publish(same);
  EXPECT_TRUE(placed.empty()) << placed.front();
  std::map<std::string, test::Entry> expected = first;
  expected.erase("a/gone.deb");
  EXPECT_EQ(test::DifferentEntries(expected, test::EntriesOf(output)), "");

  Tree changed = same;
  changed["b/three.deb"] = "changed three";
  publish(changed);
  EXPECT_EQ(placed, std::vector<std::string>{"b/three.deb"});
  EXPECT_EQ(TreeOf(output), changed);
  const std::map<std::string, test::Entry> after = test::EntriesOf(output);
  for (const auto& [name, entry] : after) {
    if (name != "b/three.deb") {
      EXPECT_EQ(entry, expected.at(name)) << name;
    }
  }
}

TEST(RepositoryPublisher, EntriesThatChangeBetweenFileAndFolderAreReplaced) {
  test::TempDir dir;
  const std::string output = dir / "out";
  WriteTree(output, {{"info.meta", "i"}, {"x", "a file"}, {"y/inner.deb", "in a folder"}});
  {
    CRepositoryPublisher publisher(output, nullptr);
    WriteTree(publisher.BeginStaging(), {{"info.meta", "i"}, {"x/inner.deb", "now a folder"}, {"y", "now a file"}});
    publisher.Publish();
  }
  EXPECT_EQ(TreeOf(output), (Tree{{"info.meta", "i"}, {"x/inner.deb", "now a folder"}, {"y", "now a file"}}));
}

// A rename that cannot be done at all fails the publish before any old entry
// went, also one that the new tree has of the other kind (a file that became
// a folder). One that cannot cross into a file system mounted in the output
// is a copy beside the target, renamed over it.
TEST(RepositoryPublisher, ARenameThatCannotBeDoneFailsBeforeAnythingOldGoesAndOneAcrossMountsIsACopy) {
  const Tree old = {{"info.meta", "old index"}, {"a/one.deb", "old one"}, {"x", "a file"}, {"y/inner.deb", "in y"}};
  const Tree fresh = {{"a/one.deb", "new one"}, {"x/inner.deb", "now a folder"}, {"y", "now a file"}};
  for (const int code : {EACCES, EXDEV}) {
    SCOPED_TRACE(std::strerror(code));
    test::TempDir dir;
    const std::string output = dir / "out";
    WriteTree(output, old);
    int renames = 0;
    {
      CRepositoryPublisher publisher(output, nullptr);
      publisher.SetOperations({[&](const char*, const char*) {
        ++renames;
        errno = code;
        return -1;
      }});
      WriteTree(publisher.BeginStaging(), fresh);
      try {
        publisher.Publish();
        EXPECT_EQ(code, EXDEV) << "published";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(code, EXDEV) << e.what();
        EXPECT_NE(std::string(e.what()).find("Unable to rename the new file into '" + output + "/a/one.deb'"),
                  std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find(std::strerror(code)), std::string::npos) << e.what();
      }
    }
    if (code == EXDEV) {
      EXPECT_EQ(renames, 3);
      EXPECT_EQ(TreeOf(output), fresh);
      EXPECT_EQ(fs::status(output + "/y").permissions() & fs::perms::all, fs::perms(0644));
    } else {
      EXPECT_EQ(renames, 1);
      EXPECT_EQ(TreeOf(output), old);
    }
    EXPECT_EQ(NamesIn(dir.path()), std::vector<std::string>{"out"});
  }
}

// The output folder is the administrator's: a run over it publishes inside
// it, so the folder itself (and every subfolder the new tree keeps) stays the
// same folder with its owner, mode and attributes; a new output is made by
// renaming the built tree into its place.
TEST(RepositoryPublisher, AnExistingOutputStaysTheSameFolderAndANewOneIsRenamedIntoPlace) {
  test::TempDir dir;
  const std::string output = dir / "out";
  std::vector<std::string> targets;
  const auto publish = [&](const Tree& tree) {
    CRepositoryPublisher publisher(output, nullptr);
    publisher.SetOperations({[&](const char*, const char* to) {
      targets.push_back(to);
      return 0;
    }});
    WriteTree(publisher.BeginStaging(), tree);
    publisher.Publish();
  };
  publish(kOld);
  EXPECT_EQ(targets, std::vector<std::string>{output});
  EXPECT_EQ(TreeOf(output), kOld);
  EXPECT_EQ(NamesIn(dir.path()), std::vector<std::string>{"out"});

  if (chown(output.c_str(), 0, 33) != 0)
    GTEST_SKIP() << "this test may not change the output folder's group here: " << std::strerror(errno);
  fs::permissions(output, fs::perms(02750));
  fs::permissions(output + "/a", fs::perms(0700));
  const bool attributes = ::setxattr(output.c_str(), "user.note", "kept", 4, 0) == 0 &&
                          ::setxattr((output + "/a").c_str(), "user.note", "mine", 4, 0) == 0;
  struct stat before {};
  struct stat beforeA {};
  ASSERT_EQ(::stat(output.c_str(), &before), 0);
  ASSERT_EQ(::stat((output + "/a").c_str(), &beforeA), 0);
  targets.clear();
  publish(kNew);
  EXPECT_EQ(TreeOf(output), kNew);
  EXPECT_EQ(targets.size(), kNew.size());
  struct stat after {};
  struct stat afterA {};
  ASSERT_EQ(::stat(output.c_str(), &after), 0);
  ASSERT_EQ(::stat((output + "/a").c_str(), &afterA), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_gid, 33u);
  EXPECT_EQ(afterA.st_ino, beforeA.st_ino);
  EXPECT_EQ(afterA.st_mode & 07777, 0700u);
  if (attributes) {
    char value[8] = {};
    EXPECT_EQ(::getxattr(output.c_str(), "user.note", value, sizeof value), 4);
    EXPECT_STREQ(value, "kept");
    EXPECT_EQ(::getxattr((output + "/a").c_str(), "user.note", value, sizeof value), 4);
    EXPECT_STREQ(value, "mine");
  }
  // A folder the new tree adds is published readable by all.
  EXPECT_EQ(fs::status(output + "/c").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(NamesIn(dir.path()), std::vector<std::string>{"out"});
}

// The order a client reading the output meanwhile sees: every file that no
// document is goes in first, then the documents, the one noted later first
// (a document is fetched before the files it names), and what the new tree
// lacks goes last. A file noted as plain goes with the files, whatever else
// noted it.
TEST(RepositoryPublisher, FilesGoInBeforeTheDocumentsThatNameThemAndTheOldGoesLast) {
  test::TempDir dir;
  const std::string output = dir / "out";
  WriteTree(output, {{"info.meta", "old index"}, {"gone.deb", "old"}, {"old/gone.txt", "old"}});
  const Tree fresh = {{"info.meta", "names m/metadata"},
                      {"m/metadata", "names p/b.deb"},
                      {"app/metadata3", "names p/a.deb and app/eula/manifest.qmf"},
                      {"app/eula/manifest.qmf", "names app/eula/text.txt"},
                      {"app/eula/text.txt", "licence"},
                      {"PackageList.data", "p/a.deb\n"},
                      {"p/a.deb", "a"},
                      {"p/b.deb", "b"}};
  std::vector<std::string> placed;
  {
    CRepositoryPublisher publisher(output, nullptr);
    publisher.SetOperations({[&](const char*, const char* to) {
      // Nothing of the old tree went yet.
      EXPECT_TRUE(fs::exists(output + "/gone.deb") && fs::exists(output + "/old/gone.txt")) << to;
      placed.push_back(fs::path(to).lexically_relative(output).string());
      return 0;
    }});
    WriteTree(publisher.BeginStaging(), fresh);
    // In the order they were fetched; the licence text is a package's document too.
    for (const char* document : {"app/metadata3", "app/eula/manifest.qmf", "app/eula/text.txt", "info.meta",
                                 "m/metadata", "PackageList.data"})
      publisher.NoteDocument(document);
    publisher.NotePlainFile("app/eula/text.txt");
    publisher.Publish();
  }
  EXPECT_EQ(placed, (std::vector<std::string>{"app/eula/text.txt", "p/a.deb", "p/b.deb", "PackageList.data",
                                              "m/metadata", "info.meta", "app/eula/manifest.qmf",
                                              "app/metadata3"}));
  EXPECT_EQ(TreeOf(output), fresh);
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
  EXPECT_EQ(WithoutRunEntries(TreeOf(output)), kOld);
}

// A package that many records name is compared with the output's file once
// per run while neither changes; with the digest the run computed of its own
// file, only the output's file is read, once.
TEST(RepositoryPublisher, AFileIsComparedOncePerSourceAndNameAndWithAKnownDigestTheSourceIsNotReadAgain) {
  test::TempDir dir;
  const std::string output = dir / "out";
  WriteTree(output, {{"info.meta", "index"}, {"a/one.deb", "one"}});
  WriteTree(dir / "work", {{"one.deb", "one"}});
  std::map<std::string, int> digests;
  CRepositoryPublisher publisher(output, nullptr);
  publisher.SetOperations({{}, {}, [&](const std::string& path, bool sha256) {
                             ++digests[path];
                             return Orm::Common::Repository::CRepository::ComputeFileDigest(path, sha256);
                           }});
  publisher.BeginStaging();
  const std::string work = dir / "work/one.deb";
  const Skerry::KnownDigest known{true, Orm::Common::Repository::CRepository::ComputeFileDigest(work, true)};
  for (int record = 0; record < 82; ++record) {
    std::string where;
    ASSERT_EQ(publisher.NoteInPlace(work, "a/one.deb", &where, &known), Skerry::InPlace::kSameBytes);
    EXPECT_EQ(where, output + "/a/one.deb");
  }
  EXPECT_EQ(digests, (std::map<std::string, int>{{output + "/a/one.deb", 1}}));
  // Other bytes of the same size under the same name are compared again.
  test::WriteFile(work, "own");
  const Skerry::KnownDigest changed{true, Orm::Common::Repository::CRepository::ComputeFileDigest(work, true)};
  EXPECT_EQ(publisher.NoteInPlace(work, "a/one.deb", nullptr, &changed), Skerry::InPlace::kNo);
  EXPECT_EQ(digests.at(output + "/a/one.deb"), 2);
  // Without a known digest both files are compared byte for byte.
  EXPECT_EQ(publisher.NoteInPlace(work, "a/one.deb", nullptr), Skerry::InPlace::kNo);
  test::WriteFile(work, "one");
  EXPECT_EQ(publisher.NoteInPlace(work, "a/one.deb", nullptr), Skerry::InPlace::kSameBytes);
  EXPECT_EQ(digests.at(output + "/a/one.deb"), 2);
}

// What was compared is what is published: a file found in place is left
// there only while it is the file compared, reached through the folder it
// was found in. Where the folder was relinked to an older copy, the file
// was replaced or removed, the run's own copy is published after all; where
// nothing changed the very file stays.
TEST(RepositoryPublisher, AFileFoundInPlaceThatChangedBeforeThePublishIsPublishedFromTheRunsCopy) {
  struct Case {
    const char* name;
    std::function<void(const std::string& output, const std::string& dir)> change;
    bool leftInPlace;
  };
  const Case cases[] = {
      {"nothing changed", [](const std::string&, const std::string&) {}, true},
      {"the folder relinked to an older copy",
       [](const std::string& output, const std::string& dir) {
         fs::remove(output + "/com");
         fs::create_directory_symlink(dir + "/older", output + "/com");
       },
       false},
      {"the file replaced by a rename",
       [](const std::string&, const std::string& dir) {
         test::WriteFile(dir + "/other", "two");
         fs::rename(dir + "/other", dir + "/current/one.deb");
       },
       false},
      {"the file removed", [](const std::string&, const std::string& dir) { fs::remove(dir + "/current/one.deb"); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string output = dir / "out";
    WriteTree(output, {{"info.meta", "old index"}});
    WriteTree(dir / "current", {{"one.deb", "one"}});
    WriteTree(dir / "older", {{"one.deb", "old"}});
    fs::create_directory_symlink(dir / "current", output + "/com");
    WriteTree(dir / "work", {{"one.deb", "one"}});
    struct stat before {};
    ASSERT_EQ(::stat((dir / "current/one.deb").c_str(), &before), 0);
    // A second name keeps the compared file's inode taken, so that a file
    // staged after it went cannot get its number again.
    fs::create_hard_link(dir / "current/one.deb", dir / "held");
    CRepositoryPublisher publisher(output, nullptr);
    WriteTree(publisher.BeginStaging(), {{"info.meta", "new index"}});
    publisher.NoteDocument("info.meta");
    ASSERT_EQ(publisher.NoteInPlace(dir / "work/one.deb", "com/one.deb", nullptr), Skerry::InPlace::kSameBytes);
    c.change(output, dir.path());
    publisher.Publish();
    EXPECT_EQ(test::ReadFile(output + "/com/one.deb"), "one");
    EXPECT_EQ(test::ReadFile(output + "/info.meta"), "new index");
    struct stat after {};
    ASSERT_EQ(::stat((output + "/com/one.deb").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino == before.st_ino, c.leftInPlace);
  }
}

// Before the tree is known only the output's top is judged, and a file is
// found in place by the folders on its own way, names the tree has since
// the run places that very file there: a folder link on that way is gone
// through (part of the tree on another disk), and one that leads into the
// output gives way, its file not in place. Links and mounts below the top at
// names the tree lacks are never looked at: a second link to the folder
// `com/vorn` leads to, a bind mount of `com/vorn`, a link to the log's folder
// and a link deeper down to a folder outside each pass the start check,
// leave the file in place (the very file, not staged again), and nothing
// behind them is opened; the publish removes such a link, never what it
// leads to, and keeps the mount.
const char* const kBeforeTheTreeCases[] = {
    "com/vorn a link to another disk",
    "a second link to the folder com/vorn leads to",
    "com/vorn bind-mounted at com/vorn-view",
    "com/logs a link to the log's folder",
    "a link deeper down to a folder outside",
};

class RepositoryPublisherBeforeTheTree : public ::testing::TestWithParam<const char*> {};

TEST_P(RepositoryPublisherBeforeTheTree, OnlyTheTopAndEachFilesOwnWayAreJudged) {
  const std::string name = GetParam();
  test::TempDir dir;
  const std::string output = dir / "out";
  WriteTree(output, {{"info.meta", "old index"}, {"com/vorn/business/one.deb", "one"}});
  WriteTree(dir / "work", {{"one.deb", "one"}});
  std::string file = output + "/com/vorn/business/one.deb";
  std::string second;   // the name the tree lacks
  std::string watched;  // a folder nothing may open
  std::optional<test::ScopedBindMount> bound;
  if (name.find("vorn") != std::string::npos && name.find("bind") == std::string::npos) {
    fs::rename(output + "/com/vorn", dir / "disk");
    fs::create_directory_symlink(dir / "disk", output + "/com/vorn");
    file = dir / "disk/business/one.deb";
    fs::create_directory_symlink("business", dir / "disk/legacy");
    if (name.find("second") != std::string::npos) {
      second = "com/vorn-view";
      fs::create_directory_symlink(dir / "disk", output + "/" + second);
    }
  } else if (name.find("bind") != std::string::npos) {
    second = "com/vorn-view";
    bound.emplace(output + "/com/vorn", output + "/" + second);
    if (!bound->mounted()) GTEST_SKIP() << "this test may not mount";
  } else {
    second = name.find("log") != std::string::npos ? "com/logs" : "com/vorn/business/extra";
    watched = dir / "behind";
    WriteTree(watched, {{"skerry.log", "the run's lines\n"}, {"a/b/notes.txt", "the administrator's own"}});
    fs::create_directory_symlink(watched, output + "/" + second);
  }
  const Tree behind = watched.empty() ? Tree() : TreeOf(watched);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  std::optional<test::FolderOpens> opens;
  if (!watched.empty()) {
    opens.emplace(watched);
    ASSERT_TRUE(opens->watching());
  }

  CRepositoryPublisher publisher(output, nullptr);
  if (second == "com/logs") publisher.SetLogFile(output + "/com/logs/skerry.log");
  try {
    publisher.CheckOutputFolder(dir / "work");
  } catch (const std::runtime_error& e) {
    ADD_FAILURE() << e.what();
    return;
  }
  WriteTree(publisher.BeginStaging(), {{"info.meta", "new index"}});
  publisher.NoteDocument("info.meta");
  std::string where;
  EXPECT_EQ(publisher.NoteInPlace(dir / "work/one.deb", "com/vorn/business/one.deb", &where),
            Skerry::InPlace::kSameBytes);
  EXPECT_EQ(where, output + "/com/vorn/business/one.deb");
  if (fs::is_symlink(dir / "disk/legacy")) {
    EXPECT_EQ(publisher.NoteInPlace(dir / "work/one.deb", "com/vorn/legacy/one.deb", nullptr),
              Skerry::InPlace::kNo);
  }
  ASSERT_NO_THROW(publisher.Publish());
  if (opens) {
    EXPECT_EQ(opens->Count(), 0u);
  }

  struct stat after {};
  ASSERT_EQ(::stat((output + "/com/vorn/business/one.deb").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(test::ReadFile(output + "/info.meta"), "new index");
  EXPECT_EQ(fs::is_symlink(output + "/com/vorn"), fs::exists(dir / "disk"));
  if (!second.empty()) {
    EXPECT_EQ(fs::exists(fs::symlink_status(output + "/" + second)), bound.has_value());
  }
  if (!watched.empty()) {
    EXPECT_EQ(TreeOf(watched), behind);
  }
}

INSTANTIATE_TEST_SUITE_P(RepositoryPublisher, RepositoryPublisherBeforeTheTree,
                         ::testing::ValuesIn(kBeforeTheTreeCases), test::ByCaseName());

// The run's log is judged again for the tree. At the start only the
// repository's own top names are walked, so a folder link at another name
// the tree has ("a") to the folder that holds the log passes the start
// check; the publish would go through it and remove the log as obsolete, so
// it is refused before the output changes, naming the log and the link. The
// same log behind a link at a name the tree lacks ("logs") is published
// beside: the publish removes that link, never what it leads to.
TEST(RepositoryPublisher, ALogThatTheTreesWalkReachesRefusesThePublishAndOneBehindANameTheTreeLacksStays) {
  struct Case {
    const char* link;
    bool refused;
  };
  for (const Case& c : {Case{"a", true}, Case{"logs", false}}) {
    SCOPED_TRACE(c.link);
    test::TempDir dir;
    const std::string output = dir / "out";
    Tree old = kOld;
    std::erase_if(old, [](const auto& entry) { return entry.first.rfind("a/", 0) == 0; });
    WriteTree(output, old);
    WriteTree(dir / "disk", {{"one.deb", "old one"}, {"two.deb", "old two"}, {"skerry.log", "the run's lines\n"}});
    fs::create_directory_symlink(dir / "disk", output + "/" + c.link);
    fs::create_directories(dir / "work");
    const std::string log = dir / "disk/skerry.log";
    const Tree before = TreeOf(output);
    const Tree disk = TreeOf(dir / "disk");

    CRepositoryPublisher publisher(output, nullptr);
    publisher.SetLogFile(log);
    ASSERT_NO_THROW(publisher.CheckOutputFolder(dir / "work"));
    WriteTree(publisher.BeginStaging(), kNew);
    publisher.NoteDocument("info.meta");
    if (c.refused) {
      try {
        publisher.Publish();
        ADD_FAILURE() << "published";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Refused output directory '" + output + "': the log file '" + log +
                                             "' lies in '" + fs::canonical(dir / "disk").string() +
                                             "', where its folder link '" + fs::canonical(output).string() +
                                             "/a' leads, and a publish keeps nothing there but the repository");
      }
      EXPECT_EQ(WithoutRunEntries(TreeOf(output)), before);
      EXPECT_EQ(TreeOf(dir / "disk"), disk);
      EXPECT_EQ(fs::read_symlink(output + "/a"), dir / "disk");
    } else {
      ASSERT_NO_THROW(publisher.Publish());
      EXPECT_EQ(WithoutRunEntries(TreeOf(output)), kNew);
      EXPECT_FALSE(fs::exists(fs::symlink_status(output + "/logs")));
    }
    EXPECT_EQ(test::ReadFile(log), "the run's lines\n");
  }
}

// Removing a staging folder never crosses into another file system: a disk
// mounted in a killed run's staging folder (where a run of an earlier version
// moved a mount of the output), or in this run's own, keeps its files, and the
// folder keeps its marker, so a later run removes it once it is unmounted.
TEST(RepositoryPublisher, RemovingAStagingFolderNeverCrossesIntoAnotherFileSystem) {
  test::TempDir dir;
  const std::string output = dir / "out";
  WriteTree(output, kOld);
  const std::string killed = output + "/.skerry-staging-0badc0de";
  WriteTree(killed, {{Skerry::kStagingMarkerName, "x"}, {"tree/a.deb", "half"}});
  fs::create_directories(killed + "/tree/com");
  if (::mount("tmpfs", (killed + "/tree/com").c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "this test may not mount a file system";
  test::WriteFile(killed + "/tree/com/on-the-disk.deb", "on another disk");
  std::string own;
  {
    CRepositoryPublisher publisher(output, nullptr);
    const std::string tree = publisher.BeginStaging();
    own = fs::path(tree).parent_path().string();
    WriteTree(tree, kNew);
    fs::create_directories(tree + "/mnt");
    ASSERT_EQ(::mount("tmpfs", (tree + "/mnt").c_str(), "tmpfs", 0, "size=1m"), 0);
    test::WriteFile(tree + "/mnt/on-the-disk.deb", "on another disk");
    publisher.Abandon();
  }
  for (const std::string& staging : {killed, own}) {
    EXPECT_TRUE(fs::exists(staging + "/" + Skerry::kStagingMarkerName)) << staging;
    EXPECT_FALSE(fs::exists(staging + "/tree/a.deb")) << staging;
  }
  EXPECT_EQ(test::ReadFile(killed + "/tree/com/on-the-disk.deb"), "on another disk");
  EXPECT_EQ(test::ReadFile(own + "/tree/mnt/on-the-disk.deb"), "on another disk");
  EXPECT_EQ(WithoutRunEntries(TreeOf(output)), kOld);

  ASSERT_EQ(::umount2((killed + "/tree/com").c_str(), MNT_DETACH), 0);
  ASSERT_EQ(::umount2((own + "/tree/mnt").c_str(), MNT_DETACH), 0);
  {
    CRepositoryPublisher next(output, nullptr);
    next.BeginStaging();
  }
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_FALSE(fs::exists(own));
  EXPECT_EQ(TreeOf(output), kOld);
}

// A file system mounted at a folder of the output (a bigger disk for part of
// the tree) stays mounted and keeps its lost+found: the new files reach it by
// copies, and only what the new tree lacks goes from it. One at a name the
// new tree lacks is the administrator's and stays whole. One where the new
// tree has a file cannot give way: the publish fails and puts back what it did.
TEST(RepositoryPublisher, AFileSystemMountedInTheOutputStaysMountedAndKeepsItsLostAndFound) {
  test::TempDir dir;
  const std::string output = dir / "out";
  WriteTree(output, {{"info.meta", "old index"}});
  fs::create_directories(output + "/a");
  if (::mount("tmpfs", (output + "/a").c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "this test may not mount a file system";
  WriteTree(output + "/a", {{"one.deb", "old one"}, {"gone.deb", "old"}, {"lost+found/#12", "what fsck found"}});
  struct stat top {};
  ASSERT_EQ(::stat(output.c_str(), &top), 0);
  const auto mounted = [&] {
    struct stat disk {};
    return ::stat((output + "/a").c_str(), &disk) == 0 && disk.st_dev != top.st_dev;
  };
  const auto publish = [&](const Tree& tree) {
    CRepositoryPublisher publisher(output, nullptr);
    WriteTree(publisher.BeginStaging(), tree);
    publisher.NoteDocument("info.meta");
    publisher.Publish();
  };
  publish({{"info.meta", "new index"}, {"a/one.deb", "new one"}, {"a/sub/two.deb", "new two"}});
  EXPECT_TRUE(mounted());
  const Tree withA = {{"info.meta", "new index"},
                      {"a/one.deb", "new one"},
                      {"a/sub/two.deb", "new two"},
                      {"a/lost+found/#12", "what fsck found"}};
  EXPECT_EQ(TreeOf(output), withA);
  EXPECT_EQ(fs::status(output + "/a/one.deb").permissions() & fs::perms::all, fs::perms(0644));

  publish({{"info.meta", "index without a"}});
  EXPECT_TRUE(mounted());
  Tree expected = withA;
  expected["info.meta"] = "index without a";
  EXPECT_EQ(TreeOf(output), expected);

  const std::map<std::string, test::Entry> before = test::EntriesOf(output);
  try {
    publish({{"info.meta", "a is a file now"}, {"a", "a file"}});
    ADD_FAILURE() << "published";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Unable to remove the replaced entry '" + output + "/a'"), std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(mounted());
  EXPECT_EQ(test::DifferentEntries(before, test::EntriesOf(output)), "");

  // A folder on the disk that gives way to a file waits beside its place on
  // that disk, and goes once the new tree stands.
  publish({{"info.meta", "sub is a file now"}, {"a/one.deb", "old one"}, {"a/sub", "now a file"}});
  EXPECT_TRUE(mounted());
  EXPECT_EQ(TreeOf(output), (Tree{{"info.meta", "sub is a file now"},
                                  {"a/one.deb", "old one"},
                                  {"a/sub", "now a file"},
                                  {"a/lost+found/#12", "what fsck found"}}));
  EXPECT_EQ(NamesIn(output + "/a"), (std::vector<std::string>{"lost+found", "one.deb", "sub"}));
  ASSERT_EQ(::umount2((output + "/a").c_str(), MNT_DETACH), 0);
}

// Once the last document is in, the new tree stands: an entry that it no
// longer holds and that cannot be removed is named, the others still go,
// and nothing of the new tree is taken back.
TEST(RepositoryPublisher, AnObsoleteEntryThatCannotGoIsNamedAndTheRestStillGoes) {
  test::TempDir dir;
  const std::string output = dir / "out";
  WriteTree(output, {{"info.meta", "old index"},
                     {"a/stuck.deb", "cannot go"},
                     {"a/gone.deb", "goes"},
                     {"b/gone.deb", "goes"},
                     {"z/gone.deb", "goes"}});
  std::optional<test::ScopedImmutable> stuck(std::in_place, output + "/a/stuck.deb");
  if (!stuck->set()) GTEST_SKIP() << "no immutable files here";
  const Tree fresh = {{"info.meta", "new index"}, {"c/new.deb", "new"}};
  try {
    CRepositoryPublisher publisher(output, nullptr);
    WriteTree(publisher.BeginStaging(), fresh);
    publisher.NoteDocument("info.meta");
    publisher.Publish();
    ADD_FAILURE() << "no failure";
  } catch (const Skerry::PublishEntriesError& e) {
    EXPECT_EQ(e.Lines(), std::vector<std::string>{"Unable to remove the obsolete entry '" + output +
                                                  "/a/stuck.deb' Error:Operation not permitted"});
  }
  stuck.reset();
  Tree expected = fresh;
  expected["a/stuck.deb"] = "cannot go";
  EXPECT_EQ(TreeOf(output), expected);
  EXPECT_EQ(NamesIn(output), (std::vector<std::string>{"a", "c", "info.meta"}));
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
    const bool published = Skerry::RemoveStagingFoldersForExit() == Skerry::StagingExit::kPublished;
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
  // Not one in the intermediate folder, made or not: the downloads, laid out
  // as on the server, would change the served tree outside the publish.
  for (const bool made : {false, true}) {
    if (made) fs::create_directories(dir / "work/out");
    try {
      CRepositoryPublisher(dir / "work/out", nullptr).CheckOutputFolder(dir / "work");
      ADD_FAILURE() << "taken";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "Refused output directory '" + (dir / "work/out") + "': it lies in the intermediate directory");
    }
  }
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
    EXPECT_EQ(WithoutRunEntries(TreeOf(output)), kOld);
    first.Publish();
    EXPECT_EQ(WithoutRunEntries(TreeOf(output)), kNew);
  }
  // The lock file goes with the run.
  EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"link", "out"}));

  // A killed run's lock files hold nothing: the next run takes them and
  // removes them (beside the output, one of a run that made the output).
  test::WriteFile(dir / ".out.skerry-lock", "");
  test::WriteFile(output + "/" + Skerry::kLockFileName, "");
  {
    CRepositoryPublisher next(output, nullptr);
    EXPECT_NO_THROW(next.LockOutput());
  }
  EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"link", "out"}));
  EXPECT_EQ(TreeOf(output), kNew);

  // Another run's lock inside the output, and one beside it (a run that
  // began before the output was made): each keeps this run out.
  const std::string inside = output + "/" + Skerry::kLockFileName;
  OsFile* held = OsFileOpen(inside.c_str(), kOsFileLock | kOsFileReadWrite, kOsFileOpenAlways);
  ASSERT_NE(held, nullptr);
  {
    CRepositoryPublisher second(output, nullptr);
    EXPECT_THROW(second.LockOutput(), std::runtime_error);
  }
  EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"link", "out"}));
  OsFileClose(held);
  held = OsFileOpen((dir / ".out.skerry-lock").c_str(), kOsFileLock | kOsFileReadWrite, kOsFileOpenAlways);
  ASSERT_NE(held, nullptr);
  {
    CRepositoryPublisher second(output, nullptr);
    EXPECT_THROW(second.LockOutput(), std::runtime_error);
  }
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
// tree is staged inside it and published file by file (no rename crosses the
// mount), and its lock lies inside it, the one file that every name of the
// folder shows, whichever name the first run took.
TEST(RepositoryPublisher, ABindMountedOutputIsStagedInsideAndLockedWhereEveryNameOfItShowsTheLock) {
  test::TempDir dir;
  const std::string output = dir / "out";
  fs::create_directories(dir / "real");
  test::ScopedBindMount bound(dir / "real", output);
  if (!bound.mounted()) GTEST_SKIP() << "this test may not mount";
  const auto refused = [](const std::string& name) {
    CRepositoryPublisher other(name, nullptr);
    try {
      other.LockOutput();
      ADD_FAILURE() << "taken through " << name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "The output directory '" + name + "' is in use by another run");
    }
  };
  for (const Tree& tree : {kOld, kNew}) {
    for (const bool throughTheMount : {true, false}) {
      SCOPED_TRACE(throughTheMount ? "through the mount" : "through the folder behind it");
      const std::string name = throughTheMount ? output : dir / "real";
      CRepositoryPublisher publisher(name, nullptr);
      ASSERT_NO_THROW(publisher.CheckOutputFolder(dir / "work"));
      const std::string staged = publisher.BeginStaging();
      EXPECT_EQ(staged.rfind(name + "/.skerry-staging-", 0), 0u) << staged;
      WriteTree(staged, tree);
      EXPECT_TRUE(fs::exists(dir / ("real/" + std::string(Skerry::kLockFileName))));
      refused(throughTheMount ? dir / "real" : output);
      // Nothing beside either name of the folder.
      EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"out", "real"}));
      publisher.Publish();
      refused(throughTheMount ? dir / "real" : output);
      EXPECT_EQ(WithoutRunEntries(TreeOf(dir / "real")), tree);
    }
  }
  EXPECT_EQ(TreeOf(dir / "real"), kNew);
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
    EXPECT_EQ(WithoutRunEntries(TreeOf(output)), kOld);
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
    {
      CRepositoryPublisher publisher(output, nullptr);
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
    EXPECT_EQ(WithoutRunEntries(TreeOf(dir / "real")), tree);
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
