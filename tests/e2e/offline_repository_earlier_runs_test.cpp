// Whole-program offline repository runs after an earlier run's publish was interrupted and left what the next run must judge with care: a disk in the output not mounted yet or never again, bytes a put-back kept on such a disk, a file with a package's very bytes put at its name by someone else, a record of the build before.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/offline_repository_fixture.h"
#include "tests/support/fixtures/earlier_build_publish.h"
#include "tests/support/fixtures/loop_disk.h"

namespace {

using namespace offline_e2e;

// The last line of a run that could not publish and left its output as it was.
const char kLeftAsItWas[] = "[error] The offline repository was not created: the output directory was left as it was";

// The output's `com` on a disk of its own (an ext4 image on a loop device)
// from before the first run, so that files go in there as copies; a test can
// take the disk away and mount it again.
class EarlierRunsWithComOnItsOwnDisk : public PutBack {
 protected:
  void PrepareOutput() override {
    disk_.emplace(dir_ / "com.img", out_ + "/com", 16);
    if (!disk_->mounted()) GTEST_SKIP() << disk_->why();
  }

  // The tree as the output serves it, without a disk's lost+found.
  Tree Served() const {
    Tree tree = WithoutRunEntries(TreeOf(out_));
    std::erase_if(tree, [](const auto& entry) { return entry.first.rfind("com/lost+found", 0) == 0; });
    return tree;
  }

  // A run while the disk is not mounted: it stops before its first
  // request, naming the disk, and keeps every staging folder.
  test::ProgramResult StoppedForTheDisk() {
    const std::set<std::string> left = StagingFoldersIn(out_);
    ForgetRequests();
    auto r = Run(Args(out_));
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_EQ(Requests(), std::vector<std::string>{});
    EXPECT_TRUE(HasLine(r.out, "[error] Unable to put back what an interrupted publish changed on the disk mounted "
                               "at '" + out_ + "/com' when it ran: no disk is mounted there now; once it is mounted "
                               "again, the next run puts it back"))
        << r.out;
    EXPECT_EQ(StagingFoldersIn(out_), left);
    return r;
  }

  std::optional<test::LoopDisk> disk_;
};

// The first of `documents` that lies on the disk at out/com.
std::string DocumentOnTheDisk(const std::vector<std::string>& documents) {
  for (const std::string& document : documents)
    if (document.rfind("com/", 0) == 0) return document;
  return {};
}

// A run killed at its first document on the disk at out/com; the disk not
// mounted when the next run starts (an automounter, a slow network disk, a
// mount by hand after a reboot): that run takes no step of the killed
// publish for gone. It stops before its first request, keeps the record and
// names the disk to mount. Once the disk is mounted again, a run that cannot
// publish puts back and leaves the earlier tree whole, and the next normal
// run publishes whole.
TEST_F(EarlierRunsWithComOnItsOwnDisk, ADiskNotMountedYetStopsTheRunUntilItIsMountedAgain) {
  const Tree stood = Served();
  const std::string onTheDisk = DocumentOnTheDisk(ChangePackages('\x01'));
  ASSERT_FALSE(onTheDisk.empty());
  KilledAt(onTheDisk);
  ASSERT_NE(DifferentFiles(stood, Served()), "");
  const std::set<std::string> left = StagingFoldersIn(out_);
  ASSERT_EQ(left.size(), 1u);
  ASSERT_TRUE(disk_->LazyUnmount()) << disk_->why();

  const auto r = StoppedForTheDisk();
  EXPECT_EQ(r.out.find("not kept either"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("as it was\n"), std::string::npos) << r.out;
  EXPECT_TRUE(test::Exists(*left.begin() + "/publish.record"));
  EXPECT_FALSE(test::Exists(*left.begin() + "/publish.put-back"));

  ASSERT_TRUE(disk_->Remount()) << disk_->why();
  RunThatCannotPublish();
  EXPECT_EQ(DifferentFiles(stood, Served()), "");
  EXPECT_EQ(StagingFoldersIn(out_), std::set<std::string>{});
  NormalRun();
}

// A run killed at a document on the disk at out/com, where what it replaced
// is kept beside its place; someone else's file then lands where it placed
// the second package, so the next run's put-back leaves the bytes it held
// before beside it, named. A run while that disk is not mounted does not
// take the record that names them for done: it stops before its first
// request as for a publish to put back there, names the disk, and removes
// nothing. Once the disk is mounted again, a normal run publishes, and the
// bytes are still there, named.
TEST_F(EarlierRunsWithComOnItsOwnDisk, BytesAPutBackKeptOnADiskNotMountedStayAndAreNamedOnceItIsBack) {
  ASSERT_EQ(kSecondPackage.rfind("com/", 0), 0u) << kSecondPackage;
  const std::string original = test::ReadFile(out_ + "/" + kSecondPackage);
  const std::string document = DocumentOnTheDisk(ChangePackages('\x01'));
  ASSERT_FALSE(document.empty());
  KilledAt(document);
  test::WriteFile(out_ + "/" + kSecondPackage + ".other", "someone else's");
  fs::rename(out_ + "/" + kSecondPackage + ".other", out_ + "/" + kSecondPackage);
  RunThatCannotPublish();
  const std::string folder = fs::path(out_ + "/" + kSecondPackage).parent_path();
  std::string kept;
  for (const std::string& name : NamesIn(folder))
    if (name.rfind(".skerry-kept-", 0) == 0) kept = folder + "/" + name;
  ASSERT_FALSE(kept.empty());
  ASSERT_EQ(test::ReadFile(kept), original);
  const std::set<std::string> left = StagingFoldersIn(out_);
  ASSERT_EQ(left.size(), 1u);
  ASSERT_TRUE(disk_->LazyUnmount()) << disk_->why();

  StoppedForTheDisk();

  ASSERT_TRUE(disk_->Remount()) << disk_->why();
  const auto r = Run(Args(out_));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(test::ReadFile(kept), original);
  EXPECT_TRUE(HasLine(r.out, "[warning] What '" + out_ + "/" + kSecondPackage +
                                 "' held before an interrupted publish could not be put back: it is kept at '" + kept +
                                 "'"))
      << r.out;
  EXPECT_EQ(StagingFoldersIn(out_), left);
  Tree served = Served();
  served.erase(fs::path(kept).lexically_relative(out_).string());
  EXPECT_EQ(DifferentFiles(TreeOf(dir_ / "root/v1"), served), "");
}

// A run killed at a document on the disk at out/com; that disk then given
// up for good, its files copied into out/com: no disk is mounted there,
// and none will be. The run stops before its first request, naming the
// disk and the way out: remove the staging folder it names, then run
// again. Once that is done, the next run publishes whole.
TEST_F(EarlierRunsWithComOnItsOwnDisk, ADiskThatWillNotBeMountedAgainIsNamedWithTheWayOut) {
  const std::string document = DocumentOnTheDisk(ChangePackages('\x01'));
  ASSERT_FALSE(document.empty());
  KilledAt(document);
  const std::set<std::string> left = StagingFoldersIn(out_);
  ASSERT_EQ(left.size(), 1u);
  const std::string staging = *left.begin();
  fs::copy(out_ + "/com", dir_ / "com-files", fs::copy_options::recursive);
  fs::remove_all(dir_ / "com-files/lost+found");
  ASSERT_TRUE(disk_->LazyUnmount()) << disk_->why();
  fs::copy(dir_ / "com-files", out_ + "/com", fs::copy_options::recursive);

  const auto r = StoppedForTheDisk();
  EXPECT_TRUE(HasLine(r.out, "[error] If a disk named above will not be mounted there again (retired, its files "
                             "copied into its place, or mounted elsewhere), remove the staging folder '" +
                                 staging +
                                 "' and run again: what that folder kept goes with it, so copy out first what it "
                                 "holds that is still needed"))
      << r.out;
  EXPECT_TRUE(HasLine(r.out, "[error] Unable to put back what an interrupted publish changed in the output directory '" +
                                 out_ +
                                 "': nothing was removed; once the disks named above are mounted again, the next run "
                                 "puts back; where one will not be mounted there again, remove the staging folder "
                                 "named with it (copy out first what it kept that is still needed), then run again"))
      << r.out;
  EXPECT_EQ(StagingFoldersIn(out_), left);

  fs::remove_all(staging);
  NormalRun();
}

// A run killed as it places a package it was adding on the disk at out/com;
// then someone else (another host's sync) puts a file with that package's
// very bytes at its name. A put-back leaves that file, names it, and the
// run never says the output is as it was; a normal run then publishes whole.
TEST_F(EarlierRunsWithComOnItsOwnDisk, AFileWithTheBytesOfAPackageBeingAddedThatTheRunDidNotPlaceStays) {
  const std::string added = PackagePath(Paths::kSecondApp, "7.1.0.6/ves-linux.deb");
  kit::MoveFileNamedByMetadata(tree_, kSecondPackage, added);
  ReplaceServedTree(tree_);
  ASSERT_EQ(added.rfind("com/", 0), 0u) << added;
  KilledAt(added);
  ASSERT_FALSE(test::Exists(out_ + "/" + added));
  const std::string bytes = test::ReadFile((dir_ / "root/v1") + "/" + added);
  test::WriteFileMakingFolders(out_ + "/" + added, bytes);

  test::WriteFile(dir_ / "control", "/v1/" + added + " 500\n");
  const auto r = Run(Args(out_));
  test::WriteFile(dir_ / "control", "");
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_TRUE(HasLine(r.out, "[warning] '" + out_ + "/" + added +
                                 "' stays: it is not the file the interrupted publish placed"))
      << r.out;
  EXPECT_EQ(test::ReadFile(out_ + "/" + added), bytes);
  EXPECT_NE(Lines(r.out).back(), kLeftAsItWas) << r.out;
  EXPECT_EQ(r.out.find("as it was\n"), std::string::npos) << r.out;
  NormalRun();
}

// The documents that change with the packages, in the order a run of the
// build before placed them over this repository (the one fetched last
// first: here the reverse of their names' order).
std::vector<std::string> InPlacingOrder(std::vector<std::string> documents) {
  std::sort(documents.rbegin(), documents.rend());
  return documents;
}

// A run of the build before (its record of format 1, its files named by
// device and inode numbers) killed among its documents: this build puts it
// back before its first request, judging each step without the device
// numbers, so a run that cannot publish leaves the earlier tree whole; the
// next normal run publishes whole.
TEST_F(PutBack, ARunOfTheBuildBeforeKilledAmongItsDocumentsIsPutBack) {
  const Tree stood = WithoutRunEntries(TreeOf(out_));
  const std::vector<std::string> documents = InPlacingOrder(ChangePackages('\x01'));
  const std::string staging = test::LeaveKilledEarlierBuildPublish(out_, TreeOf(dir_ / "root/v1"), documents, 1);
  ASSERT_NE(DifferentFiles(stood, WithoutRunEntries(TreeOf(out_))), "");
  ASSERT_EQ(test::ReadFile(out_ + "/" + documents[0]), test::ReadFile((dir_ / "root/v1") + "/" + documents[0]));
  ASSERT_EQ(test::ReadFile(out_ + "/" + documents[1]), stood.at(documents[1]));

  ForgetRequests();
  test::WriteFile(dir_ / "control", "/v1/" + kSecondPackage + " 500\n");
  const auto r = Run(Args(out_));
  test::WriteFile(dir_ / "control", "");
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_TRUE(HasLine(r.out, "[info] Putting back what the interrupted publish of an earlier run replaced: " + staging))
      << r.out;
  EXPECT_EQ(DifferentFiles(stood, WithoutRunEntries(TreeOf(out_))), "");
  EXPECT_EQ(StagingFoldersIn(out_), std::set<std::string>{});
  NormalRun();
}

// The same left by a run of the build before, with one of its kept copies
// removed by hand: the run names the package whose earlier bytes are gone,
// and never says the output is as it was.
TEST_F(PutBack, WhatARunOfTheBuildBeforeLeftAndCannotBeJudgedIsNamed) {
  const std::vector<std::string> documents = InPlacingOrder(ChangePackages('\x01'));
  const std::string staging = test::LeaveKilledEarlierBuildPublish(out_, TreeOf(dir_ / "root/v1"), documents, 1);
  fs::remove_all(staging + "/kept");
  const Tree served = WithoutRunEntries(TreeOf(out_));
  test::WriteFile(dir_ / "control", "/v1/" + kSecondPackage + " 500\n");
  const auto r = Run(Args(out_));
  test::WriteFile(dir_ / "control", "");
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_TRUE(HasLineWith(r.out, {"[warning] Unable to put back '" + out_ + "/" + kFirstPackage +
                                  "': what it held before is gone: its kept copy was removed"}))
      << r.out;
  EXPECT_EQ(r.out.find("as it was\n"), std::string::npos) << r.out;
  EXPECT_NE(Lines(r.out).back(), kLeftAsItWas) << r.out;
  NormalRun();
}

// A dry run over what a killed run of the build before left names the mix
// the output serves, and its staging folder, and changes nothing.
TEST_F(PutBack, ADryRunNamesTheMixARunOfTheBuildBeforeLeft) {
  const std::vector<std::string> documents = InPlacingOrder(ChangePackages('\x01'));
  const std::string staging = test::LeaveKilledEarlierBuildPublish(out_, TreeOf(dir_ / "root/v1"), documents, 1);
  const std::map<std::string, test::Entry> before = test::EntriesOf(out_);
  const auto r = Run(Args(out_, {"--dryRun", dir_ / "list.csv"}));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(HasLineWith(r.out, {"The output directory '" + out_ + "' serves a mix of two trees", staging})) << r.out;
  EXPECT_EQ(test::DifferentEntries(before, test::EntriesOf(out_)), "");
}

}  // namespace
