// Whole-program offline repository runs around the moment a published tree stands: bytes a put-back left beside their place, a folder relinked or unmounted once the tree stands or while the run removes its staging folder, and what a dry run says of an interrupted publish.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/offline_repository_fixture.h"

namespace {

using namespace offline_e2e;

const std::string kSecondPackage = PackagePath(Paths::kSecondApp, "7.1.0.5/ves-linux.deb");
const std::string kSecondFolder = PackagePath(Paths::kSecondApp, "7.1.0.5");

class OfflineRepositoryAfterStands : public OfflineRepository {
 protected:
  void SetUp() override {
    OfflineRepository::SetUp();
    Serve();
    out_ = dir_ / "out";
  }

  // The kit's repository after the server dropped the second application's
  // version folder: its package and changelog moved to the next version.
  kit::RepositoryTree TreeWithoutTheSecondVersionFolder() const {
    kit::RepositoryTree tree = ChangedTree();
    kit::MoveFileNamedByMetadata(tree, PackagePath(Paths::kSecondApp, "7.1.0.5/changelog.txt"),
                                 PackagePath(Paths::kSecondApp, "7.1.0.6/changelog.txt"));
    return tree;
  }

  // The server changes both packages under their names; a run is killed at
  // the rename of a document that changed with them into the output, once
  // both packages are in.
  void KilledAtADocument() {
    const Tree before = TreeOf(dir_ / "root/v1");
    ReplaceServedTree(PackagesChangedUnderTheirNames(StandardTree(), '\x01'));
    const std::string document = ChangedDocument(
        before, TreeOf(dir_ / "root/v1"),
        {kSecondPackage, PackagePath(Paths::kFirstApp, "8.0.0.1/vfs-linux.rpm")});
    ASSERT_FALSE(document.empty());
    WithFaults({{"SKERRY_TEST_RENAME_FAULT", out_ + "/" + document}, {"SKERRY_TEST_RENAME_FAULT_KILL", "1"}});
    const auto r = Run(Args(out_));
    env_.clear();
    ASSERT_EQ(r.signal, SIGKILL) << r.out;
    ASSERT_EQ(StagingFoldersIn(out_).size(), 1u);
  }

  // The run ended saying the output does not serve its tree, naming files
  // below `out`/com.
  void RelinkedAtEachRemovalOfTheStagingFolder(bool earlier);

  static void ExpectNotServedBelowCom(const test::ProgramResult& r, const std::string& out) {
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_TRUE(HasLineWith(r.out, {"[error] The output directory does not serve the file this run published at '" +
                                    out + "/com/"}))
        << r.out;
    EXPECT_EQ(Lines(r.out).back(),
              "[error] The offline repository was published, but the output directory does not serve it: the files "
              "named above changed while it went in, and what it no longer holds was left in place")
        << r.out;
  }

  std::string out_;
};

// A run killed while it published onto the disk mounted at out/com, where
// what it replaces is kept beside its place; someone else's file then lands
// where it placed the second package, so the next run cannot put those
// bytes back: they stay beside it, named. That run publishes a tree without
// their version folder, and so does the one after it: the folder stays with
// the bytes alone, every run names them, and the output serves the tree.
TEST_F(OfflineRepositoryAfterStands, BytesAPutBackLeftInAFolderTheNextTreeLacksStayAndAreNamed) {
  auto r = Run(Args(out_));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::string original = test::ReadFile(out_ + "/" + kSecondPackage);
  fs::rename(out_ + "/com", dir_ / "com-copy");
  fs::create_directory(out_ + "/com");
  const ScopedTmpfs disk(out_ + "/com", "16m");
  if (!disk.mounted()) GTEST_SKIP() << "this test may not mount a file system";
  fs::copy(dir_ / "com-copy", out_ + "/com", fs::copy_options::recursive);
  KilledAtADocument();
  const std::string stopped = *StagingFoldersIn(out_).begin();
  test::WriteFile(out_ + "/" + kSecondPackage + ".other", "someone else's");
  fs::rename(out_ + "/" + kSecondPackage + ".other", out_ + "/" + kSecondPackage);
  ReplaceServedTree(TreeWithoutTheSecondVersionFolder());
  const Tree served = TreeOf(dir_ / "root/v1");
  ASSERT_TRUE(std::none_of(served.begin(), served.end(),
                           [](const auto& entry) { return entry.first.rfind(kSecondFolder + "/", 0) == 0; }));

  std::string kept;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    r = Run(Args(out_));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    ASSERT_TRUE(fs::is_directory(out_ + "/" + kSecondFolder)) << r.out;
    if (run == 1) {
      for (const std::string& name : NamesIn(out_ + "/" + kSecondFolder))
        if (name.rfind(".skerry-kept-", 0) == 0) kept = out_ + "/" + kSecondFolder + "/" + name;
      ASSERT_FALSE(kept.empty()) << r.out;
      EXPECT_TRUE(HasLine(r.out, "[warning] Unable to put back '" + out_ + "/" + kSecondPackage +
                                     "' Error:File exists: what it held before is kept at '" + kept + "'"))
          << r.out;
    }
    EXPECT_TRUE(HasLine(r.out, "[warning] What '" + out_ + "/" + kSecondPackage +
                                   "' held before an interrupted publish could not be put back: it is kept at '" +
                                   kept + "'"))
        << r.out;
    // The folder the tree lacks holds the kept bytes and nothing else.
    EXPECT_EQ(NamesIn(out_ + "/" + kSecondFolder), std::vector<std::string>{fs::path(kept).filename()});
    EXPECT_EQ(test::ReadFile(kept), original);
    EXPECT_EQ(StagingFoldersIn(out_), std::set<std::string>{stopped});
    Tree published = WithoutRunEntries(TreeOf(out_));
    published.erase(fs::path(kept).lexically_relative(out_).string());
    EXPECT_EQ(DifferentFiles(served, published), "");
  }
}

// `out/com` relinked to an older copy, or the disk mounted there unmounted
// to show the older copy below it, as the tree is marked standing (held at
// the rename of that mark): the run never ends with 0 while the output
// serves another tree. It names the files below com, ends saying the
// output does not serve the tree, and leaves what that tree lacks in the
// copy it was placed in; the older copy is untouched, and the next run
// publishes there.
TEST_F(OfflineRepositoryAfterStands, AFolderRelinkedOrUnmountedAsTheTreeIsMarkedStandingIsNeverReportedPublished) {
  for (const bool relink : {true, false}) {
    SCOPED_TRACE(relink ? "out/com relinked to an older copy" : "the disk at out/com unmounted");
    ReplaceServedTree(StandardTree());
    const std::string out = dir_ / (relink ? "out-relinked" : "out-unmounted");
    auto r = Run(Args(out));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const Tree first = WithoutRunEntries(TreeThroughLinks(out));
    const std::string older = dir_ / (relink ? "older-relinked" : "older-unmounted");
    const std::string current = dir_ / (relink ? "current-relinked" : "current-unmounted");
    fs::copy(out + "/com", older, fs::copy_options::recursive);
    std::optional<ScopedTmpfs> disk;
    ComThatCanTurnToAnOlderCopy(out, relink, older, current, disk);
    if (disk && !disk->mounted()) GTEST_SKIP() << "this test may not mount a file system";
    const Tree olderBefore = TreeOf(older);
    ReplaceServedTree(TreeWithoutTheSecondVersionFolder());
    const Tree served = TreeOf(dir_ / "root/v1");
    const std::string release = dir_ / (relink ? "release-relinked" : "release-unmounted");
    // The mark is the file "publish.stands" of the run's staging folder.
    WithFaults({{"SKERRY_TEST_RENAME_FAULT", "/publish.stands"},
                {"SKERRY_TEST_RENAME_FAULT_UNDER", out + "/"},
                {"SKERRY_TEST_RENAME_FAULT_WAIT", release}});
    bool held = false;
    r = Run(Args(out), [&](pid_t) {
      for (int i = 0; i < 3000 && !test::Exists(release + ".reached"); ++i) usleep(10 * 1000);
      held = test::Exists(release + ".reached");
      if (held) TurnComToTheOlderCopy(out, relink, older);
      test::WriteFile(release, "");
    });
    env_.clear();
    ASSERT_TRUE(held) << r.out;
    ExpectNotServedBelowCom(r, out);
    // The output serves the older copy, untouched; the tree stands in the
    // copy it was placed in, which keeps what the tree lacks.
    EXPECT_EQ(TreeOf(older), olderBefore);
    EXPECT_EQ(DifferentFiles(first, WithoutRunEntries(TreeThroughLinks(out))), "");
    if (relink) {
      EXPECT_EQ(fs::read_symlink(out + "/com"), older);
      const std::string below = current + "/" + fs::path(kSecondPackage).lexically_relative("com").string();
      EXPECT_TRUE(test::Exists(below)) << below;
      const std::string placed = current + "/" + fs::path(PackagePath(Paths::kSecondApp, "7.1.0.6/ves-linux.deb"))
                                                     .lexically_relative("com")
                                                     .string();
      EXPECT_TRUE(test::Exists(placed)) << placed;
    }
    EXPECT_EQ(StagingFoldersIn(out), std::set<std::string>{});
    r = Run(Args(out));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(DifferentFiles(served, WithoutRunEntries(TreeThroughLinks(out))), "");
  }
}

// Whether the child `pid`, not yet waited for, has ended.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const size_t name = text.rfind(')');
  return name == std::string::npos || name + 2 >= text.size() || text[name + 2] == 'Z' || text[name + 2] == 'X';
}

// `out/com` a folder link, turned to an older copy of what it led to while
// the run removes what lies below its staging folder: held at one removal
// there per run, each one after the last, each run replacing the same files
// (the package of the one application a filter keeps, and the documents
// naming it) with new bytes. The run never ends with 0 while the output
// serves another tree: held once its tree stood, it names the files below
// com and ends saying the output does not serve the tree. The first run the
// cue no longer holds publishes. With `earlier`, each run finds the staging
// folder of an earlier run whose record cannot be read (what it changed is
// not known): it goes with a run that publishes the whole tree, and stays
// with one that ends not serving it.
void OfflineRepositoryAfterStands::RelinkedAtEachRemovalOfTheStagingFolder(bool earlier) {
  // One application: few folders in the staging folder, so few removals.
  test::WriteFile(dir_ / "filter.json", R"({"products": [{"app_id": ")" + std::string(Paths::kSecondApp) + R"("}]})");
  const std::vector<std::string> args = Args(out_, {"--filterFilePath", dir_ / "filter.json"});
  auto r = Run(args);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  std::string current = dir_ / "copy-0";
  MoveComBehindALink(out_, current);
  // The earlier folder holds no "tree": with it, the runs are held only in
  // the removal of their own folder's tree, before the earlier one's turn.
  const std::string unknown = out_ + "/.skerry-staging-0000000a";
  const std::string cue = earlier ? "/tree" : out_ + "/.skerry-staging-";
  ASSERT_EQ(out_.find(cue), std::string::npos);
  std::set<std::string> left;
  if (earlier) left = {unknown};
  kit::RepositoryTree tree = StandardTree();
  int notServed = 0;
  bool held = true;
  for (int step = 1; held; ++step) {
    SCOPED_TRACE("held at removal " + std::to_string(step));
    ASSERT_LT(step, 200);
    if (earlier && !fs::exists(unknown)) {
      fs::create_directories(unknown + "/kept");
      test::WriteFile(unknown + "/.skerry-staging", "x");
      test::WriteFile(unknown + "/publish.record", "skerry publish record 1\nreplaced 1 x 1 2 3 a/b\nplacing\n");
      test::WriteFile(unknown + "/kept/1", "what a/b held");
    }
    const std::string older = dir_ / ("copy-" + std::to_string(step));
    fs::copy(current, older, fs::copy_options::recursive);
    // The masks, XORed one after another, give 1, 2, 3, ...: new bytes each time.
    tree = PackagesChangedUnderTheirNames(tree, static_cast<char>(step ^ (step - 1)));
    ReplaceServedTree(tree);
    const std::string release = dir_ / ("release-" + std::to_string(step));
    WithFaults({{"SKERRY_TEST_REMOVE_FAULT", cue},
                {"SKERRY_TEST_REMOVE_FAULT_NTH", std::to_string(step)},
                {"SKERRY_TEST_REMOVE_FAULT_WAIT", release}});
    held = false;
    r = Run(args, [&](pid_t pid) {
      for (int i = 0; i < 12000 && !test::Exists(release + ".reached") && !Ended(pid); ++i) usleep(10 * 1000);
      held = test::Exists(release + ".reached");
      if (held) TurnComToTheOlderCopy(out_, true, older);
      test::WriteFile(release, "");
    });
    env_.clear();
    // Reported published exactly where the output serves the new bytes.
    EXPECT_EQ(test::ReadFile(dir_ / "root/v1/" + kSecondPackage) == test::ReadFile(out_ + "/" + kSecondPackage),
              r.exitCode == 0)
        << r.out;
    if (r.exitCode == 0) {
      // Held before the publish, if at all: the tree went into the copy com
      // led to by then.
      if (held) current = older;
      EXPECT_EQ(StagingFoldersIn(out_), std::set<std::string>{}) << r.out;
    } else {
      ++notServed;
      EXPECT_TRUE(held) << r.out;
      ExpectNotServedBelowCom(r, out_);
      EXPECT_EQ(StagingFoldersIn(out_), left) << r.out;
      // com leads to the copy the tree went into again.
      fs::remove(out_ + "/com");
      fs::create_directory_symlink(current, out_ + "/com");
    }
  }
  EXPECT_GT(notServed, 0);
}

TEST_F(OfflineRepositoryAfterStands, AFolderRelinkedWhileTheRunRemovesItsStagingFolderIsNeverReportedPublished) {
  RelinkedAtEachRemovalOfTheStagingFolder(false);
}

TEST_F(OfflineRepositoryAfterStands, AFolderRelinkedWhileTheRunRemovesItsStagingFolderKeepsWhatEarlierRunsLeft) {
  RelinkedAtEachRemovalOfTheStagingFolder(true);
}

// A dry run after a publish of this build was killed: it names the
// interrupted publish of the output it was given ("serves a mix of two
// trees", with its staging folder) and changes nothing there: the output
// and the staging folder byte for byte and inode for inode, its lock file
// as it was, nothing made beside it. The next run that publishes puts back
// and publishes.
TEST_F(OfflineRepositoryAfterStands, ADryRunNamesAnInterruptedPublishOfTheOutputAndChangesNothing) {
  auto r = Run(Args(out_));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  KilledAtADocument();
  const std::string stopped = *StagingFoldersIn(out_).begin();
  const std::map<std::string, test::Entry> entries = test::EntriesOf(out_);
  const std::map<std::string, int64_t> times = ModificationTimesOf(out_);
  const std::vector<std::string> top = NamesIn(out_);
  struct stat lock {};
  ASSERT_EQ(::lstat((out_ + "/.skerry-lock").c_str(), &lock), 0);
  std::vector<std::string> beside = NamesIn(dir_.path());
  beside.push_back("list.csv");
  std::sort(beside.begin(), beside.end());

  r = Run(Args(out_, {"--dryRun", dir_ / "list.csv"}));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(HasLineWith(r.out, {"[warning] The output directory '" + out_ + "' serves a mix of two trees: ",
                                  "Its staging folder: " + stopped}))
      << r.out;
  EXPECT_EQ(test::DifferentEntries(entries, test::EntriesOf(out_)), "");
  EXPECT_EQ(ModificationTimesOf(out_), times);
  EXPECT_EQ(NamesIn(out_), top);
  struct stat lockAfter {};
  ASSERT_EQ(::lstat((out_ + "/.skerry-lock").c_str(), &lockAfter), 0);
  EXPECT_EQ(lockAfter.st_ino, lock.st_ino);
  EXPECT_EQ(lockAfter.st_mtim.tv_sec, lock.st_mtim.tv_sec);
  EXPECT_EQ(lockAfter.st_mtim.tv_nsec, lock.st_mtim.tv_nsec);
  std::vector<std::string> besideAfter = NamesIn(dir_.path());
  std::sort(besideAfter.begin(), besideAfter.end());
  EXPECT_EQ(besideAfter, beside);

  r = Run(Args(out_));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(HasLine(r.out, "[info] Putting back what the interrupted publish of an earlier run replaced: " + stopped))
      << r.out;
  EXPECT_EQ(DifferentFiles(TreeOf(dir_ / "root/v1"), WithoutRunEntries(TreeOf(out_))), "");
}

}  // namespace
