// A run that is to publish first puts back what an interrupted publish changed, by the record it left: kills at every step of a publish and of a put-back, a put-back that fails, a record that cannot be written, folders that cannot be judged.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "skerry/repository/publish/place/inside_publish.h"
#include "skerry/repository/publish/files/publish_files.h"
#include "skerry/repository/publish/record/publish_record.h"
#include "skerry/repository/publish/place/repository_publisher.h"
#include "skerry/repository/publish/files/run_lock.h"
#include "tests/support/fixtures/bind_mount.h"
#include "tests/support/fixtures/captured_log.h"
#include "tests/support/fixtures/earlier_build_publish.h"
#include "tests/support/fixtures/immutable_file.h"
#include "tests/support/fixtures/loop_disk.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test::CapturedLog;
using Skerry::CRepositoryPublisher;
using Skerry::PublishRecord;
using Tree = test::FileTree;
using test::TreeOf;
using test::WriteTree;

// A tree whose packages and documents change under the same names, that
// adds and drops files, and where a file and a folder swap kinds.
const Tree kOld = {{"info.meta", "old index"},       {"m/metadata", "old metadata"},
                   {"a/one.deb", "old one"},         {"a/same.deb", "unchanged"},
                   {"x", "a file"},                  {"y/inner.deb", "in a folder"},
                   {"gone/gone.deb", "only in the old tree"}};
const Tree kNew = {{"info.meta", "new index"},       {"m/metadata", "new metadata"},
                   {"a/added.deb", "new file"},      {"a/one.deb", "new one"},
                   {"a/same.deb", "unchanged"},      {"c/four.deb", "in a new folder"},
                   {"x/inner.deb", "now a folder"},  {"y", "now a file"}};

bool IsRunEntry(const std::string& name) {
  return name == Skerry::kLockFileName || name.rfind(Skerry::kStagingInfix, 0) == 0;
}

// The output's entries without a run's own (its lock and staging folders).
std::map<std::string, test::Entry> OutputEntries(const std::string& output) {
  std::map<std::string, test::Entry> entries = test::EntriesOf(output);
  std::erase_if(entries, [](const auto& entry) { return IsRunEntry(fs::path(entry.first).begin()->string()); });
  return entries;
}

Tree OutputTree(const std::string& output) {
  Tree tree = TreeOf(output);
  std::erase_if(tree, [](const auto& entry) { return IsRunEntry(fs::path(entry.first).begin()->string()); });
  return tree;
}

std::vector<std::string> StagingFoldersIn(const std::string& output) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(output))
    if (entry.path().filename().string().rfind(Skerry::kStagingInfix, 0) == 0) found.push_back(entry.path());
  return found;
}

void Stage(CRepositoryPublisher& publisher, const Tree& tree, bool putBackFirst = true) {
  WriteTree(publisher.BeginStaging(putBackFirst), tree);
  // In the order they are fetched: the index names the metadata.
  publisher.NoteDocument("info.meta");
  if (tree.count("m/metadata") != 0) publisher.NoteDocument("m/metadata");
}

// Runs `run` in a child process that is stopped as by "kill -9" (no clean-up
// of its own) at its `stop`-th rename or folder sync, counted together.
// Returns true when it was stopped there, false when it ran to its end.
bool StoppedAt(int stop, const std::function<void(CRepositoryPublisher::Operations)>& run) {
  const pid_t child = ::fork();
  if (child == 0) {
    int seen = 0;
    const auto step = [&] {
      if (++seen == stop) ::_exit(0);
    };
    CRepositoryPublisher::Operations operations{[&](const char*, const char*) {
                                                  step();
                                                  return 0;
                                                },
                                                [&](const char* folder) {
                                                  step();
                                                  return Skerry::SyncFolder(folder);
                                                }};
    try {
      run(std::move(operations));
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "the stopped run failed on its own";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A publish of `tree` into `output`, stopped at its `stop`-th step.
bool PublishStoppedAt(const std::string& output, const Tree& tree, int stop) {
  return StoppedAt(stop, [&](CRepositoryPublisher::Operations operations) {
    CRepositoryPublisher publisher(output, nullptr);
    publisher.SetOperations(std::move(operations));
    Stage(publisher, tree);
    publisher.Publish();
  });
}

// A publish of `tree` into `output` stopped as it is about to rename the
// file `name` into place.
bool PublishStoppedAtTheRenameOf(const std::string& output, const Tree& tree, const std::string& name) {
  return StoppedAt(0, [&](CRepositoryPublisher::Operations) {
    CRepositoryPublisher publisher(output, nullptr);
    publisher.SetOperations({[&](const char*, const char* to) {
      if (std::string(to) == output + "/" + name) ::_exit(0);
      return 0;
    }});
    Stage(publisher, tree);
    publisher.Publish();
  });
}

// Stopped at the rename of its last document, "info.meta": every other
// change is made by then.
bool PublishStoppedAtTheLastDocument(const std::string& output, const Tree& tree) {
  return PublishStoppedAtTheRenameOf(output, tree, "info.meta");
}

// True when the output holds every file of `tree` with its bytes.
bool HoldsWhole(const std::string& output, const Tree& tree) {
  const Tree now = OutputTree(output);
  for (const auto& [name, bytes] : tree) {
    const auto found = now.find(name);
    if (found == now.end() || found->second != bytes) return false;
  }
  return true;
}

// A publish stopped at any of its steps (each rename and each folder sync,
// the record's included): the next run that is to publish finds the output,
// before it asks anything, either exactly as it was (every change taken
// back, the very files in place again) or holding the whole new tree (it
// stood), never a mix; the stopped run's folder is gone, and a publish then
// gives the new tree exactly. Stops before the first change leave nothing
// to put back.
TEST(PutBack, APublishStoppedAtAnyStepIsPutBackOrStandsWholeBeforeTheNextRunGoesOn) {
  std::set<std::string> outcomes;
  int stop = 1;
  for (;; ++stop) {
    SCOPED_TRACE(stop);
    test::TempDir dir;
    const std::string output = dir / "out";
    WriteTree(output, kOld);
    const std::map<std::string, test::Entry> before = OutputEntries(output);
    if (!PublishStoppedAt(output, kNew, stop)) break;
    CapturedLog log;
    {
      CRepositoryPublisher next(output, log.logger());
      next.BeginStaging();
      const bool asItWas = test::DifferentEntries(before, OutputEntries(output)).empty();
      const bool stands = HoldsWhole(output, kNew);
      EXPECT_TRUE(asItWas || stands) << test::DifferentEntries(before, OutputEntries(output)) << log.Text();
      outcomes.insert(asItWas ? "put back" : "stands");
      EXPECT_EQ(StagingFoldersIn(output).size(), 1u) << log.Text();  // its own
    }
    CRepositoryPublisher publisher(output, nullptr);
    Stage(publisher, kNew);
    publisher.Publish();
    EXPECT_EQ(OutputTree(output), kNew);
    EXPECT_EQ(StagingFoldersIn(output), std::vector<std::string>{});
  }
  EXPECT_GT(stop, 10);
  EXPECT_EQ(outcomes, (std::set<std::string>{"put back", "stands"}));
}

// A put-back stopped at any of its steps (each rename of a kept entry back,
// the sync of its mark) is done again by the next run, which then finds the
// output exactly as it was before the interrupted publish.
TEST(PutBack, APutBackStoppedAtAnyStepIsDoneAgainByTheNextRun) {
  int stop = 1;
  for (;; ++stop) {
    SCOPED_TRACE(stop);
    test::TempDir dir;
    const std::string output = dir / "out";
    WriteTree(output, kOld);
    const std::map<std::string, test::Entry> before = OutputEntries(output);
    ASSERT_TRUE(PublishStoppedAtTheLastDocument(output, kNew));
    ASSERT_NE(test::DifferentEntries(before, OutputEntries(output)), "");
    const bool putBackStopped = StoppedAt(stop, [&](CRepositoryPublisher::Operations operations) {
      CRepositoryPublisher next(output, nullptr);
      next.SetOperations(std::move(operations));
      next.BeginStaging();
    });
    if (!putBackStopped) break;
    CapturedLog log;
    {
      CRepositoryPublisher next(output, log.logger());
      next.BeginStaging();
    }
    EXPECT_EQ(test::DifferentEntries(before, OutputEntries(output)), "") << log.Text();
    EXPECT_EQ(StagingFoldersIn(output), std::vector<std::string>{});
  }
  EXPECT_GT(stop, 3);
}

// Whether this file system keeps the immutable flag on folders.
bool ImmutableFoldersHere(const std::string& folder) {
  fs::create_directories(folder);
  const test::ScopedImmutable probe(folder);
  return probe.set();
}

// A put-back that cannot be done (the folder of a replaced package became
// immutable after the publish was stopped) stops the run before anything
// else: each entry is named with where its bytes are kept, nothing is
// removed, a run that does not publish leaves it too, and once the cause is
// gone the next run puts back and publishes.
TEST(PutBack, APutBackThatFailsStopsTheRunNamesWhereTheBytesAreAndRemovesNothing) {
  test::TempDir dir;
  if (!ImmutableFoldersHere(dir / "probe")) GTEST_SKIP() << "no immutable folders on this file system";
  const std::string output = dir / "out";
  WriteTree(output, kOld);
  const std::map<std::string, test::Entry> before = OutputEntries(output);
  ASSERT_TRUE(PublishStoppedAtTheLastDocument(output, kNew));
  const std::vector<std::string> stopped = StagingFoldersIn(output);
  ASSERT_EQ(stopped.size(), 1u);
  const std::map<std::string, test::Entry> left = test::EntriesOf(stopped.front());
  CapturedLog log;
  {
    const test::ScopedImmutable frozen(output + "/a");
    ASSERT_TRUE(frozen.set());
    for (int run = 0; run < 2; ++run) {
      CRepositoryPublisher next(output, log.logger());
      try {
        next.BeginStaging();
        ADD_FAILURE() << "went on";
      } catch (const Skerry::OutputNotRestoredError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Unable to put back what an interrupted publish replaced in the output directory '" + output +
                      "': nothing was removed; once the entries named above can be changed again (an immutable "
                      "attribute taken off, the disk writable again), the next run puts them back");
      }
      EXPECT_TRUE(log.Has("[error] Unable to put back '" + output + "/a/one.deb' Error:Operation not permitted: what "
                          "it held before is kept at '" + stopped.front() + "/kept/1'"))
          << log.Text();
      EXPECT_TRUE(log.Has("[error] Unable to put back '" + output + "/a/added.deb' Error:Operation not permitted"))
          << log.Text();
      EXPECT_EQ(test::ReadFile(stopped.front() + "/kept/1"), "old one");
      EXPECT_EQ(StagingFoldersIn(output), stopped);
    }
    // A run that is not to publish (a dry run) leaves it as it is.
    CRepositoryPublisher dryRun(output, log.logger());
    dryRun.BeginStaging(false);
    EXPECT_TRUE(log.Has("[warning] The output directory '" + output + "' serves a mix of two trees: an earlier run "
                        "was stopped while it published, and the next run that publishes puts back what it changed "
                        "first. Keeping its staging folder until then: " + stopped.front()))
        << log.Text();
  }
  EXPECT_EQ(test::ReadFile(stopped.front() + "/kept/1"), "old one");
  {
    CRepositoryPublisher next(output, log.logger());
    next.BeginStaging();
    EXPECT_EQ(test::DifferentEntries(before, OutputEntries(output)), "");
    EXPECT_TRUE(log.Has("[info] Removing the staging folder of an earlier run, whose changes were put back: " +
                        stopped.front()))
        << log.Text();
  }
  CRepositoryPublisher publisher(output, nullptr);
  Stage(publisher, kNew);
  publisher.Publish();
  EXPECT_EQ(OutputTree(output), kNew);
}

// A publish killed at its first document, then the output's disk mounted
// again under another device number (as after a power cut and a reboot):
// the put-back still knows every file it found and placed, so a run that
// cannot publish leaves the old tree whole, and the next run publishes
// whole and leaves no staging folder.
TEST(PutBack, APutBackKnowsItsFilesAfterTheDiskCameBackUnderAnotherDeviceNumber) {
  test::TempDir dir;
  const std::string output = dir / "out";
  test::LoopDisk disk(dir / "out.img", output);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  WriteTree(output, kOld);
  const Tree before = OutputTree(output);
  // Its first document is "m/metadata" (noted after the index).
  ASSERT_TRUE(PublishStoppedAtTheRenameOf(output, kNew, "m/metadata"));
  ASSERT_NE(OutputTree(output), before);
  ASSERT_TRUE(disk.Remount()) << disk.why();
  ASSERT_NE(disk.deviceNumber(), disk.deviceNumberBefore());
  CapturedLog log;
  {
    CRepositoryPublisher next(output, log.logger());
    next.BeginStaging();
    EXPECT_FALSE(next.PutBackLeftChanges()) << log.Text();
  }
  EXPECT_EQ(OutputTree(output), before) << log.Text();
  EXPECT_EQ(log.Text().find("Unable to put back"), std::string::npos) << log.Text();
  {
    CRepositoryPublisher publisher(output, nullptr);
    Stage(publisher, kNew);
    publisher.Publish();
  }
  EXPECT_EQ(OutputTree(output), kNew);
  EXPECT_EQ(StagingFoldersIn(output), std::vector<std::string>{});
}

// The output of the tests below: `com` is a folder link to a copy outside
// the output (a part of the tree on another disk), and an older copy of
// that folder lies beside it, as an administrator keeps one to turn to.
const Tree kOldTop = {{"info.meta", "old index"}, {"m/metadata", "old metadata"}};
const Tree kOldCom = {{"one.deb", "old one"}, {"same.deb", "unchanged"}, {"gone.deb", "only in the old tree"}};
const Tree kOlderCom = {{"one.deb", "an older copy's"}, {"same.deb", "unchanged"}, {"older.deb", "older only"}};
const Tree kNewCom = {{"one.deb", "new one"}, {"same.deb", "unchanged"}, {"added.deb", "new file"}};

Tree WithCom(const Tree& top, const Tree& com) {
  Tree tree = top;
  for (const auto& [name, bytes] : com) tree["com/" + name] = bytes;
  return tree;
}
const Tree kNewWithCom = WithCom({{"info.meta", "new index"}, {"m/metadata", "new metadata"}}, kNewCom);

struct LinkedOutput {
  std::string output;
  std::string a;  // where com leads
  std::string b;  // the older copy
};

LinkedOutput MakeLinkedOutput(const test::TempDir& dir) {
  LinkedOutput linked{dir / "out", dir / "a-copy", dir / "b-copy"};
  WriteTree(linked.output, kOldTop);
  WriteTree(linked.a, kOldCom);
  WriteTree(linked.b, kOlderCom);
  fs::create_directory_symlink(linked.a, linked.output + "/com");
  return linked;
}

void TurnComTo(const std::string& output, const std::string& copy) {
  fs::remove(output + "/com");
  fs::create_directory_symlink(copy, output + "/com");
}

// The output's own entries, the copies its link may lead to, each with its
// inodes: what "changes no file" is judged by.
std::map<std::string, test::Entry> EntriesOfAll(const LinkedOutput& linked) {
  std::map<std::string, test::Entry> all;
  // The output's own entries: its folder link is judged by where it leads.
  for (const auto& item : fs::directory_iterator(linked.output)) {
    const std::string leaf = item.path().filename();
    if (IsRunEntry(leaf) || item.is_symlink()) continue;
    if (!item.is_directory()) {
      struct stat info {};
      ::lstat(item.path().c_str(), &info);
      all["out/" + leaf] = {false, test::ReadFile(item.path()), info.st_ino};
      continue;
    }
    for (const auto& [name, entry] : test::EntriesOf(item.path())) all["out/" + leaf + "/" + name] = entry;
  }
  for (const auto& [name, entry] : test::EntriesOf(linked.a)) all["a/" + name] = entry;
  for (const auto& [name, entry] : test::EntriesOf(linked.b)) all["b/" + name] = entry;
  return all;
}

// A publish relinked or unmounted under it at any step of its placing
// never reports success, nor leaves a step in another copy: every step went
// into the folder it judged, the output's names no longer serve what went
// in, so the publish is taken back there. Both copies hold what they held,
// the output serves the older copy whole, and the next run publishes there.
// The steps of a placing at which a test turns the output to another copy.
struct PlacingStep {
  const char* when;
  const char* renamedTo;  // the cue: the rename of this file is about to be made
  bool atTheNextSync;     // or the first folder sync after that rename
};
const PlacingStep kPlacingSteps[] = {
    {"after a replaced file is kept and before its rename", "com/one.deb", false},
    {"after the last replaced file", "m/metadata", false},
    {"after the last document", "info.meta", true},
};

// Operations that call `turn` once, at `step` of the placing.
CRepositoryPublisher::Operations TurningAt(const PlacingStep& step, const std::string& output,
                                           const std::function<void()>& turn) {
  auto renamed = std::make_shared<bool>(false);
  auto turned = std::make_shared<bool>(false);
  const auto once = [turn, turned] {
    if (*turned) return;
    *turned = true;
    turn();
  };
  return {[=](const char*, const char* to) {
            if (fs::path(to) == fs::path(output) / step.renamedTo) {
              if (step.atTheNextSync)
                *renamed = true;
              else
                once();
            }
            return 0;
          },
          [=](const char*) {
            if (*renamed) once();
            return 0;
          }};
}

TEST(PutBack, AFolderRelinkedWhileThePublishPlacesTakesItBackWhereItWasPlaced) {
  for (const PlacingStep& c : kPlacingSteps) {
    SCOPED_TRACE(c.when);
    test::TempDir dir;
    const LinkedOutput linked = MakeLinkedOutput(dir);
    const std::map<std::string, test::Entry> before = EntriesOfAll(linked);
    CapturedLog log;
    bool relinked = false;
    {
      CRepositoryPublisher publisher(linked.output, log.logger());
      publisher.SetOperations(TurningAt(c, linked.output, [&] {
        TurnComTo(linked.output, linked.b);
        relinked = true;
      }));
      Stage(publisher, kNewWithCom);
      try {
        publisher.Publish();
        ADD_FAILURE() << "published";
      } catch (const Skerry::PublishEntriesError& e) {
        EXPECT_EQ(e.WhatFailed(), Skerry::PublishEntriesError::Kind::kNotServed);
        EXPECT_NE(std::string(e.what()).find("The output directory does not serve the file this run published at '" +
                                             linked.output + "/com/"),
                  std::string::npos)
            << e.what();
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
    ASSERT_TRUE(relinked);
    // Both copies as they were, byte for byte and inode for inode; the
    // output's names lead to the older copy, whole.
    EXPECT_EQ(test::DifferentEntries(before, EntriesOfAll(linked)), "") << log.Text();
    EXPECT_EQ(fs::read_symlink(linked.output + "/com"), linked.b);
    EXPECT_EQ(StagingFoldersIn(linked.output), std::vector<std::string>{});
    {
      CRepositoryPublisher next(linked.output, log.logger());
      Stage(next, kNewWithCom);
      next.Publish();
    }
    EXPECT_EQ(TreeOf(linked.b), kNewCom);
    EXPECT_EQ(TreeOf(linked.a), kOldCom);
    EXPECT_EQ(StagingFoldersIn(linked.output), std::vector<std::string>{});
  }
}

// The same with the disk mounted at out/com unmounted (lazily, as a disk
// that goes away) at each step: the steps went on into the disk the
// publish judged and are taken back there, so the output shows the older
// copy below the mount point untouched, and the disk, once mounted again,
// holds every byte it held; a run then publishes whole.
TEST(PutBack, ADiskUnmountedWhileThePublishPlacesIsTakenBackOnThatDisk) {
  for (const PlacingStep& c : kPlacingSteps) {
    SCOPED_TRACE(c.when);
    test::TempDir dir;
    const std::string output = dir / "out";
    WriteTree(output, kOldTop);
    WriteTree(output + "/com", kOlderCom);  // below the mount point
    test::LoopDisk disk(dir / "com.img", output + "/com");
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    WriteTree(output + "/com", kOldCom);
    const std::map<std::string, test::Entry> older = [&] {
      const test::ScopedBindMount below(output, dir / "below");
      return test::EntriesOf(dir / "below/com");
    }();
    CapturedLog log;
    bool unmounted = false;
    {
      CRepositoryPublisher publisher(output, log.logger());
      publisher.SetOperations(TurningAt(c, output, [&] { unmounted = disk.LazyUnmount(); }));
      Stage(publisher, kNewWithCom);
      EXPECT_THROW(publisher.Publish(), Skerry::PublishEntriesError) << log.Text();
    }
    ASSERT_TRUE(unmounted);
    EXPECT_EQ(test::DifferentEntries(older, test::EntriesOf(output + "/com")), "") << log.Text();
    EXPECT_EQ(OutputTree(output), WithCom(kOldTop, kOlderCom));
    ASSERT_TRUE(disk.Remount()) << disk.why();
    EXPECT_EQ(TreeOf(output + "/com"), kOldCom) << log.Text();
    {
      CRepositoryPublisher next(output, log.logger());
      Stage(next, kNewWithCom);
      next.Publish();
    }
    EXPECT_EQ(OutputTree(output), kNewWithCom);
    EXPECT_EQ(StagingFoldersIn(output), std::vector<std::string>{});
  }
}

// A publish killed while it placed into out/com -> A, then com turned to
// another copy B (one holding the new bytes, as another host left it, or an
// older one): the next run puts back in A, the folder the publish changed,
// never through the link as it leads now. B keeps every file as it was, A
// gets back every byte it held, and a run then publishes into B whole.
TEST(PutBack, APutBackWorksInTheFolderThePublishChangedNotWhereALinkLeadsNow) {
  for (const bool bHoldsTheNewBytes : {true, false}) {
    SCOPED_TRACE(bHoldsTheNewBytes ? "B holds the new bytes" : "B is an older copy");
    test::TempDir dir;
    const LinkedOutput linked = MakeLinkedOutput(dir);
    if (bHoldsTheNewBytes) {
      fs::remove_all(linked.b);
      WriteTree(linked.b, kNewCom);
    }
    const std::map<std::string, test::Entry> a = test::EntriesOf(linked.a);
    ASSERT_TRUE(PublishStoppedAtTheLastDocument(linked.output, kNewWithCom));
    ASSERT_EQ(test::ReadFile(linked.a + "/one.deb"), "new one");
    TurnComTo(linked.output, linked.b);
    const std::map<std::string, test::Entry> b = test::EntriesOf(linked.b);
    CapturedLog log;
    {
      // A run that cannot publish: it puts back, then stops.
      CRepositoryPublisher next(linked.output, log.logger());
      next.BeginStaging();
      EXPECT_FALSE(next.PutBackLeftChanges()) << log.Text();
    }
    EXPECT_EQ(test::DifferentEntries(b, test::EntriesOf(linked.b)), "") << log.Text();
    EXPECT_EQ(test::DifferentEntries(a, test::EntriesOf(linked.a)), "") << log.Text();
    EXPECT_EQ(TreeOf(linked.output + "/m"), (Tree{{"metadata", "old metadata"}}));
    {
      CRepositoryPublisher publisher(linked.output, log.logger());
      Stage(publisher, kNewWithCom);
      publisher.Publish();
    }
    EXPECT_EQ(TreeOf(linked.b), kNewCom);
    EXPECT_EQ(test::ReadFile(linked.output + "/info.meta"), "new index");
    EXPECT_EQ(StagingFoldersIn(linked.output), std::vector<std::string>{});
  }
}

// A put-back moves a kept file back only into the place the publish left:
// where that name shows another file now, that file stays as it is and the
// kept bytes stay in the staging folder, named by this run and every later
// one until the administrator removes the folder. It never blocks the
// output: the run goes on, and a publish makes the served tree whole.
TEST(PutBack, AFileSomeoneElsePutInAReplacedPlaceStaysAndTheKeptBytesAreNamed) {
  test::TempDir dir;
  const std::string output = dir / "out";
  WriteTree(output, kOld);
  ASSERT_TRUE(PublishStoppedAtTheLastDocument(output, kNew));
  test::WriteFile(output + "/a/one.deb.other", "someone else's");
  fs::rename(output + "/a/one.deb.other", output + "/a/one.deb");
  const std::vector<std::string> stopped = StagingFoldersIn(output);
  ASSERT_EQ(stopped.size(), 1u);
  const std::string named = "[warning] What '" + output + "/a/one.deb' held before an interrupted publish could not "
                            "be put back: it is kept at '" + stopped.front() + "/kept/1'";
  CapturedLog log;
  {
    CRepositoryPublisher next(output, log.logger());
    next.BeginStaging();
    EXPECT_TRUE(next.PutBackLeftChanges());
  }
  EXPECT_TRUE(log.Has("[warning] Unable to put back '" + output + "/a/one.deb' Error:File exists: what it held "
                      "before is kept at '" + stopped.front() + "/kept/1'"))
      << log.Text();
  EXPECT_TRUE(log.Has(named)) << log.Text();
  EXPECT_EQ(test::ReadFile(output + "/a/one.deb"), "someone else's");
  // Everything else went back.
  EXPECT_EQ(test::ReadFile(output + "/info.meta"), "old index");
  EXPECT_FALSE(fs::exists(output + "/a/added.deb"));
  EXPECT_EQ(test::ReadFile(stopped.front() + "/kept/1"), "old one");

  CapturedLog later;
  {
    CRepositoryPublisher publisher(output, later.logger());
    Stage(publisher, kNew);
    EXPECT_FALSE(publisher.PutBackLeftChanges());
    publisher.Publish();
  }
  EXPECT_TRUE(later.Has(named)) << later.Text();
  EXPECT_EQ(OutputTree(output), kNew);
  EXPECT_EQ(StagingFoldersIn(output), stopped);
  EXPECT_EQ(test::ReadFile(stopped.front() + "/kept/1"), "old one");
  // Once the administrator removed it, nothing more is said.
  fs::remove_all(stopped.front());
  CapturedLog last;
  {
    CRepositoryPublisher run(output, last.logger());
    run.BeginStaging();
  }
  EXPECT_EQ(last.Text().find("could not be put back"), std::string::npos) << last.Text();
}

// Bytes a put-back could not put back that were kept beside their place
// (on a disk mounted in the output): every later run names them, and no
// removal of a run takes them. A tree that lacks their folder leaves it
// holding them and nothing else, run after run; one with a file where that
// folder is is refused, the output as it was. Once the administrator
// removed the staging folder that names them, a publish takes their folder
// like any other.
TEST(PutBack, BytesKeptBesideTheirPlaceStayWhenLaterTreesLackOrReplaceTheirFolder) {
  test::TempDir dir;
  const std::string output = dir / "out";
  WriteTree(output, {{"info.meta", "index 0"}});
  const test::ScopedTmpfs disk(output + "/a", "1m");
  if (!disk.mounted()) GTEST_SKIP() << "this test may not mount a file system";
  WriteTree(output + "/a", {{"old/one.deb", "bytes 0"}});
  ASSERT_TRUE(PublishStoppedAtTheLastDocument(output, {{"info.meta", "index 1"}, {"a/old/one.deb", "bytes 1"}}));
  // Someone else's file where the publish placed its own: the put-back
  // leaves it, and the bytes it replaced stay beside it.
  test::WriteFile(output + "/a/old/other", "someone else's");
  fs::rename(output + "/a/old/other", output + "/a/old/one.deb");
  const std::vector<std::string> stopped = StagingFoldersIn(output);
  ASSERT_EQ(stopped.size(), 1u);
  const std::vector<std::string> besideNames = test::NamesIn(output + "/a/old");
  ASSERT_EQ(besideNames.size(), 2u);
  const std::string keptLeaf = besideNames.front() == "one.deb" ? besideNames.back() : besideNames.front();
  ASSERT_TRUE(Skerry::IsKeptBesideName(keptLeaf)) << keptLeaf;
  const std::string kept = output + "/a/old/" + keptLeaf;
  ASSERT_EQ(test::ReadFile(kept), "bytes 0");
  const std::string named = "[warning] What '" + output + "/a/old/one.deb' held before an interrupted publish could "
                            "not be put back: it is kept at '" + kept + "'";

  const Tree lacking = {{"info.meta", "index 2"}, {"a/new/two.deb", "two"}};
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    CapturedLog log;
    {
      CRepositoryPublisher publisher(output, log.logger());
      Stage(publisher, lacking);
      publisher.Publish();
    }
    EXPECT_TRUE(log.Has(named)) << log.Text();
    Tree expected = lacking;
    expected["a/old/" + keptLeaf] = "bytes 0";
    EXPECT_EQ(OutputTree(output), expected) << log.Text();
    EXPECT_EQ(StagingFoldersIn(output), stopped);
  }

  const Tree replacing = {{"info.meta", "index 3"}, {"a/old", "now a file"}};
  const std::map<std::string, test::Entry> before = OutputEntries(output);
  {
    CapturedLog log;
    CRepositoryPublisher publisher(output, log.logger());
    Stage(publisher, replacing);
    try {
      publisher.Publish();
      ADD_FAILURE() << "published";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "Unable to replace '" + output + "/a/old': '" + kept +
                                           "' keeps what the output held before an interrupted publish, which "
                                           "could not be put back; it stays until the staging folder that names it "
                                           "is removed");
    }
    EXPECT_TRUE(log.Has(named)) << log.Text();
  }
  EXPECT_EQ(test::DifferentEntries(before, OutputEntries(output)), "");
  EXPECT_EQ(StagingFoldersIn(output), stopped);

  fs::remove_all(stopped.front());
  {
    CRepositoryPublisher publisher(output, nullptr);
    Stage(publisher, replacing);
    publisher.Publish();
  }
  EXPECT_EQ(OutputTree(output), replacing);
}

// `out/com` relinked to the older copy once the tree stood: as the stands
// mark is made, or as the folders are synced once what the tree lacks went.
// The run never reports the tree published while the output serves another
// copy: each file below com is named, the tree stands in the copy it was
// placed in (nothing of it is put back), what it lacks stays there when
// the relink came before the removals, and the older copy is untouched. The
// next run publishes into the copy the output serves.
TEST(PutBack, AFolderRelinkedOnceTheTreeStandsIsNeverReportedPublished) {
  struct Case {
    const char* when;
    bool afterRemovals;
    Tree placedCopy;  // what the copy the tree was placed in holds then
  };
  Tree withGone = kNewCom;
  withGone["gone.deb"] = kOldCom.at("gone.deb");
  const Case cases[] = {{"as the tree is marked standing", false, withGone},
                        {"once what the tree lacks went", true, kNewCom}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    test::TempDir dir;
    const LinkedOutput linked = MakeLinkedOutput(dir);
    const std::map<std::string, test::Entry> older = test::EntriesOf(linked.b);
    CapturedLog log;
    bool stands = false;
    bool relinked = false;
    {
      CRepositoryPublisher publisher(linked.output, log.logger());
      // The stands mark is synced in the staging folder; the removals' sync
      // is the next one.
      publisher.SetOperations({{}, [&](const char* folder) {
                                 if (relinked) return 0;
                                 if (stands || fs::exists(fs::path(folder) / Skerry::kTreeStandsName)) {
                                   if (stands || !c.afterRemovals) {
                                     TurnComTo(linked.output, linked.b);
                                     relinked = true;
                                   }
                                   stands = true;
                                 }
                                 return 0;
                               }});
      Stage(publisher, kNewWithCom);
      try {
        publisher.Publish();
        ADD_FAILURE() << "published";
      } catch (const Skerry::PublishEntriesError& e) {
        EXPECT_EQ(e.WhatFailed(), Skerry::PublishEntriesError::Kind::kStandsNotServed);
        EXPECT_NE(std::string(e.what()).find("The output directory does not serve the file this run published at '" +
                                             linked.output + "/com/"),
                  std::string::npos)
            << e.what();
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
    ASSERT_TRUE(relinked) << log.Text();
    EXPECT_EQ(TreeOf(linked.a), c.placedCopy) << log.Text();
    EXPECT_EQ(test::DifferentEntries(older, test::EntriesOf(linked.b)), "");
    EXPECT_EQ(test::ReadFile(linked.output + "/info.meta"), "new index");
    EXPECT_EQ(StagingFoldersIn(linked.output), std::vector<std::string>{});
    {
      CRepositoryPublisher next(linked.output, log.logger());
      Stage(next, kNewWithCom);
      next.Publish();
    }
    EXPECT_EQ(TreeOf(linked.b), kNewCom);
  }
}

// What a dry run says of the output it stands in for, by reading its
// staging folders only: an interrupted publish (a mix of two trees), and a
// record it cannot read, each with its folder; nothing in the output
// changes, and an output that is not there says nothing.
TEST(PutBack, ReadingTheStagingFoldersNamesAnInterruptedPublishAndChangesNothing) {
  test::TempDir dir;
  const std::string output = dir / "out";
  WriteTree(output, kOld);
  ASSERT_TRUE(PublishStoppedAtTheLastDocument(output, kNew));
  const std::vector<std::string> stopped = StagingFoldersIn(output);
  ASSERT_EQ(stopped.size(), 1u);
  const std::string garbled = output + "/.skerry-staging-0000000a";
  WriteTree(garbled, {{Skerry::kStagingMarkerName, "x"}, {Skerry::kPublishRecordName, "not a record\n"}});
  const std::map<std::string, test::Entry> before = test::EntriesOf(output);
  const std::vector<std::string> names = test::NamesIn(output);
  CapturedLog log;
  CRepositoryPublisher::NameInterruptedPublishes(output, log.logger());
  EXPECT_TRUE(log.Has("[warning] The output directory '" + output + "' serves a mix of two trees: an earlier run was "
                      "stopped while it published (unless it is still publishing), and the next run that publishes "
                      "puts back what it changed first. Its staging folder: " + stopped.front()))
      << log.Text();
  EXPECT_TRUE(log.Has("[warning] The output directory '" + output + "' holds the staging folder of an earlier run "
                      "whose record cannot be read: what that run changed in the output is not known, and the next "
                      "run that publishes keeps the folder until it has published the whole tree: " + garbled))
      << log.Text();
  EXPECT_EQ(test::DifferentEntries(before, test::EntriesOf(output)), "");
  EXPECT_EQ(test::NamesIn(output), names);
  CapturedLog none;
  CRepositoryPublisher::NameInterruptedPublishes(dir / "missing", none.logger());
  EXPECT_EQ(none.Text(), "");
}

// Kept copies removed by hand after a kill: the put-back names each path
// whose old bytes are gone, says that the output is not as it was, and a run
// that publishes then makes it whole.
TEST(PutBack, KeptCopiesRemovedByHandAreNamedAsGoneAndARunThenPublishes) {
  test::TempDir dir;
  const std::string output = dir / "out";
  WriteTree(output, kOld);
  ASSERT_TRUE(PublishStoppedAtTheLastDocument(output, kNew));
  const std::vector<std::string> stopped = StagingFoldersIn(output);
  ASSERT_EQ(stopped.size(), 1u);
  fs::remove_all(stopped.front() + "/kept");
  CapturedLog log;
  {
    CRepositoryPublisher next(output, log.logger());
    next.BeginStaging();
    EXPECT_TRUE(next.PutBackLeftChanges());
  }
  // The replaced files that went in, and the entries moved aside.
  for (const char* gone : {"a/one.deb", "m/metadata", "x", "y"})
    EXPECT_TRUE(log.Has("[warning] Unable to put back '" + output + "/" + gone +
                        "': what it held before is gone: its kept copy was removed"))
        << gone << "\n" << log.Text();
  // Nothing is left to keep: the folder goes.
  EXPECT_EQ(StagingFoldersIn(output), std::vector<std::string>{});
  {
    CRepositoryPublisher publisher(output, nullptr);
    Stage(publisher, kNew);
    publisher.Publish();
  }
  EXPECT_EQ(OutputTree(output), kNew);
}

// A put-back removes only the very file the publish placed: one put at a
// name the killed run was adding, with its bytes or others, stays, and is
// named, so that the run never says the output is as it was (it serves a
// name the earlier tree lacks). The same holds for the very file the run
// placed, touched since.
TEST(PutBack, AFileSomeoneElsePutAtANameThePublishWasAddingStaysAndIsNamed) {
  const struct {
    const char* what;
    bool placedByTheRun;
    std::string bytes;
  } cases[] = {
      {"someone else's, with the staged bytes", false, "new file"},
      {"someone else's, with other bytes", false, "other bytes"},
      {"the one the run placed, touched since", true, "new file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string output = dir / "out";
    WriteTree(output, kOld);
    if (c.placedByTheRun) {
      ASSERT_TRUE(PublishStoppedAtTheLastDocument(output, kNew));
      ASSERT_EQ(test::ReadFile(output + "/a/added.deb"), c.bytes);
      const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (output + "/a/added.deb").c_str(), times, 0), 0);
    } else {
      ASSERT_TRUE(PublishStoppedAtTheRenameOf(output, kNew, "a/added.deb"));
      ASSERT_FALSE(fs::exists(output + "/a/added.deb"));
      test::WriteFile(output + "/a/added.deb", c.bytes);
    }
    const std::map<std::string, test::Entry> put = test::EntriesOf(output + "/a");
    CapturedLog log;
    {
      CRepositoryPublisher next(output, log.logger());
      next.BeginStaging();
      EXPECT_TRUE(next.PutBackLeftChanges()) << log.Text();
    }
    EXPECT_TRUE(log.Has("[warning] '" + output + "/a/added.deb' stays: it is not the file the interrupted publish "
                        "placed"))
        << log.Text();
    EXPECT_EQ(test::ReadFile(output + "/a/added.deb"), c.bytes);
    EXPECT_EQ(test::EntriesOf(output + "/a").at("added.deb"), put.at("added.deb"));
    // Everything else went back.
    Tree rest = OutputTree(output);
    rest.erase("a/added.deb");
    EXPECT_EQ(rest, kOld) << log.Text();
  }
}

// Where files go in as copies (out/com a disk of its own), a copy bears the
// staged file's size and modification time before it takes its name: a
// put-back removes the copy the run placed, and leaves a file with the very
// same bytes that someone else put at that name (another host's sync), and
// names it.
TEST(PutBack, ACopyIsKnownByItsMarkAndAFileWithItsBytesAloneStays) {
  for (const bool someoneElse : {false, true}) {
    SCOPED_TRACE(someoneElse ? "someone else's file with the copy's bytes" : "the run's own copy");
    test::TempDir dir;
    const std::string output = dir / "out";
    WriteTree(output, kOldTop);
    test::LoopDisk disk(dir / "com.img", output + "/com");
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    WriteTree(output + "/com", kOldCom);
    if (someoneElse) {
      ASSERT_TRUE(PublishStoppedAtTheRenameOf(output, kNewWithCom, "com/added.deb"));
      ASSERT_FALSE(fs::exists(output + "/com/added.deb"));
      test::WriteFile(output + "/com/added.deb", kNewCom.at("added.deb"));
    } else {
      ASSERT_TRUE(PublishStoppedAtTheLastDocument(output, kNewWithCom));
      ASSERT_EQ(test::ReadFile(output + "/com/added.deb"), kNewCom.at("added.deb"));
    }
    CapturedLog log;
    {
      CRepositoryPublisher next(output, log.logger());
      next.BeginStaging();
      EXPECT_EQ(next.PutBackLeftChanges(), someoneElse) << log.Text();
    }
    const std::string named = "[warning] '" + output + "/com/added.deb' stays: it is not the file the interrupted "
                              "publish placed";
    EXPECT_EQ(log.Has(named), someoneElse) << log.Text();
    EXPECT_EQ(fs::exists(output + "/com/added.deb"), someoneElse) << log.Text();
    Tree com = TreeOf(output + "/com");
    com.erase("added.deb");
    std::erase_if(com, [](const auto& entry) { return entry.first.rfind("lost+found", 0) == 0; });
    EXPECT_EQ(com, kOldCom) << log.Text();
  }
}

// The record of the one publish stopped in `output`, and its step at `path`.
Skerry::PublishStep RecordedStep(const std::string& output, const std::string& path) {
  const std::vector<std::string> stopped = StagingFoldersIn(output);
  EXPECT_EQ(stopped.size(), 1u);
  for (const Skerry::PublishStep& step : Skerry::ReadPublishRecord(stopped.front()).steps)
    if (step.path == path) return step;
  ADD_FAILURE() << "no step at " << path;
  return {};
}

// The names in `folder` that the publish keeps or copies under.
std::vector<std::string> OwnNamesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const std::string& name : test::NamesIn(folder))
    if (name.find(".skerry-kept-") != std::string::npos) names.push_back(name);
  return names;
}

// A copy a kill cut short (onto a disk mounted at out/com, where files go in
// as copies) lies beside its place under the name the record gave it before
// it was made: the put-back removes it, and the output is as it was. One it
// cannot remove (its folder made immutable) is named, and the run stops as
// for any change it cannot put back; once the cause is gone, the next run
// removes it.
TEST(PutBack, ACopyCutShortByAKillIsRemovedByThePutBackOrNamed) {
  for (const bool frozen : {false, true}) {
    SCOPED_TRACE(frozen ? "its folder made immutable" : "its folder as it was");
    test::TempDir dir;
    if (frozen && !ImmutableFoldersHere(dir / "probe")) GTEST_SKIP() << "no immutable folders on this file system";
    const std::string output = dir / "out";
    WriteTree(output, kOldTop);
    test::LoopDisk disk(dir / "com.img", output + "/com");
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    WriteTree(output + "/com", kOldCom);
    const std::map<std::string, test::Entry> before = test::EntriesOf(output + "/com");
    ASSERT_TRUE(PublishStoppedAtTheRenameOf(output, kNewWithCom, "com/one.deb"));
    // Killed while it wrote the copy.
    const Skerry::PublishStep step = RecordedStep(output, "com/one.deb");
    ASSERT_TRUE(step.copied);
    const std::string copy = output + "/com/" + step.copyName;
    test::WriteFile(copy, "new o");
    CapturedLog log;
    if (frozen) {
      const test::ScopedImmutable pinned(output + "/com");
      ASSERT_TRUE(pinned.set());
      CRepositoryPublisher next(output, log.logger());
      EXPECT_THROW(next.BeginStaging(), Skerry::OutputNotRestoredError);
      EXPECT_TRUE(log.Has("[error] Unable to remove '" + copy + "', a copy the publish left unfinished beside '" +
                          output + "/com/one.deb' Error:Operation not permitted"))
          << log.Text();
      EXPECT_TRUE(fs::exists(copy));
    }
    {
      CRepositoryPublisher next(output, log.logger());
      next.BeginStaging();
      EXPECT_FALSE(next.PutBackLeftChanges()) << log.Text();
    }
    EXPECT_EQ(test::DifferentEntries(before, test::EntriesOf(output + "/com")), "") << log.Text();
    EXPECT_EQ(OwnNamesIn(output + "/com"), std::vector<std::string>{});
    EXPECT_EQ(test::ReadFile(output + "/info.meta"), "old index");
  }
}

// A file that takes no second name (made immutable) is kept by a copy
// beside it, written once under its recorded name, and whole only once it
// bears the file's size and modification time. After a kill, with that file
// gone since, the put-back moves a whole copy back into its place, and never
// one a kill cut short: that one goes, and the place stays empty.
TEST(PutBack, AKeptCopyCutShortIsNeverMovedIntoThePlace) {
  for (const bool cutShort : {false, true}) {
    SCOPED_TRACE(cutShort ? "cut short" : "whole");
    test::TempDir dir;
    const std::string output = dir / "out";
    const Tree old = {{"info.meta", "old index"}, {"a/one.deb", "old one"}};
    WriteTree(output, old);
    {
      const test::ScopedImmutable pinned(output + "/a/one.deb");
      if (!pinned.set()) GTEST_SKIP() << "no immutable files on this file system";
      ASSERT_TRUE(PublishStoppedAtTheRenameOf(output, {{"info.meta", "new index"}, {"a/one.deb", "new one"}},
                                              "a/one.deb"));
    }
    const Skerry::PublishStep step = RecordedStep(output, "a/one.deb");
    const std::string kept = output + "/a/" + step.besideName;
    ASSERT_EQ(test::ReadFile(kept), "old one");
    if (cutShort) test::WriteFile(kept, "old");
    fs::remove(output + "/a/one.deb");
    CapturedLog log;
    {
      CRepositoryPublisher next(output, log.logger());
      next.BeginStaging();
      EXPECT_FALSE(next.PutBackLeftChanges()) << log.Text();
    }
    Tree expected = old;
    if (cutShort) expected.erase("a/one.deb");
    EXPECT_EQ(OutputTree(output), expected) << log.Text();
    EXPECT_EQ(OwnNamesIn(output + "/a"), std::vector<std::string>{});
  }
}

// A file given the published mode that took another inode with it (as an
// overlay copies a file of its lower layer up), after a kill: the put-back
// puts its mode back where the record's marks name its new inode. Where
// they do not (a kill before that mark was noted), a file with the size and
// modification time it was found with but another inode may be someone
// else's: its mode stays, named, and the run never says the output is as it
// was. A file with another time is not the publish's to judge.
TEST(PutBack, AFileThatTookAnotherInodeAsItsModeWasSetIsKnownByTheMarkNoted) {
  const struct {
    const char* what;
    bool noted;
    bool sameTime;
    mode_t mode;  // after the put-back
    bool named;
  } cases[] = {
      {"its new mark noted", true, true, 0600, false},
      {"killed before its new mark was noted", false, true, 0644, true},
      {"another file there, with another time", false, false, 0644, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string output = dir / "out";
    const std::string file = output + "/a/same.deb";
    WriteTree(output, {{"info.meta", "index"}, {"a/same.deb", "unchanged"}});
    fs::permissions(file, fs::perms(0600));
    struct stat found {};
    ASSERT_EQ(::stat(file.c_str(), &found), 0);
    // Another inode with its bytes (and its time), given the published mode.
    test::WriteFile(file + ".up", "unchanged");
    const struct timespec times[2] = {{0, UTIME_OMIT}, c.sameTime ? found.st_mtim : timespec{1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (file + ".up").c_str(), times, 0), 0);
    fs::permissions(file + ".up", fs::perms(0644));
    fs::rename(file + ".up", file);
    struct stat now {};
    ASSERT_EQ(::stat(file.c_str(), &now), 0);
    ASSERT_NE(now.st_ino, found.st_ino);

    const std::string staging = output + "/.skerry-staging-0000000a";
    WriteTree(staging, {{Skerry::kStagingMarkerName, "x"}});
    const Skerry::PublishStep step{Skerry::PublishStep::Kind::kModeSet, "a/same.deb", "", "", Skerry::MarkOf(found),
                                   {}, false, 0600};
    ASSERT_EQ(Skerry::WritePublishRecord(staging, {}, {step}, Skerry::SyncFolder), 0);
    if (c.noted) {
      ASSERT_EQ(Skerry::AddPublishRemark(staging, step, Skerry::MarkOf(now), Skerry::SyncFolder), 0);
    }
    CapturedLog log;
    {
      CRepositoryPublisher next(output, log.logger());
      next.BeginStaging();
      EXPECT_EQ(next.PutBackLeftChanges(), c.named) << log.Text();
    }
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(c.mode)) << log.Text();
    EXPECT_EQ(log.Has("[warning] Unable to put back '" + file + "': the file there bears the size and modification "
                      "time of the one whose mode the publish set, but another inode, so it may be another file: its "
                      "mode stays 644, where it was 600"),
              c.named)
        << log.Text();
    EXPECT_EQ(test::ReadFile(file), "unchanged");
  }
}

// A disk mounted in the output (out/com) that is not mounted when the next
// run puts back (an automounter, a slow network disk): that is no folder
// gone. The run puts nothing back, stops before its first request, keeps
// the record and names the disk; once it is mounted again, a run puts back
// every change, on the disk and off it, and a publish then goes in whole.
TEST(PutBack, ADiskNotMountedYetWhenTheNextRunPutsBackIsWaitedFor) {
  test::TempDir dir;
  const std::string output = dir / "out";
  WriteTree(output, kOldTop);
  test::LoopDisk disk(dir / "com.img", output + "/com");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  WriteTree(output + "/com", kOldCom);
  const Tree before = OutputTree(output);
  ASSERT_TRUE(PublishStoppedAtTheLastDocument(output, kNewWithCom));
  const std::vector<std::string> stopped = StagingFoldersIn(output);
  ASSERT_EQ(stopped.size(), 1u);
  ASSERT_TRUE(disk.LazyUnmount()) << disk.why();
  const Tree unmounted = OutputTree(output);
  CapturedLog log;
  {
    CRepositoryPublisher next(output, log.logger());
    try {
      next.BeginStaging();
      ADD_FAILURE() << "went on";
    } catch (const Skerry::OutputNotRestoredError& e) {
      EXPECT_NE(std::string(e.what()).find("once the disks named above are mounted again, the next run puts back"),
                std::string::npos)
          << e.what();
    }
  }
  EXPECT_TRUE(log.Has("[error] Unable to put back what an interrupted publish changed on the disk mounted at '" +
                      output + "/com' when it ran: no disk is mounted there now; once it is mounted again, the next "
                      "run puts it back"))
      << log.Text();
  EXPECT_EQ(log.Text().find("not kept either"), std::string::npos) << log.Text();
  EXPECT_EQ(OutputTree(output), unmounted);
  EXPECT_EQ(StagingFoldersIn(output), stopped);
  EXPECT_EQ(Skerry::ReadPublishRecord(stopped.front()).state, PublishRecord::State::kPlacing);

  ASSERT_TRUE(disk.Remount()) << disk.why();
  CapturedLog later;
  {
    CRepositoryPublisher next(output, later.logger());
    next.BeginStaging();
    EXPECT_FALSE(next.PutBackLeftChanges()) << later.Text();
  }
  Tree now = OutputTree(output);
  std::erase_if(now, [](const auto& entry) { return entry.first.rfind("com/lost+found", 0) == 0; });
  EXPECT_EQ(now, before) << later.Text();
  {
    CRepositoryPublisher publisher(output, nullptr);
    Stage(publisher, kNewWithCom);
    publisher.Publish();
  }
  now = OutputTree(output);
  std::erase_if(now, [](const auto& entry) { return entry.first.rfind("com/lost+found", 0) == 0; });
  EXPECT_EQ(now, kNewWithCom);
  EXPECT_EQ(StagingFoldersIn(output), std::vector<std::string>{});
}

// The same where out/com is a folder link to a folder on a disk of its own:
// with that disk not mounted, the folder the link led to is not gone, and
// the put-back waits for the disk, naming it.
TEST(PutBack, ADiskAJudgedLinkLeadsOntoNotMountedYetIsWaitedFor) {
  test::TempDir dir;
  const std::string output = dir / "out";
  WriteTree(output, kOldTop);
  test::LoopDisk disk(dir / "big.img", dir / "big");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  WriteTree(dir / "big/com", kOldCom);
  fs::create_directory_symlink(dir / "big/com", output + "/com");
  const Tree before = OutputTree(output);
  ASSERT_TRUE(PublishStoppedAtTheLastDocument(output, kNewWithCom));
  const std::vector<std::string> stopped = StagingFoldersIn(output);
  ASSERT_EQ(stopped.size(), 1u);
  ASSERT_TRUE(disk.LazyUnmount()) << disk.why();
  CapturedLog log;
  {
    CRepositoryPublisher next(output, log.logger());
    EXPECT_THROW(next.BeginStaging(), Skerry::OutputNotRestoredError) << log.Text();
  }
  EXPECT_TRUE(log.Has("[error] Unable to put back what an interrupted publish changed on the disk mounted at '" +
                      (dir / "big") + "' when it ran: no disk is mounted there now; once it is mounted again, the "
                      "next run puts it back"))
      << log.Text();
  EXPECT_EQ(StagingFoldersIn(output), stopped);
  EXPECT_EQ(Skerry::ReadPublishRecord(stopped.front()).state, PublishRecord::State::kPlacing);
  ASSERT_TRUE(disk.Remount()) << disk.why();
  {
    CRepositoryPublisher next(output, log.logger());
    next.BeginStaging();
    EXPECT_FALSE(next.PutBackLeftChanges()) << log.Text();
  }
  EXPECT_EQ(OutputTree(output), before) << log.Text();
}

// A publish of the build before (record format 1, files named by device and
// inode numbers), killed among its documents: a run of this build puts back
// every step it made, judged without its device numbers, so that the
// output serves the earlier tree whole and the run does not say otherwise;
// a publish then goes in whole.
TEST(PutBack, APublishOfTheBuildBeforeKilledAmongItsDocumentsIsPutBack) {
  for (const size_t documentsIn : {size_t{0}, size_t{1}, size_t{2}}) {
    SCOPED_TRACE(documentsIn);
    test::TempDir dir;
    const std::string output = dir / "out";
    WriteTree(output, kOld);
    Tree tree = kOld;
    tree["a/one.deb"] = "new one";
    tree["a/added.deb"] = "new file";
    tree["c/four.deb"] = "in a new folder";
    tree["info.meta"] = "new index";
    tree["m/metadata"] = "new metadata";
    const std::string staging =
        test::LeaveKilledEarlierBuildPublish(output, tree, {"m/metadata", "info.meta"}, documentsIn);
    ASSERT_NE(OutputTree(output), kOld);
    ASSERT_EQ(Skerry::ReadPublishRecord(staging).state, PublishRecord::State::kPlacing);
    CapturedLog log;
    {
      CRepositoryPublisher next(output, log.logger());
      next.BeginStaging();
      EXPECT_FALSE(next.PutBackLeftChanges()) << log.Text();
    }
    EXPECT_EQ(OutputTree(output), kOld) << log.Text();
    EXPECT_EQ(StagingFoldersIn(output), std::vector<std::string>{}) << log.Text();
    {
      CRepositoryPublisher publisher(output, nullptr);
      Stage(publisher, kNew);
      publisher.Publish();
    }
    EXPECT_EQ(OutputTree(output), kNew);
  }
}

// Waits (30 s at most) until the clock is past the modification time of
// `path`: a file made from then on is born after it was written.
void PastTheTimeOf(const std::string& path) {
  struct stat written {};
  ASSERT_EQ(::stat(path.c_str(), &written), 0);
  const auto ns = [](const struct timespec& time) { return int64_t{time.tv_sec} * 1000000000 + time.tv_nsec; };
  for (int tries = 0; tries < 3000; ++tries) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (ns(now) > ns(written.st_mtim)) return;
    ::usleep(10 * 1000);
  }
  FAIL() << "the clock did not pass the time of " << path;
}

// A record of the build before the last names a file it placed, or one it
// gave the published mode, by its inode number alone. On a small ext4 disk,
// someone else's files made after the kill where those went (at a name it
// was adding, at one it replaced, at one whose mode it set) get their freed
// numbers: a put-back leaves them with their bytes and mode, and the run
// never says the output is as it was. Where the disk keeps birth times, the
// run's own placed file is still told by its number and taken back; where
// it keeps none, no file is judged by its number alone, and each stays,
// named.
TEST(PutBack, SomeoneElsesFileThatGotTheNumberOfAFileTheBuildBeforePlacedStays) {
  for (const bool birthTimes : {true, false}) {
    SCOPED_TRACE(birthTimes ? "a disk with birth times" : "a disk without birth times");
    test::TempDir dir;
    const std::string output = dir / "out";
    test::LoopDisk disk(dir / "out.img", output, 16, birthTimes ? std::vector<std::string>{}
                                                                : std::vector<std::string>{"-I", "128"});
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    WriteTree(output, {{"info.meta", "old index"}, {"a/one.deb", "old one"}, {"a/same.deb", "unchanged"}});
    fs::permissions(output + "/a/same.deb", fs::perms(0600));
    const std::string staging = test::LeaveKilledEarlierBuildPublish(
        output, {{"info.meta", "new index"}, {"a/one.deb", "new one"}, {"a/added.deb", "new file"},
                 {"a/own.deb", "the run's own"}, {"a/same.deb", "unchanged"}},
        {"info.meta"}, 0);
    ASSERT_EQ(fs::status(output + "/a/same.deb").permissions() & fs::perms::all, fs::perms(0644));
    PastTheTimeOf(staging + "/" + Skerry::kPublishRecordName);
    const std::vector<std::string> taken = {"a/added.deb", "a/one.deb", "a/same.deb"};
    for (const std::string& name : taken) {
      struct stat placed {};
      ASSERT_EQ(::stat((output + "/" + name).c_str(), &placed), 0);
      fs::remove(output + "/" + name);
      test::WriteFile(output + "/" + name, "someone else's " + name);
      struct stat theirs {};
      ASSERT_EQ(::stat((output + "/" + name).c_str(), &theirs), 0);
      ASSERT_EQ(theirs.st_ino, placed.st_ino) << name << ": the disk gave the freed number to no new file";
    }
    CapturedLog log;
    {
      CRepositoryPublisher next(output, log.logger());
      next.BeginStaging();
      EXPECT_TRUE(next.PutBackLeftChanges()) << log.Text();
    }
    for (const std::string& name : taken) EXPECT_EQ(test::ReadFile(output + "/" + name), "someone else's " + name);
    EXPECT_EQ(fs::status(output + "/a/same.deb").permissions() & fs::perms::all, fs::perms(0644));
    EXPECT_EQ(test::ReadFile(output + "/info.meta"), "old index") << log.Text();
    const std::string kept = " what it held before is kept at '" + staging + "/kept/1'";
    const std::string notJudged = "': the record of the build before names the file there by its inode number "
                                  "alone, and the disk keeps no birth time that tells it from a file made since, so "
                                  "it stays as it is";
    if (birthTimes) {
      EXPECT_TRUE(log.Has("[warning] '" + output + "/a/added.deb' stays: it is not the file the interrupted publish "
                          "placed"))
          << log.Text();
      EXPECT_TRUE(log.Has("[warning] Unable to put back '" + output + "/a/one.deb' Error:File exists:" + kept))
          << log.Text();
      EXPECT_FALSE(fs::exists(output + "/a/own.deb")) << log.Text();
    } else {
      for (const char* name : {"a/added.deb", "a/own.deb"})
        EXPECT_TRUE(log.Has("[warning] Unable to put back '" + output + "/" + name + notJudged)) << log.Text();
      EXPECT_TRUE(log.Has("[warning] Unable to put back '" + output + "/a/one.deb" + notJudged + ":" + kept))
          << log.Text();
      EXPECT_TRUE(log.Has("[warning] Unable to put back '" + output + "/a/same.deb" + notJudged +
                          ": its mode stays 644, where it was 600"))
          << log.Text();
      EXPECT_EQ(test::ReadFile(output + "/a/own.deb"), "the run's own");
    }
  }
}

// A run that publishes nothing (a dry run) puts nothing back, but names the
// mix that a killed publish of the build before left, as it names one of
// this build's, and changes nothing.
TEST(PutBack, ARunThatPublishesNothingNamesTheMixAPublishOfTheBuildBeforeLeft) {
  test::TempDir dir;
  const std::string output = dir / "out";
  WriteTree(output, kOld);
  Tree tree = kOld;
  tree["a/one.deb"] = "new one";
  tree["info.meta"] = "new index";
  const std::string staging = test::LeaveKilledEarlierBuildPublish(output, tree, {"info.meta"}, 1);
  const std::map<std::string, test::Entry> before = OutputEntries(output);
  CapturedLog log;
  {
    CRepositoryPublisher dry(output, log.logger());
    dry.BeginStaging(false);
  }
  EXPECT_TRUE(log.Has("[warning] The output directory '" + output + "' serves a mix of two trees: an earlier run was "
                      "stopped while it published, and the next run that publishes puts back what it changed first. "
                      "Keeping its staging folder until then: " + staging))
      << log.Text();
  EXPECT_EQ(test::DifferentEntries(before, OutputEntries(output)), "");
  EXPECT_EQ(Skerry::ReadPublishRecord(staging).state, PublishRecord::State::kPlacing);
}

// What a record of the build before cannot judge is named, and the run
// never says the output is as it was: a name it was adding that holds
// another file now, a replaced file whose kept copy is gone.
TEST(PutBack, WhatARecordOfTheBuildBeforeCannotJudgeIsNamed) {
  test::TempDir dir;
  const std::string output = dir / "out";
  WriteTree(output, kOld);
  Tree tree = kOld;
  tree["a/one.deb"] = "new one";
  tree["a/added.deb"] = "new file";
  tree["info.meta"] = "new index";
  const std::string staging = test::LeaveKilledEarlierBuildPublish(output, tree, {"info.meta"}, 1);
  // Another file at the added name, with the staged bytes; the kept copy of
  // the replaced one gone.
  test::WriteFile(output + "/a/added.deb.other", "new file");
  fs::rename(output + "/a/added.deb.other", output + "/a/added.deb");
  fs::remove(staging + "/kept/1");
  CapturedLog log;
  {
    CRepositoryPublisher next(output, log.logger());
    next.BeginStaging();
    EXPECT_TRUE(next.PutBackLeftChanges()) << log.Text();
  }
  EXPECT_TRUE(log.Has("[warning] '" + output + "/a/added.deb' stays: it is not the file the interrupted publish "
                      "placed"))
      << log.Text();
  EXPECT_TRUE(log.Has("[warning] Unable to put back '" + output + "/a/one.deb': what it held before is gone: its "
                      "kept copy was removed"))
      << log.Text();
  EXPECT_EQ(test::ReadFile(output + "/info.meta"), "old index") << log.Text();
}

// A record is followed only through the folder links it names as judged:
// one that names a path through a link at a name the tree lacks, or a path
// outside the output, changes nothing outside the output (it may be written
// by hand into the run's own staging folder).
TEST(PutBack, ARecordNeverLeadsAPutBackOutsideTheOutput) {
  test::TempDir dir;
  const std::string output = dir / "out";
  WriteTree(output, kOld);
  WriteTree(dir / "outside", {{"x.deb", "not the output's"}, {"sub/keep", "kept"}});
  fs::create_directory_symlink(dir / "outside", output + "/lack");
  fs::create_directory(dir / "outside/empty");
  struct stat x {};
  ASSERT_EQ(::lstat((dir / "outside/x.deb").c_str(), &x), 0);
  // Steps through the link, each naming what is there now.
  std::vector<Skerry::PublishStep> steps(3);
  steps[0] = Skerry::PublishStep{Skerry::PublishStep::Kind::kMadeFolder, "lack/empty", "", "", {}, {}, false, 0};
  steps[1] = Skerry::PublishStep{Skerry::PublishStep::Kind::kAdded, "lack/x.deb", "", "", {}, Skerry::MarkOf(x),
                                 false, 0};
  steps[2] = Skerry::PublishStep{Skerry::PublishStep::Kind::kModeSet, "lack/x.deb", "", "", Skerry::MarkOf(x), {},
                                 false, 0600};
  // The name of its copy names a file there too.
  steps[1].copyName = ".skerry-kept-0000000000aa";
  test::WriteFile(dir / ("outside/" + steps[1].copyName), "not the output's either");
  const std::string throughLink = output + "/.skerry-staging-0000000e";
  WriteTree(throughLink, {{Skerry::kStagingMarkerName, "x"}});
  ASSERT_EQ(Skerry::WritePublishRecord(throughLink, {}, steps, Skerry::SyncFolder), 0);
  // And one that climbs out of the output: no record of ours.
  const std::string climbing = output + "/.skerry-staging-0000000f";
  WriteTree(climbing, {{Skerry::kStagingMarkerName, "x"},
                       {Skerry::kPublishRecordName, "skerry publish record 2\nadded renamed " +
                                                        std::to_string(x.st_ino) + " " + std::to_string(x.st_size) +
                                                        " " + std::to_string(Skerry::MarkOf(x).modifiedNs) +
                                                        " 15 ../outside/x.deb\nplacing\n"}});
  const std::map<std::string, test::Entry> outside = test::EntriesOf(dir / "outside");
  CapturedLog log;
  {
    CRepositoryPublisher next(output, log.logger());
    next.BeginStaging();
  }
  EXPECT_EQ(test::DifferentEntries(outside, test::EntriesOf(dir / "outside")), "") << log.Text();
  EXPECT_EQ(OutputTree(output), kOld);
}

// A run whose record cannot be written (here a folder in the way of it)
// changes nothing in the output and says which file it could not write.
TEST(PutBack, APublishWhoseRecordCannotBeWrittenChangesNothing) {
  test::TempDir dir;
  const std::string output = dir / "out";
  WriteTree(output, kOld);
  const std::map<std::string, test::Entry> before = OutputEntries(output);
  {
    CRepositoryPublisher publisher(output, nullptr);
    Stage(publisher, kNew);
    const fs::path staging = fs::path(publisher.TreeFolder()).parent_path();
    fs::create_directory(staging / Skerry::kPublishRecordName);
    try {
      publisher.Publish();
      ADD_FAILURE() << "published";
    } catch (const Skerry::OutputNotRestoredError& e) {
      ADD_FAILURE() << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "Unable to write '" + (staging / Skerry::kPublishRecordName).string() + "' Error:Is a directory");
    }
  }
  EXPECT_EQ(test::DifferentEntries(before, OutputEntries(output)), "");
  EXPECT_EQ(StagingFoldersIn(output), std::vector<std::string>{});
}

// Publishes `tree` into `output`; returns the record as it was at the first
// rename of a new file (none where there was none).
std::optional<PublishRecord> RecordOfAPublish(const std::string& output, const Tree& tree) {
  std::optional<PublishRecord> record;
  CRepositoryPublisher publisher(output, nullptr);
  Stage(publisher, tree);
  const fs::path staging = fs::path(publisher.TreeFolder()).parent_path();
  publisher.SetOperations({[&](const char*, const char*) {
    if (!record) record = Skerry::ReadPublishRecord(staging);
    return 0;
  }});
  publisher.Publish();
  return record;
}

// An unchanged rerun changes nothing, so it writes no record and needs no
// room for one; a publish that changes something writes it before its first
// change, naming every change it is about to make.
TEST(PutBack, TheRecordNamesEveryChangeBeforeTheFirstAndAnUnchangedRerunWritesNone) {
  test::TempDir dir;
  const std::string output = dir / "out";
  WriteTree(output, kOld);
  const std::optional<PublishRecord> atFirstChange = RecordOfAPublish(output, kNew);
  ASSERT_TRUE(atFirstChange);
  EXPECT_EQ(atFirstChange->state, PublishRecord::State::kPlacing);
  std::map<std::string, std::set<std::string>> changes;
  for (const Skerry::PublishStep& step : atFirstChange->steps) {
    const char* kind = step.kind == Skerry::PublishStep::Kind::kMadeFolder  ? "folder"
                       : step.kind == Skerry::PublishStep::Kind::kAdded     ? "added"
                       : step.kind == Skerry::PublishStep::Kind::kReplaced  ? "replaced"
                       : step.kind == Skerry::PublishStep::Kind::kMovedAside ? "aside"
                                                                             : "mode";
    changes[kind].insert(step.path.string());
  }
  EXPECT_EQ(changes, (std::map<std::string, std::set<std::string>>{
                         {"folder", {"c", "x"}},
                         {"added", {"a/added.deb", "c/four.deb", "x/inner.deb", "y"}},
                         {"replaced", {"a/one.deb", "info.meta", "m/metadata"}},
                         {"aside", {"x", "y"}}}));

  bool recorded = false;
  {
    CRepositoryPublisher publisher(output, nullptr);
    Stage(publisher, kNew);
    const fs::path staging = fs::path(publisher.TreeFolder()).parent_path();
    publisher.SetOperations({{}, [&](const char* folder) {
                               recorded = recorded || fs::exists(staging / Skerry::kPublishRecordName);
                               return Skerry::SyncFolder(folder);
                             }});
    publisher.Publish();
    recorded = recorded || fs::exists(staging / Skerry::kPublishRecordName);
  }
  EXPECT_FALSE(recorded);
  EXPECT_EQ(OutputTree(output), kNew);
}

// The names made in a folder (by a create, and by a rename into it) while
// `run` runs, each list in the order it happened.
struct NamesMade {
  std::vector<std::string> created;
  std::vector<std::string> renamedIn;
};
NamesMade NamesMadeIn(const std::string& folder, const std::function<void()>& run) {
  NamesMade names;
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(watch, 0);
  EXPECT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  run();
  alignas(struct inotify_event) char buffer[64 * 1024];
  for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      if (event->len > 0) ((event->mask & IN_CREATE) != 0 ? names.created : names.renamedIn).push_back(event->name);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
    }
  }
  ::close(watch);
  return names;
}

// A file that goes in as a copy (onto a disk mounted in the output) is
// written once, under the name its record gives it before the first change,
// and renamed into its place: one name of its own and one rename per copy
// (and, for a file it replaces, that file's second name beside it).
TEST(PutBack, ACopyIsWrittenUnderTheOneNameItsRecordGivesAndRenamedIntoItsPlace) {
  test::TempDir dir;
  const std::string output = dir / "out";
  WriteTree(output, {{"info.meta", "old index"}});
  const test::ScopedTmpfs disk(output + "/a", "1m");
  if (!disk.mounted()) GTEST_SKIP() << "this test may not mount a file system";
  WriteTree(output + "/a", {{"one.deb", "old one"}});
  const Tree fresh = {{"info.meta", "new index"}, {"a/one.deb", "new one"}, {"a/added.deb", "new file"}};
  std::optional<PublishRecord> record;
  const NamesMade names = NamesMadeIn(output + "/a", [&] { record = RecordOfAPublish(output, fresh); });
  ASSERT_TRUE(record);
  std::set<std::string> ownNames;
  size_t copies = 0;
  for (const Skerry::PublishStep& step : record->steps) {
    if (step.path.parent_path() != "a") continue;
    EXPECT_TRUE(step.copied) << step.path;
    ++copies;
    ownNames.insert(step.copyName);
    if (!step.besideName.empty()) ownNames.insert(step.besideName);
  }
  EXPECT_EQ(copies, 2u);
  EXPECT_EQ(std::set<std::string>(names.created.begin(), names.created.end()), ownNames)
      << ::testing::PrintToString(names.created);
  EXPECT_EQ(names.created.size(), 3u) << ::testing::PrintToString(names.created);
  EXPECT_EQ(names.renamedIn, (std::vector<std::string>{"added.deb", "one.deb"}));
  EXPECT_EQ(TreeOf(output + "/a"), (Tree{{"one.deb", "new one"}, {"added.deb", "new file"}}));
}

// Staging folders whose record cannot be read, or an earlier build's (kept/
// without a record), are neither put back nor taken for done: they stay
// through runs that do not publish and go once a run has published the
// whole tree. A folder without a record or anything kept goes at once.
TEST(PutBack, FoldersWhoseChangesCannotBeKnownStayUntilARunPublishes) {
  test::TempDir dir;
  const std::string output = dir / "out";
  WriteTree(output, kOld);
  const std::string garbled = output + "/.skerry-staging-0000000a";
  const std::string earlierBuild = output + "/.skerry-staging-0000000b";
  const std::string empty = output + "/.skerry-staging-0000000c";
  const std::string cut = output + "/.skerry-staging-0000000d";
  WriteTree(garbled, {{Skerry::kStagingMarkerName, "x"},
                      {Skerry::kPublishRecordName, "skerry publish record 1\nreplaced 1 x 1 2 3 a/b\nplacing\n"},
                      {"kept/1", "what a/b held"}});
  WriteTree(earlierBuild, {{Skerry::kStagingMarkerName, "x"},
                           {"kept.index", "skerry kept index 1 run 1\nkept 1 9 a/one.deb\n"},
                           {"kept/1", "an earlier build's"}});
  WriteTree(empty, {{Skerry::kStagingMarkerName, "x"}, {"tree/a.deb", "half"}});
  // Cut short before its end: not whole, not put back.
  WriteTree(cut, {{Skerry::kStagingMarkerName, "x"},
                  {Skerry::kPublishRecordName, "skerry publish record 1\nfolder 1 c\n"},
                  {"kept/1", "kept"}});
  CapturedLog log;
  for (const bool putBackFirst : {false, true}) {
    CRepositoryPublisher run(output, log.logger());
    run.BeginStaging(putBackFirst);
    for (const std::string& folder : {garbled, earlierBuild, cut})
      EXPECT_TRUE(log.Has("[info] Keeping the staging folder of an earlier run until this run has published: " +
                          folder))
          << log.Text();
    EXPECT_FALSE(fs::exists(empty));
    EXPECT_EQ(OutputTree(output), kOld);
  }
  CRepositoryPublisher publisher(output, log.logger());
  Stage(publisher, kNew);
  publisher.Publish();
  for (const std::string& folder : {garbled, earlierBuild, cut}) {
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(log.Has("[info] Removing the staging folder of an earlier run, now that this run has published the "
                        "whole tree: " + folder))
        << log.Text();
  }
  EXPECT_EQ(OutputTree(output), kNew);
}

// Publishes stopped one after another onto a disk mounted in the output,
// where what they replace is kept beside its place (no rename reaches the
// staging folder): each next run puts the last one back from those copies
// first, so one run's copies at most are ever kept, and none stays once a
// run has published.
TEST(PutBack, PublishesStoppedOneAfterAnotherKeepOneRunsCopiesAtMost) {
  test::TempDir dir;
  const std::string output = dir / "out";
  WriteTree(output, {{"info.meta", "index 0"}});
  const test::ScopedTmpfs disk(output + "/a", "1m");
  if (!disk.mounted()) GTEST_SKIP() << "this test may not mount a file system";
  WriteTree(output + "/a", {{"one.deb", "bytes 0"}, {"two.deb", "two 0"}});
  const auto besideCopies = [&] {
    std::set<std::string> copies;
    for (const auto& entry : fs::directory_iterator(output + "/a"))
      if (entry.path().filename().string().rfind(".skerry-kept-", 0) == 0) copies.insert(entry.path());
    return copies;
  };
  const Tree whole = {{"info.meta", "index 0"}, {"a/one.deb", "bytes 0"}, {"a/two.deb", "two 0"}};
  for (int run = 1; run <= 10; ++run) {
    SCOPED_TRACE(run);
    const Tree next = {{"info.meta", "index " + std::to_string(run)},
                       {"a/one.deb", "bytes " + std::to_string(run)},
                       {"a/two.deb", "two " + std::to_string(run)}};
    ASSERT_TRUE(PublishStoppedAtTheLastDocument(output, next));
    EXPECT_EQ(besideCopies().size(), 2u);
    EXPECT_EQ(StagingFoldersIn(output).size(), 1u);
    EXPECT_EQ(OutputTree(output).at("a/one.deb"), "bytes " + std::to_string(run));
  }
  {
    CRepositoryPublisher unpublished(output, nullptr);
    unpublished.BeginStaging();
    EXPECT_EQ(besideCopies(), std::set<std::string>{});
    EXPECT_EQ(OutputTree(output), whole);
  }
  CRepositoryPublisher publisher(output, nullptr);
  WriteTree(publisher.BeginStaging(), {{"info.meta", "index 11"}, {"a/one.deb", "bytes 11"}});
  publisher.NoteDocument("info.meta");
  publisher.Publish();
  EXPECT_EQ(TreeOf(output), (Tree{{Skerry::kLockFileName, ""}, {"info.meta", "index 11"}, {"a/one.deb", "bytes 11"}}));
  EXPECT_EQ(besideCopies(), std::set<std::string>{});
}

}  // namespace
