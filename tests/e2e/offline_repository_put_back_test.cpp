// Whole-program offline repository runs after a publish was interrupted: the next run that is to publish puts back what it changed before its first request, so the output serves a whole tree and at most one run's copies are kept.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/offline_repository_fixture.h"
#include "tests/support/fixtures/bind_mount.h"
#include "tests/support/fixtures/immutable_file.h"
#include "tests/support/fixtures/loop_disk.h"

namespace {

using namespace offline_e2e;

// The same, with the output on a disk of its own (an ext4 image on a loop
// device), which a test can mount again under another device number.
class PutBackOnItsOwnDisk : public PutBack {
 protected:
  void PrepareOutput() override {
    disk_.emplace(dir_ / "out.img", out_, 16);
    if (!disk_->mounted()) GTEST_SKIP() << disk_->why();
  }

  std::optional<test::LoopDisk> disk_;
};

// A run killed in its clean-up, once its documents are in (at its first
// removal, of what it kept): its tree stands. The next run, killed at a
// document, only removes that run's folder. The run after it cannot publish
// (a package answers 500), but before its first request it puts back what
// the killed run changed: the output serves the first run's tree whole,
// every file the served documents name with the bytes they name.
TEST_F(PutBack, ARunKilledInItsCleanUpStandsAndTheNextOneKilledIsPutBackBeforeAnyRequest) {
  ChangePackages('\x01');
  WithFaults({{"SKERRY_TEST_REMOVE_FAULT", "/kept/"}, {"SKERRY_TEST_REMOVE_FAULT_KILL", "1"}});
  auto r = Run(Args(out_));
  env_.clear();
  ASSERT_EQ(r.signal, SIGKILL) << r.out;
  const Tree stood = TreeOf(dir_ / "root/v1");
  EXPECT_EQ(DifferentFiles(stood, WithoutRunEntries(TreeOf(out_))), "");
  ASSERT_EQ(StagingFoldersIn(out_).size(), 1u);
  const std::string cleanUp = *StagingFoldersIn(out_).begin();

  KilledAt(ChangePackages('\x02').front());
  ASSERT_EQ(StagingFoldersIn(out_).size(), 1u);
  EXPECT_EQ(StagingFoldersIn(out_).count(cleanUp), 0u);
  const std::string killed = *StagingFoldersIn(out_).begin();
  EXPECT_NE(DifferentFiles(stood, WithoutRunEntries(TreeOf(out_))), "");

  ForgetRequests();
  test::WriteFile(dir_ / "control", "/v1/" + kSecondPackage + " 500\n");
  r = Run(Args(out_));
  test::WriteFile(dir_ / "control", "");
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(DifferentFiles(stood, WithoutRunEntries(TreeOf(out_))), "");
  EXPECT_TRUE(HasLine(r.out, "[info] Putting back what the interrupted publish of an earlier run replaced: " + killed))
      << r.out;
  EXPECT_TRUE(HasLine(r.out, "[info] Removing the staging folder of an earlier run, whose changes were put back: " +
                                 killed))
      << r.out;
  EXPECT_EQ(StagingFoldersIn(out_), std::set<std::string>{});
  NormalRun();
}

// A run publishes while the folder of an interrupted publish, put back at
// its start, cannot be removed (the removal fails once); then a run is
// killed at a document, and a run cannot publish: the folder put back is
// never put back again over the later tree, and the output serves the tree
// of the run that published, whole.
TEST_F(PutBack, AFolderPutBackThatCouldNotBeRemovedIsNeverPutBackAgain) {
  KilledAt(ChangePackages('\x01').front());
  ASSERT_EQ(StagingFoldersIn(out_).size(), 1u);
  const std::string first = *StagingFoldersIn(out_).begin();
  // Its record goes first of what says how far it came: that removal fails.
  WithFaults({{"SKERRY_TEST_REMOVE_FAULT", first + "/publish.record"}});
  auto r = Run(Args(out_));
  env_.clear();
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(HasLineWith(r.out, {"[warning] Unable to remove '" + first + "' Error:"})) << r.out;
  EXPECT_TRUE(test::Exists(first + "/publish.record"));
  EXPECT_EQ(StagingFoldersIn(out_), std::set<std::string>{first});
  const Tree published = TreeOf(dir_ / "root/v1");
  EXPECT_EQ(DifferentFiles(published, WithoutRunEntries(TreeOf(out_))), "");

  KilledAt(ChangePackages('\x02').front());
  EXPECT_EQ(StagingFoldersIn(out_).count(first), 0u);
  EXPECT_EQ(DifferentFiles(published, RunThatCannotPublish()), "");
  EXPECT_EQ(StagingFoldersIn(out_), std::set<std::string>{});
  NormalRun();
}

// A run killed between two document renames serves one new document; the
// next run puts that back first and is killed at its own first document;
// the run after cannot publish but puts that back: the output serves the
// tree of the last run that published, whole.
TEST_F(PutBack, ARunKilledBetweenTwoDocumentsIsPutBackAndSoIsTheNextOneKilledAtItsFirst) {
  const Tree whole = WithoutRunEntries(TreeOf(out_));
  const std::vector<std::string> documents = ChangePackages('\x01');
  ASSERT_EQ(documents.size(), 2u);
  // Which of the two goes in first is the run's order: the one killed at is
  // the second when the other is in by then.
  bool between = false;
  for (const std::string& document : documents) {
    KilledAt(document);
    const std::string other = document == documents[0] ? documents[1] : documents[0];
    if (test::ReadFile(out_ + "/" + other) == test::ReadFile((dir_ / "root/v1") + "/" + other)) {
      between = true;
      break;
    }
  }
  ASSERT_TRUE(between);
  KilledAt(ChangePackages('\x02').front());
  EXPECT_EQ(StagingFoldersIn(out_).size(), 1u);
  EXPECT_EQ(DifferentFiles(whole, RunThatCannotPublish()), "");
  EXPECT_EQ(StagingFoldersIn(out_), std::set<std::string>{});
  NormalRun();
}

// A put-back that cannot be done at the start (the folder of a replaced
// package made immutable after the run was killed): the run stops before any
// request, names the path and where its bytes are kept, removes nothing, and
// says the output could not be put back; once the cause is gone the next run
// puts back and publishes.
TEST_F(PutBack, APutBackThatFailsAtTheStartStopsBeforeAnyRequestAndTheNextRunPutsBack) {
  fs::create_directories(dir_ / "probe");
  if (!test::ScopedImmutable(dir_ / "probe").set()) GTEST_SKIP() << "no immutable folders on this file system";
  const std::string old = test::ReadFile(out_ + "/" + kFirstPackage);
  KilledAt(ChangePackages('\x01').front());
  const std::set<std::string> left = StagingFoldersIn(out_);
  ASSERT_EQ(left.size(), 1u);
  {
    const test::ScopedImmutable frozen(fs::path(out_ + "/" + kFirstPackage).parent_path());
    ASSERT_TRUE(frozen.set());
    ForgetRequests();
    const auto r = Run(Args(out_));
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_EQ(Requests(), std::vector<std::string>{});
    const std::string kept = KeptAt(r.out, out_ + "/" + kFirstPackage);
    ASSERT_FALSE(kept.empty()) << r.out;
    EXPECT_EQ(kept.rfind(*left.begin() + "/kept/", 0), 0u) << kept;
    EXPECT_EQ(test::ReadFile(kept), old);
    EXPECT_EQ(StagingFoldersIn(out_), left);
    EXPECT_EQ(Lines(r.out).back(),
              "[error] The offline repository was not created, and the output directory could not be put back as "
              "it was: what the entries named above held before is kept where each line says, until the next run "
              "that publishes puts it back, before its first request")
        << r.out;
  }
  const auto r = Run(Args(out_));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(HasLine(r.out, "[info] Putting back what the interrupted publish of an earlier run replaced: " +
                                 *left.begin()))
      << r.out;
  EXPECT_EQ(DifferentFiles(TreeOf(dir_ / "root/v1"), WithoutRunEntries(TreeOf(out_))), "");
  EXPECT_EQ(StagingFoldersIn(out_), std::set<std::string>{});
}

// A publish whose undo could not put a package back (its folder became
// immutable while the run published) keeps its old bytes and names them;
// the next run, once the cause is gone, puts them back before its first
// request, even though it cannot publish itself; a normal run then
// publishes the served tree.
TEST_F(PutBack, WhatAFailedUndoKeptIsPutBackByTheNextRunBeforeAnyRequest) {
  fs::create_directories(dir_ / "probe");
  if (!test::ScopedImmutable(dir_ / "probe").set()) GTEST_SKIP() << "no immutable folders on this file system";
  const Tree whole = WithoutRunEntries(TreeOf(out_));
  const std::string frozen = fs::path(out_ + "/" + kFirstPackage).parent_path();
  WithFaults({{"SKERRY_TEST_RENAME_FAULT", out_ + "/" + ChangePackages('\x01').front()},
              {"SKERRY_TEST_RENAME_FAULT_FREEZE", frozen}});
  const auto r = Run(Args(out_));
  env_.clear();
  test::SetImmutable(frozen, false);
  EXPECT_EQ(r.exitCode, 1) << r.out;
  const std::string kept = KeptAt(r.out, out_ + "/" + kFirstPackage);
  ASSERT_FALSE(kept.empty()) << r.out;
  EXPECT_EQ(test::ReadFile(kept), whole.at(kFirstPackage));
  EXPECT_EQ(DifferentFiles(whole, RunThatCannotPublish()), "");
  EXPECT_FALSE(test::Exists(kept));
  EXPECT_EQ(StagingFoldersIn(out_), std::set<std::string>{});
  NormalRun();
}

// Ten runs killed one after another while publishing, the packages changing
// each time, and then runs that cannot write their record between killed
// ones: each run puts the last one back first, so the output's disk holds
// one run's kept copies at most, and a run that cannot write its record
// leaves the output as it found it once put back, and says why.
TEST_F(PutBack, RunsKilledOneAfterAnotherKeepOneRunsCopiesAtMost) {
  packageSize_ = 1 << 20;
  fs::remove_all(out_);
  fs::remove_all(dir_ / "root");
  Serve();
  tree_ = StandardTree();
  auto r = Run(Args(out_));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::map<std::string, test::Entry> whole = test::EntriesOf(out_);
  const uint64_t wholeUse = DiskUse(out_);
  for (int run = 1; run <= 20; ++run) {
    SCOPED_TRACE(run);
    // Each run's bytes are new: the masks, XORed one after another, give 1, 2, 3, ...
    const std::vector<std::string> documents = ChangePackages(static_cast<char>(run ^ (run - 1)));
    ASSERT_FALSE(documents.empty());
    if (run <= 10 || run % 2 == 1) {
      KilledAt(documents.front());
      EXPECT_EQ(StagingFoldersIn(out_).size(), 1u);
    } else {
      WithFaults({{"SKERRY_TEST_OPEN_FAULT", "publish.record."}});
      r = Run(Args(out_));
      env_.clear();
      EXPECT_EQ(r.exitCode, 1) << r.out;
      EXPECT_TRUE(HasLineWith(r.out, {"Unable to write '" + out_ + "/.skerry-staging-", "/publish.record' Error:No "
                                                                                        "space left on device"}))
          << r.out;
      std::map<std::string, test::Entry> now = test::EntriesOf(out_);
      std::erase_if(now, [](const auto& entry) { return entry.first.rfind(".skerry-staging-", 0) == 0; });
      EXPECT_EQ(test::DifferentEntries(whole, now), "");
      EXPECT_EQ(StagingFoldersIn(out_), std::set<std::string>{});
    }
    // The two packages of one run (1 MiB each) and a little more, never two runs'.
    EXPECT_LE(DiskUse(out_), wholeUse + (2u << 20) + (512u << 10)) << wholeUse;
  }
  NormalRun();
}

// Kept copies removed by hand after a kill: the next run names each package
// whose older bytes are gone, goes on, and never says that the output was
// left as it was; a run that can publish then makes the served tree whole.
TEST_F(PutBack, KeptCopiesRemovedByHandAreNamedAndTheOutputIsNeverSaidToBeAsItWas) {
  KilledAt(ChangePackages('\x01').front());
  ASSERT_EQ(StagingFoldersIn(out_).size(), 1u);
  fs::remove_all(*StagingFoldersIn(out_).begin() + "/kept");
  test::WriteFile(dir_ / "control", "/v1/" + kSecondPackage + " 500\n");
  const auto r = Run(Args(out_));
  test::WriteFile(dir_ / "control", "");
  EXPECT_EQ(r.exitCode, 1) << r.out;
  for (const std::string& package : {kFirstPackage, kSecondPackage})
    EXPECT_TRUE(HasLineWith(r.out, {"[warning] Unable to put back '" + out_ + "/" + package +
                                    "': what it held before is gone: its kept copy was removed"}))
        << r.out;
  EXPECT_EQ(r.out.find("as it was\n"), std::string::npos) << r.out;
  EXPECT_EQ(Lines(r.out).back(),
            "[error] The offline repository was not created, and the output directory is not as it was before the "
            "interrupted publish of an earlier run: the entries named above could not be put back (each line says "
            "where what it held before is kept, or that it is gone); the next run that publishes makes the served "
            "tree whole")
      << r.out;
  EXPECT_EQ(StagingFoldersIn(out_), std::set<std::string>{});
  NormalRun();
}

// A run killed at its first document; the output's disk then mounted again
// from another loop device, so that every device number differs (as after a
// power cut and a reboot): a run that cannot publish puts back what the
// killed run changed, so the output serves the earlier tree whole, and the
// next normal run publishes whole and leaves no staging folder.
TEST_F(PutBackOnItsOwnDisk, AKilledPublishIsPutBackAfterTheDiskComesBackUnderAnotherDeviceNumber) {
  const Tree stood = WithoutRunEntries(TreeOf(out_));
  KilledAt(ChangePackages('\x01').front());
  ASSERT_NE(DifferentFiles(stood, WithoutRunEntries(TreeOf(out_))), "");
  ASSERT_TRUE(disk_->Remount()) << disk_->why();
  ASSERT_NE(disk_->deviceNumber(), disk_->deviceNumberBefore());
  EXPECT_EQ(DifferentFiles(stood, RunThatCannotPublish()), "");
  NormalRun();
}

// A package the new tree keeps, found with mode 0600, that takes another
// inode as the publish gives it the published mode (the fault shim copies
// it, as an overlay of two file systems copies a file of its lower layer
// up): where the publish goes on, where it is killed after that step, and
// where it is killed as the mode is set, before it could note the mark.
enum class NewInodeCase { kPublished, kKilledAfterTheModeStep, kKilledAsTheModeIsSet };

class PutBackOfAModeThatGaveANewInode : public PutBack, public ::testing::WithParamInterface<NewInodeCase> {};

// The publish goes on and exits 0 serving the new tree, the file known by
// its new inode. Killed after the mode step, the next run (which cannot
// publish) puts the mode back on the file by the mark that was noted, and
// says the output is as it was. Killed as the mode was set, that file may
// be someone else's to that run: its mode stays, named, and the run never
// says the output is as it was.
TEST_P(PutBackOfAModeThatGaveANewInode, TheFileIsKnownByItsNewMarkOrNamed) {
  const std::string file = out_ + "/" + kFirstPackage;
  fs::permissions(file, fs::perms(0600));
  const Tree earlier = WithoutRunEntries(TreeOf(out_));
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ReplaceServedTree(ChangedTree());
  std::map<std::string, std::optional<std::string>> faults = {{"SKERRY_TEST_CHMOD_NEW_INODE", file}};
  if (GetParam() == NewInodeCase::kKilledAsTheModeIsSet) faults["SKERRY_TEST_CHMOD_NEW_INODE_KILL"] = "1";
  if (GetParam() == NewInodeCase::kKilledAfterTheModeStep) {
    const std::vector<std::string> documents = ChangedDocuments(earlier, TreeOf(dir_ / "root/v1"), {});
    ASSERT_FALSE(documents.empty());
    faults["SKERRY_TEST_RENAME_FAULT"] = out_ + "/" + documents.front();
    faults["SKERRY_TEST_RENAME_FAULT_KILL"] = "1";
  }
  WithFaults(faults);
  auto r = Run(Args(out_));
  env_.clear();
  struct stat now {};
  ASSERT_EQ(::stat(file.c_str(), &now), 0);
  ASSERT_NE(now.st_ino, before.st_ino);
  ASSERT_EQ(now.st_mode & 07777, 0644u);
  if (GetParam() == NewInodeCase::kPublished) {
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(DifferentFiles(TreeOf(dir_ / "root/v1"), WithoutRunEntries(TreeOf(out_))), "");
    return;
  }
  ASSERT_EQ(r.signal, SIGKILL) << r.out;
  const std::string added = PackagePath(Paths::kSecondApp, "7.1.0.6/ves-linux.deb");
  test::WriteFile(dir_ / "control", "/v1/" + added + " 500\n");
  r = Run(Args(out_));
  test::WriteFile(dir_ / "control", "");
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(DifferentFiles(earlier, WithoutRunEntries(TreeOf(out_))), "");
  const bool noted = GetParam() == NewInodeCase::kKilledAfterTheModeStep;
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(noted ? 0600 : 0644)) << r.out;
  EXPECT_EQ(HasLine(r.out, "[warning] Unable to put back '" + file + "': the file there bears the size and "
                           "modification time of the one whose mode the publish set, but another inode, so it may "
                           "be another file: its mode stays 644, where it was 600"),
            !noted)
      << r.out;
  EXPECT_EQ(Lines(r.out).back() == "[error] The offline repository was not created: the output directory was left "
                                   "as it was",
            noted)
      << r.out;
}

INSTANTIATE_TEST_SUITE_P(PutBack, PutBackOfAModeThatGaveANewInode,
                         ::testing::Values(NewInodeCase::kPublished, NewInodeCase::kKilledAfterTheModeStep,
                                           NewInodeCase::kKilledAsTheModeIsSet),
                         [](const ::testing::TestParamInfo<NewInodeCase>& info) {
                           switch (info.param) {
                             case NewInodeCase::kPublished: return "Published";
                             case NewInodeCase::kKilledAfterTheModeStep: return "KilledAfterTheModeStep";
                             case NewInodeCase::kKilledAsTheModeIsSet: return "KilledAsTheModeIsSet";
                           }
                           return "";
                         });

// The output's `com` on a disk of its own from before the first run, so
// that files go in there as copies: a disk mounted at out/com, or a disk
// that a folder link out/com leads onto.
class PutBackWithComOnAnotherDisk : public PutBack, public ::testing::WithParamInterface<bool> {
 protected:
  void PrepareOutput() override {
    const bool link = GetParam();
    com_ = link ? dir_ / "big" : out_ + "/com";
    disk_.emplace(com_, "64m");
    if (!disk_->mounted()) GTEST_SKIP() << "this test may not mount a file system";
    if (link) {
      fs::create_directories(out_);
      fs::create_directory_symlink(com_, out_ + "/com");
    }
  }

  // The names below `folder` that a run keeps or copies under.
  static std::vector<std::string> OwnNamesBelow(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if (entry.path().filename().string().find(".skerry-kept-") != std::string::npos)
        names.push_back(entry.path());
    return names;
  }

  std::optional<test::ScopedTmpfs> disk_;
  std::string com_;  // the folder com's files lie in
};

// Runs killed three times while a package goes in onto com as a copy (as
// the whole copy is renamed from the name of its own the record gave it),
// then a run that cannot publish: the put-backs leave no copy of a run's
// own in com, and the output serves the earlier tree whole, as that run
// says; a normal run then publishes whole.
TEST_P(PutBackWithComOnAnotherDisk, CopiesThatKillsCutShortAreRemovedAndTheOutputIsAsItWas) {
  const Tree stood = WithoutRunEntries(TreeThroughLinks(out_));
  ChangePackages('\x01');
  const std::string package = com_ + "/" + fs::path(kFirstPackage).lexically_relative("com").string();
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    WithFaults({{"SKERRY_TEST_RENAME_FAULT", package},
                {"SKERRY_TEST_RENAME_FAULT_NTH", "2"},
                {"SKERRY_TEST_RENAME_FAULT_KILL", "1"}});
    const auto r = Run(Args(out_));
    env_.clear();
    ASSERT_EQ(r.signal, SIGKILL) << r.out;
    EXPECT_EQ(test::ReadFile(package), stood.at(kFirstPackage));
  }
  test::WriteFile(dir_ / "control", "/v1/" + kSecondPackage + " 500\n");
  auto r = Run(Args(out_));
  test::WriteFile(dir_ / "control", "");
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(OwnNamesBelow(com_), std::vector<std::string>{});
  EXPECT_EQ(DifferentFiles(stood, WithoutRunEntries(TreeThroughLinks(out_))), "");
  EXPECT_EQ(Lines(r.out).back(),
            "[error] The offline repository was not created: the output directory was left as it was")
      << r.out;
  r = Run(Args(out_));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(DifferentFiles(TreeOf(dir_ / "root/v1"), WithoutRunEntries(TreeThroughLinks(out_))), "");
  EXPECT_EQ(OwnNamesBelow(com_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(PutBack, PutBackWithComOnAnotherDisk, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "BehindAFolderLink" : "AMountedDisk";
                         });

}  // namespace
