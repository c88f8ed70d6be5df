// Publishing inside an existing output: an undo that cannot put back, files that cannot be replaced, links, files in place, obsolete entries, syncs.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "skerry/repository/publish/place/repository_publisher.h"
#include "skerry/repository/publish/files/run_lock.h"
#include "tests/support/fixtures/bind_mount.h"
#include "tests/support/fixtures/captured_log.h"
#include "tests/support/fixtures/immutable_file.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test::CapturedLog;
using Skerry::CRepositoryPublisher;
using Skerry::InPlace;
using Tree = test::FileTree;
using test::NamesIn;
using test::TreeOf;
using test::WriteTree;

// Every name below `folder` (links not followed) that holds `part`.
std::vector<std::string> NamesBelowWith(const std::string& folder, const std::string& part) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.path().filename().string().find(part) != std::string::npos) found.push_back(entry.path());
  return found;
}

// Whether this file system keeps the immutable flag on folders.
bool ImmutableFoldersHere(const std::string& folder) {
  fs::create_directories(folder);
  const test::ScopedImmutable probe(folder);
  return probe.set();
}

const Tree kOld = {{"info.meta", "old index"},      {"m/metadata", "old metadata"}, {"a/one.deb", "old one"},
                   {"a/same.deb", "unchanged"},     {"x", "a file"},                {"y/inner.deb", "in a folder"},
                   {"gone/gone.deb", "old, gone"}};
const Tree kNew = {{"info.meta", "new index"},     {"m/metadata", "new metadata"}, {"a/added.deb", "new file"},
                   {"a/one.deb", "new one"},       {"a/same.deb", "unchanged"},    {"c/four.deb", "in a new folder"},
                   {"x/inner.deb", "now a folder"}, {"y", "now a file"}};

void Stage(CRepositoryPublisher& publisher, const Tree& tree) {
  WriteTree(publisher.BeginStaging(), tree);
  publisher.NoteDocument("info.meta");
  if (tree.count("m/metadata") != 0) publisher.NoteDocument("m/metadata");
}

void Publish(const std::string& output, const Tree& tree, const std::shared_ptr<spdlog::logger>& logger = nullptr) {
  CRepositoryPublisher publisher(output, logger);
  Stage(publisher, tree);
  publisher.Publish();
}

// A publish fails at its first document, and by then the folder of a package
// it replaced takes no change (made immutable, a disk gone read-only): the
// undo cannot put that package back. Its old bytes stay where the publish
// kept them and the log says where; the staging folder keeps them past the
// run and past a run that does not publish, and the next run that publishes
// puts them back first.
TEST(InsidePublish, AnUndoThatCannotPutAFileBackKeepsItsOldBytesAndSaysWhere) {
  test::TempDir dir;
  if (!ImmutableFoldersHere(dir / "probe")) GTEST_SKIP() << "no immutable folders on this file system";
  const std::string output = dir / "out";
  WriteTree(output, kOld);
  CapturedLog log;
  std::optional<test::ScopedImmutable> frozen;
  {
    CRepositoryPublisher publisher(output, log.logger());
    publisher.SetOperations({[&](const char*, const char* to) {
      if (fs::path(to) == fs::path(output) / "m/metadata") {
        frozen.emplace(output + "/a");
        errno = EIO;
        return -1;
      }
      return 0;
    }});
    Stage(publisher, kNew);
    try {
      publisher.Publish();
      ADD_FAILURE() << "published";
    } catch (const Skerry::OutputNotRestoredError& e) {
      EXPECT_NE(std::string(e.what()).find("Unable to rename the new file into '" + output + "/m/metadata'"),
                std::string::npos)
          << e.what();
    }
  }
  const std::string kept =
      log.After("[error] Unable to put back '" + output +
                "/a/one.deb' Error:Operation not permitted: what it held before is kept at '");
  ASSERT_FALSE(kept.empty()) << log.Text();
  EXPECT_EQ(test::ReadFile(kept), "old one");
  EXPECT_NE(log.Text().find("[error] Unable to put back '" + output + "/a/added.deb' Error:Operation not permitted"),
            std::string::npos)
      << log.Text();
  // Everything else is as it was.
  Tree expected = kOld;
  expected["a/one.deb"] = "new one";
  expected["a/added.deb"] = "new file";
  Tree now = TreeOf(output);
  std::erase_if(now, [](const auto& entry) { return entry.first.rfind(Skerry::kStagingInfix, 0) == 0; });
  EXPECT_EQ(now, expected);

  frozen.reset();
  {
    // A run that does not publish leaves the kept bytes where they are.
    CRepositoryPublisher dryRun(output, nullptr);
    dryRun.BeginStaging(false);
  }
  EXPECT_EQ(test::ReadFile(kept), "old one");
  CapturedLog next;
  {
    CRepositoryPublisher publisher(output, next.logger());
    Stage(publisher, kNew);
    EXPECT_NE(next.Text().find("[info] Putting back what the interrupted publish of an earlier run replaced: " +
                               fs::path(kept).parent_path().parent_path().string()),
              std::string::npos)
        << next.Text();
    Tree now = TreeOf(output);
    std::erase_if(now, [](const auto& entry) {
      return entry.first == Skerry::kLockFileName || entry.first.rfind(Skerry::kStagingInfix, 0) == 0;
    });
    EXPECT_EQ(now, kOld);
    publisher.Publish();
  }
  EXPECT_EQ(TreeOf(output), kNew);
  EXPECT_EQ(NamesIn(output), (std::vector<std::string>{"a", "c", "info.meta", "m", "x", "y"}));
}

// A package the administrator made immutable or append-only cannot be
// replaced: the publish fails naming it, on the output's own disk and on a
// disk mounted in it, and leaves the output as it was, without a copy of it
// beside it and without a false word of something not put back.
TEST(InsidePublish, AFileThatCannotBeReplacedFailsNamingItAndLeavesNoCopy) {
  for (const bool mounted : {false, true}) {
    for (const test::FileFlag flag : {test::FileFlag::kImmutable, test::FileFlag::kAppendOnly}) {
      SCOPED_TRACE(std::string(mounted ? "on a disk mounted in the output" : "on the output's disk") +
                   (flag == test::FileFlag::kImmutable ? ", immutable" : ", append-only"));
      test::TempDir dir;
      const std::string output = dir / "out";
      std::optional<test::ScopedTmpfs> disk;
      if (mounted) {
        disk.emplace(output + "/a", "1m");
        if (!disk->mounted()) GTEST_SKIP() << "this test may not mount a file system";
      }
      WriteTree(output, {{"info.meta", "old index"}, {"a/one.deb", "old one"}, {"b/two.deb", "old two"}});
      const test::ScopedImmutable pinned(output + "/a/one.deb", flag);
      if (!pinned.set()) GTEST_SKIP() << "no such file flags on this file system";
      const std::map<std::string, test::Entry> before = test::EntriesOf(output);
      CapturedLog log;
      for (int run = 0; run < 2; ++run) {
        try {
          Publish(output, {{"info.meta", "new index"}, {"a/one.deb", "new one"}, {"b/two.deb", "new two"}},
                  log.logger());
          ADD_FAILURE() << "published";
        } catch (const Skerry::OutputNotRestoredError& e) {
          ADD_FAILURE() << e.what();
        } catch (const std::runtime_error& e) {
          const std::string text = e.what();
          EXPECT_NE(text.find("'" + output + "/a/one.deb' Error:Operation not permitted"), std::string::npos)
              << text;
        }
      }
      EXPECT_EQ(test::DifferentEntries(before, test::EntriesOf(output)), "");
      EXPECT_EQ(NamesBelowWith(output, ".skerry-kept-"), std::vector<std::string>{});
      EXPECT_EQ(log.Text().find("Unable to put back"), std::string::npos) << log.Text();
    }
  }
}

// A copy kept of a file that cannot take a second name, on a disk with no
// room for it, names that disk's folder as the full one.
TEST(InsidePublish, AKeptCopyWithoutRoomNamesTheFullDisk) {
  test::TempDir dir;
  const std::string output = dir / "out";
  test::ScopedTmpfs disk(output + "/a", "256k");
  if (!disk.mounted()) GTEST_SKIP() << "this test may not mount a file system";
  WriteTree(output, {{"info.meta", "old index"}, {"a/one.deb", std::string(100 * 1024, 'o')}});
  const test::ScopedImmutable pinned(output + "/a/one.deb");
  if (!pinned.set()) GTEST_SKIP() << "no immutable files on this file system";
  const fs::space_info space = fs::space(output + "/a");
  test::WriteFile(output + "/a/filler", std::string(static_cast<size_t>(space.available - 8 * 1024), 'f'));
  const std::map<std::string, test::Entry> before = test::EntriesOf(output);
  try {
    Publish(output, {{"info.meta", "new index"}, {"a/one.deb", "new one"}, {"a/filler", before.at("a/filler").bytes}});
    ADD_FAILURE() << "published";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("The disk holding the folder '" + output + "/a' is full", 0), 0u) << text;
    EXPECT_NE(text.find("Unable to keep the replaced file '" + output + "/a/one.deb' Error:No space left on device"),
              std::string::npos)
        << text;
  }
  EXPECT_EQ(test::DifferentEntries(before, test::EntriesOf(output)), "");
}

// The links an administrator makes. A link to a folder outside the output,
// where the tree has a folder, is published through like a disk mounted
// there: the link stays, the files land behind it, what the tree lacks goes
// from behind it. A link at a name the tree lacks goes (not what it points
// to), whatever it points to: a disk's root is no mount of the output. A
// link where the tree has a file, and a link into the output itself, give
// way like any other entry.
TEST(InsidePublish, AFolderLinkOutOfTheOutputIsPublishedThroughAndOtherLinksGiveWay) {
  test::TempDir dir;
  const std::string output = dir / "out";
  WriteTree(output, {{"info.meta", "old index"}, {"inner/old.deb", "inside"}});
  WriteTree(dir / "big", {{"one.deb", "old one"}, {"gone.deb", "old, gone"}});
  WriteTree(dir / "other", {{"keep.txt", "not the output's"}});
  fs::create_symlink(dir / "big", output + "/a");
  fs::create_symlink(dir / "other", output + "/b");
  fs::create_symlink(dir / "other", output + "/c");
  fs::create_symlink("inner", output + "/d");
  fs::create_symlink("/", output + "/r");
  const Tree fresh = {{"info.meta", "new index"}, {"a/one.deb", "new one"}, {"a/sub/two.deb", "new two"},
                      {"c", "a file"},            {"d/f.deb", "in d"}};
  for (const char* run : {"changed", "unchanged"}) {
    SCOPED_TRACE(run);
    CapturedLog log;
    Publish(output, fresh, log.logger());
    EXPECT_TRUE(fs::is_symlink(output + "/a"));
    EXPECT_EQ(TreeOf(dir / "big"), (Tree{{"one.deb", "new one"}, {"sub/two.deb", "new two"}}));
    EXPECT_EQ(TreeOf(dir / "other"), (Tree{{"keep.txt", "not the output's"}}));
    EXPECT_FALSE(fs::is_symlink(output + "/c"));
    EXPECT_FALSE(fs::is_symlink(output + "/d"));
    EXPECT_EQ(NamesIn(output), (std::vector<std::string>{"a", "c", "d", "info.meta"}));
    Tree expected = fresh;
    expected.erase("a/one.deb");
    expected.erase("a/sub/two.deb");
    EXPECT_EQ(TreeOf(output), expected);
    EXPECT_EQ(log.Text().find("Keeping '"), std::string::npos) << log.Text();
  }
}

// A link inside a folder link's target that leads to a folder the tree has
// there under its own name (an administrator's second name for it): it gives
// way and a folder takes its name, so each folder gets the tree's content
// once. The outer link, and everything outside the output and its target,
// stay as they were.
TEST(InsidePublish, ALinkBackInsideALinkTargetGivesWayAndTheWholeTreeIsServed) {
  test::TempDir dir;
  const std::string output = dir / "out";
  WriteTree(output, {{"info.meta", "old index"}});
  WriteTree(dir / "big/com", {{"vorn/business/x.deb", "old x"}});
  fs::create_symlink("business", dir / "big/com/vorn/legacy");
  fs::create_symlink(dir / "big/com", output + "/com");
  WriteTree(dir / "elsewhere", {{"keep.txt", "not the output's"}});
  const Tree fresh = {{"info.meta", "new index"},
                      {"com/vorn/business/x.deb", "new x"},
                      {"com/vorn/legacy/y.deb", "new y"}};
  for (const char* run : {"changed", "unchanged"}) {
    SCOPED_TRACE(run);
    Publish(output, fresh);
    EXPECT_TRUE(fs::is_symlink(output + "/com"));
    EXPECT_FALSE(fs::is_symlink(dir / "big/com/vorn/legacy"));
    EXPECT_EQ(TreeOf(dir / "big/com"), (Tree{{"vorn/business/x.deb", "new x"}, {"vorn/legacy/y.deb", "new y"}}));
    EXPECT_EQ(TreeOf(output), (Tree{{"info.meta", "new index"}}));
    EXPECT_EQ(TreeOf(dir / "elsewhere"), (Tree{{"keep.txt", "not the output's"}}));
    EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"big", "elsewhere", "out"}));
    EXPECT_EQ(NamesIn(dir / "big/com/vorn"), (std::vector<std::string>{"business", "legacy"}));
  }
}

// Two folder links of the output to one folder: the publish is refused
// before anything changes, naming both links and the folder.
TEST(InsidePublish, TwoLinksIntoOneFolderRefuseThePublishAndChangeNothing) {
  test::TempDir dir;
  const std::string output = dir / "out";
  WriteTree(output, {{"info.meta", "old index"}, {"business/notes.txt", "n"}});
  WriteTree(dir / "shared", {{"a.deb", "old a"}, {"b.deb", "old b"}});
  fs::create_symlink(dir / "shared", output + "/business/endpoint");
  fs::create_symlink(dir / "shared", output + "/business/server");
  const std::vector<std::string> names = NamesIn(output + "/business");
  try {
    Publish(output, {{"info.meta", "new index"},
                     {"business/notes.txt", "n"},
                     {"business/endpoint/a.deb", "new a"},
                     {"business/server/b.deb", "new b"}});
    ADD_FAILURE() << "published";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Refused output directory '" + output + "': its folder links '" + output +
                  "/business/endpoint' and '" + output + "/business/server' lead to one folder, '" + (dir / "shared") +
                  "': a publish would place the repository there under two names, each removing what the other "
                  "placed");
  }
  EXPECT_EQ(TreeOf(output), (Tree{{"info.meta", "old index"}, {"business/notes.txt", "n"}}));
  EXPECT_EQ(NamesIn(output + "/business"), names);
  EXPECT_TRUE(fs::is_symlink(output + "/business/endpoint") && fs::is_symlink(output + "/business/server"));
  EXPECT_EQ(TreeOf(dir / "shared"), (Tree{{"a.deb", "old a"}, {"b.deb", "old b"}}));
}

// A document whose rename failed was never replaced: the output holds it as
// it was. When its second name cannot go (its folder took no change any
// more), that is no entry that could not be put back: the publish fails
// with its own cause, the output as it was.
TEST(InsidePublish, ADocumentThatWasNeverReplacedIsNotNamedAsNotPutBack) {
  test::TempDir dir;
  if (!ImmutableFoldersHere(dir / "probe")) GTEST_SKIP() << "no immutable folders on this file system";
  const std::string output = dir / "out";
  WriteTree(output, {{"info.meta", "old index"}, {"a/same.deb", "unchanged"}});
  const std::map<std::string, test::Entry> before = test::EntriesOf(output);
  CapturedLog log;
  std::optional<test::ScopedImmutable> frozen;
  try {
    CRepositoryPublisher publisher(output, log.logger());
    publisher.SetOperations({[&](const char* from, const char* to) {
      if (fs::path(to) == fs::path(output) / "info.meta") {
        // The staging folder's kept names take no change from here on.
        frozen.emplace(fs::path(from).parent_path().parent_path() / "kept");
        errno = EIO;
        return -1;
      }
      return 0;
    }});
    Stage(publisher, {{"info.meta", "new index"}, {"a/same.deb", "unchanged"}});
    publisher.Publish();
    ADD_FAILURE() << "published";
  } catch (const Skerry::OutputNotRestoredError& e) {
    ADD_FAILURE() << e.what();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to rename the new file into '" + output + "/info.meta' Error:" +
                                         std::strerror(EIO));
  }
  ASSERT_TRUE(frozen.has_value());
  EXPECT_EQ(log.Text().find("Unable to put back"), std::string::npos) << log.Text();
  frozen.reset();
  std::map<std::string, test::Entry> after = test::EntriesOf(output);
  std::erase_if(after, [](const auto& entry) { return entry.first.rfind(Skerry::kStagingInfix, 0) == 0; });
  EXPECT_EQ(test::DifferentEntries(before, after), "");
}

// A file the output holds already, as the very file or as the same bytes, is
// not staged: it is part of the new tree where it is, same inode, and only
// takes the published mode. Reached through a link a publish would replace
// it is not in place; nor is anything for a new output; a later note with
// other bytes takes an earlier one back.
TEST(InsidePublish, AFileTheOutputHoldsIsNotStagedAndOnlyTakesThePublishedMode) {
  test::TempDir dir;
  const std::string output = dir / "out";
  WriteTree(output, {{"info.meta", "old index"}, {"a/one.deb", "one"}, {"a/two.deb", "two"}, {"b/gone.deb", "b"}});
  fs::permissions(output + "/a/one.deb", fs::perms(0600));
  WriteTree(dir / "work", {{"one.deb", "one"}, {"other.deb", "other"}});
  fs::create_hard_link(output + "/a/two.deb", dir / "work/two.deb");
  const std::map<std::string, test::Entry> before = test::EntriesOf(output);
  fs::create_symlink("a", output + "/l");

  std::vector<std::string> renamed;
  {
    CRepositoryPublisher publisher(output, nullptr);
    publisher.SetOperations({[&](const char*, const char* to) {
      renamed.push_back(fs::path(to).lexically_relative(output).string());
      return 0;
    }});
    WriteTree(publisher.BeginStaging(), {{"info.meta", "new index"}});
    publisher.NoteDocument("info.meta");
    std::string where;
    EXPECT_EQ(publisher.NoteInPlace(dir / "work/one.deb", "a/one.deb", &where), InPlace::kSameBytes);
    EXPECT_EQ(where, output + "/a/one.deb");
    EXPECT_EQ(publisher.NoteInPlace(dir / "work/two.deb", "a/two.deb", &where), InPlace::kSameFile);
    EXPECT_EQ(publisher.NoteInPlace(dir / "work/one.deb", "l/one.deb", &where), InPlace::kNo);
    EXPECT_EQ(publisher.NoteInPlace(dir / "work/other.deb", "a/new.deb", &where), InPlace::kNo);
    EXPECT_EQ(publisher.NoteInPlace(dir / "work/one.deb", "b/gone.deb", &where), InPlace::kNo);
    // Noted in place, then staged with other bytes after all: not in place.
    EXPECT_EQ(publisher.NoteInPlace(dir / "work/one.deb", "a/one.deb", &where), InPlace::kSameBytes);
    EXPECT_EQ(publisher.NoteInPlace(dir / "work/other.deb", "a/one.deb", &where), InPlace::kNo);
    EXPECT_EQ(publisher.NoteInPlace(dir / "work/one.deb", "a/one.deb", &where), InPlace::kSameBytes);
    publisher.Publish();
  }
  EXPECT_EQ(renamed, std::vector<std::string>{"info.meta"});
  const std::map<std::string, test::Entry> after = test::EntriesOf(output);
  EXPECT_EQ(after.at("a/one.deb"), before.at("a/one.deb"));
  EXPECT_EQ(after.at("a/two.deb"), before.at("a/two.deb"));
  EXPECT_EQ(fs::status(output + "/a/one.deb").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(NamesIn(output), (std::vector<std::string>{"a", "info.meta"}));

  CRepositoryPublisher fresh(dir / "new", nullptr);
  fresh.BeginStaging();
  EXPECT_EQ(fresh.NoteInPlace(dir / "work/one.deb", "a/one.deb", nullptr), InPlace::kNo);
}

// A file found in place through a folder that became, before the publish,
// a link it does not go through (here one into the output) is no longer
// reached that way: it is staged after all, so the new tree still holds it
// once the link gave way and what it led to went as obsolete.
TEST(InsidePublish, AFileInPlaceThatThePublishNoLongerReachesIsStagedAfterAll) {
  test::TempDir dir;
  const std::string output = dir / "out";
  WriteTree(output, {{"info.meta", "old index"}, {"a/one.deb", "one"}});
  WriteTree(dir / "work", {{"one.deb", "one"}});
  {
    CRepositoryPublisher publisher(output, nullptr);
    WriteTree(publisher.BeginStaging(), {{"info.meta", "new index"}});
    publisher.NoteDocument("info.meta");
    ASSERT_EQ(publisher.NoteInPlace(dir / "work/one.deb", "a/one.deb", nullptr), InPlace::kSameBytes);
    fs::rename(output + "/a", output + "/moved");
    fs::create_symlink("moved", output + "/a");
    publisher.Publish();
  }
  EXPECT_FALSE(fs::is_symlink(output + "/a"));
  EXPECT_EQ(TreeOf(output), (Tree{{"info.meta", "new index"}, {"a/one.deb", "one"}}));
  EXPECT_EQ(NamesIn(output), (std::vector<std::string>{"a", "info.meta"}));
}

// Removing what the new tree lacks goes on past an entry that cannot go, in
// every folder and whatever order the disk lists them in: each entry that
// stays is named (the deepest one, not its folder), the rest goes, and the
// new tree stands. On the test folder's disk and on a tmpfs.
TEST(InsidePublish, AnObsoleteEntryThatCannotGoIsNamedAndEverythingElseGoes) {
  for (const bool tmpfs : {false, true}) {
    SCOPED_TRACE(tmpfs ? "on a tmpfs" : "on the test folder's disk");
    test::TempDir dir;
    const std::string output = dir / "out";
    std::optional<test::ScopedTmpfs> disk;
    if (tmpfs) {
      disk.emplace(output, "1m");
      if (!disk->mounted()) GTEST_SKIP() << "this test may not mount a file system";
    }
    Tree old = {{"info.meta", "old index"}, {"a/stuck.deb", "cannot go"}, {"a/gone.deb", "goes"},
                {"b/gone.deb", "goes"},     {"z/gone.deb", "goes"}};
    for (int i = 0; i < 20; ++i) old["old/f" + std::to_string(100 + i)] = "obsolete";
    WriteTree(output, old);
    const test::ScopedImmutable stuck(output + "/a/stuck.deb");
    const test::ScopedImmutable middle(output + "/old/f110");
    if (!stuck.set() || !middle.set()) GTEST_SKIP() << "no immutable files on this file system";
    const Tree fresh = {{"info.meta", "new index"}, {"c/new.deb", "new"}};
    try {
      Publish(output, fresh);
      ADD_FAILURE() << "no failure";
    } catch (const Skerry::PublishEntriesError& e) {
      std::vector<std::string> lines = e.Lines();
      std::sort(lines.begin(), lines.end());
      EXPECT_EQ(lines, (std::vector<std::string>{
                           "Unable to remove the obsolete entry '" + output + "/a/stuck.deb' Error:Operation not permitted",
                           "Unable to remove the obsolete entry '" + output + "/old/f110' Error:Operation not permitted"}));
    }
    Tree expected = fresh;
    expected["a/stuck.deb"] = "cannot go";
    expected["old/f110"] = "obsolete";
    EXPECT_EQ(TreeOf(output), expected);
  }
}

// Every folder whose entries a publish changed is synced before the first
// document goes in, the documents' folders after the last one, and the
// folders of removed entries after the removals; a new output's folders
// before the tree takes its name, and the folder that holds it after.
TEST(InsidePublish, FoldersAreSyncedBeforeTheDocumentsGoInAndAfter) {
  test::TempDir dir;
  const std::string output = dir / "out";
  std::vector<std::string> events;
  const auto name = [&](const char* path) { return fs::path(path).lexically_relative(dir.path()).string(); };
  const CRepositoryPublisher::Operations recording = {
      [&](const char*, const char* to) {
        events.push_back("rename " + name(to));
        return 0;
      },
      [&](const char* folder) {
        events.push_back("sync " + name(folder));
        return 0;
      }};
  {
    CRepositoryPublisher publisher(output, nullptr);
    publisher.SetOperations(recording);
    Stage(publisher, {{"info.meta", "index"}, {"a/one.deb", "one"}});
    publisher.Publish();
  }
  const auto at = [&](const std::string& event) {
    return std::find(events.begin(), events.end(), event) - events.begin();
  };
  std::string tree;
  for (const std::string& event : events)
    if (event.rfind("rename ", 0) == 0) tree = event;
  EXPECT_EQ(tree, "rename out");
  // Every folder of the new tree is durable before the tree takes its name.
  for (const std::string folder : {"/tree", "/tree/a"}) {
    const auto synced = std::find_if(events.begin(), events.end(), [&](const std::string& event) {
      return event.rfind("sync ", 0) == 0 && event.size() >= folder.size() &&
             event.compare(event.size() - folder.size(), folder.size(), folder) == 0;
    });
    EXPECT_LT(synced - events.begin(), at("rename out")) << folder << ::testing::PrintToString(events);
  }
  EXPECT_EQ(events.back(), "sync .") << ::testing::PrintToString(events);

  events.clear();
  WriteTree(output, {{"gone/gone.deb", "old"}});
  {
    CRepositoryPublisher publisher(output, nullptr);
    publisher.SetOperations(recording);
    Stage(publisher, {{"info.meta", "new index"}, {"m/metadata", "new"}, {"a/one.deb", "new one"},
                      {"c/new.deb", "new"}});
    publisher.Publish();
  }
  const auto firstDocument = std::min(at("rename out/info.meta"), at("rename out/m/metadata"));
  const auto lastDocument = std::max(at("rename out/info.meta"), at("rename out/m/metadata"));
  ASSERT_LT(lastDocument, static_cast<long>(events.size()));
  for (const char* folder : {"out/a", "out/c", "out"}) {
    EXPECT_LT(at(std::string("sync ") + folder), firstDocument) << folder << ::testing::PrintToString(events);
  }
  const std::vector<std::string> afterDocuments(events.begin() + lastDocument + 1, events.end());
  for (const char* folder : {"out", "out/m"}) {
    EXPECT_NE(std::find(afterDocuments.begin(), afterDocuments.end(), std::string("sync ") + folder),
              afterDocuments.end())
        << folder << ::testing::PrintToString(events);
  }
  EXPECT_EQ(events.back(), "sync out") << ::testing::PrintToString(events);
  EXPECT_FALSE(fs::exists(output + "/gone"));
}

// The folders of a new output that a run makes are open to all whatever the
// umask, its missing parents included.
TEST(InsidePublish, ANewOutputsMissingParentsAreOpenToAllWhateverTheUmask) {
  test::TempDir dir;
  const std::string output = dir / "p/q/out";
  const mode_t before = ::umask(077);
  try {
    Publish(output, {{"info.meta", "index"}, {"a/one.deb", "one"}});
  } catch (...) {
    ::umask(before);
    throw;
  }
  ::umask(before);
  for (const std::string& folder : {dir / "p", dir / "p/q", output, output + "/a"}) {
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms(0755)) << folder;
  }
}

}  // namespace
