// Whole-program offline repository runs after an earlier run's publish was interrupted and left what the next run must judge with care: a disk in the output not mounted yet, a file with a package's very bytes put at its name by someone else, a record of the build before.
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

  std::optional<test::LoopDisk> disk_;
};

// A run killed at its first document on the disk at out/com; the disk not
// mounted when the next run starts (an automounter, a slow network disk, a
// mount by hand after a reboot): that run takes no step of the killed
// publish for gone. It stops before its first request, keeps the record and
// names the disk to mount. Once the disk is mounted again, a run that cannot
// publish puts back and leaves the earlier tree whole, and the next normal
// run publishes whole.
TEST_F(EarlierRunsWithComOnItsOwnDisk, ADiskNotMountedYetStopsTheRunUntilItIsMountedAgain) {
  const Tree stood = Served();
  std::string onTheDisk;
  for (const std::string& document : ChangePackages('\x01'))
    if (document.rfind("com/", 0) == 0 && onTheDisk.empty()) onTheDisk = document;
  ASSERT_FALSE(onTheDisk.empty());
  KilledAt(onTheDisk);
  ASSERT_NE(DifferentFiles(stood, Served()), "");
  const std::set<std::string> left = StagingFoldersIn(out_);
  ASSERT_EQ(left.size(), 1u);
  ASSERT_TRUE(disk_->LazyUnmount()) << disk_->why();

  ForgetRequests();
  auto r = Run(Args(out_));
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(Requests(), std::vector<std::string>{});
  EXPECT_TRUE(HasLine(r.out, "[error] Unable to put back what an interrupted publish changed on the disk mounted at '" +
                                 out_ + "/com' when it ran: no disk is mounted there now; once it is mounted again, "
                                 "the next run puts it back"))
      << r.out;
  EXPECT_EQ(r.out.find("not kept either"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("as it was\n"), std::string::npos) << r.out;
  EXPECT_EQ(StagingFoldersIn(out_), left);
  EXPECT_TRUE(test::Exists(*left.begin() + "/publish.record"));
  EXPECT_FALSE(test::Exists(*left.begin() + "/publish.put-back"));

  ASSERT_TRUE(disk_->Remount()) << disk_->why();
  RunThatCannotPublish();
  EXPECT_EQ(DifferentFiles(stood, Served()), "");
  EXPECT_EQ(StagingFoldersIn(out_), std::set<std::string>{});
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
