// Whole-program offline repository runs after a failed undo: what it kept stays through killed runs, further failed undos and runs that cannot publish, until a run publishes the whole tree.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/offline_repository_fixture.h"
#include "tests/support/fixtures/immutable_file.h"

namespace {

using namespace offline_e2e;

const std::string kFirstPackage = PackagePath(Paths::kFirstApp, "8.0.0.1/vfs-linux.rpm");
const std::string kSecondPackage = PackagePath(Paths::kSecondApp, "7.1.0.5/ves-linux.deb");

// The staging folders at the top of the output, by full path.
std::vector<std::string> StagingFoldersIn(const std::string& output) {
  std::vector<std::string> found;
  for (const std::string& name : NamesIn(output))
    if (name.rfind(".skerry-staging-", 0) == 0) found.push_back(output + "/" + name);
  return found;
}

class KeptBytes : public OfflineRepository {
 protected:
  // The server changes both packages under their names (with `mask`).
  // Returns a document that changes with them.
  std::string ChangePackages(char mask) {
    const Tree served = TreeOf(dir_ / "root/v1");
    tree_ = PackagesChangedUnderTheirNames(tree_, mask);
    ReplaceServedTree(tree_);
    const std::string document = ChangedDocument(served, TreeOf(dir_ / "root/v1"), {kFirstPackage, kSecondPackage});
    EXPECT_FALSE(document.empty());
    return document;
  }

  // The environment that stops the program at the rename of `target`.
  void StopAt(const std::string& target, std::map<std::string, std::optional<std::string>> more) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    env_ = {{"LD_PRELOAD", RENAME_FAULT_PATH},
            {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"},
            {"SKERRY_TEST_RENAME_FAULT", target}};
    env_.insert(more.begin(), more.end());
  }

  // A run whose first changed document fails to go in while the folder of
  // the first package takes no change any more: its undo cannot put that
  // package back. Returns where its line says the package's old bytes are kept.
  std::string FailedUndo(const std::string& out, char mask) {
    const std::string document = ChangePackages(mask);
    const std::string frozen = fs::path(out + "/" + kFirstPackage).parent_path();
    StopAt(out + "/" + document, {{"SKERRY_TEST_RENAME_FAULT_FREEZE", frozen}});
    const auto r = Run(Args(out));
    env_.clear();
    test::SetImmutable(frozen, false);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    const std::string kept = KeptAt(r.out, out + "/" + kFirstPackage);
    EXPECT_FALSE(kept.empty()) << r.out;
    return kept;
  }

  // A run killed by SIGKILL at the rename of a changed document.
  void KilledWhilePublishing(const std::string& out, char mask) {
    const std::string document = ChangePackages(mask);
    StopAt(out + "/" + document, {{"SKERRY_TEST_RENAME_FAULT_KILL", "1"}});
    const auto r = Run(Args(out));
    env_.clear();
    EXPECT_EQ(r.signal, SIGKILL) << r.out;
  }

  kit::RepositoryTree tree_;
};

// A failed undo keeps the first package's old bytes and names the place;
// then a run is killed while publishing (or a second undo fails), and a run
// cannot publish because the server answers 500 for a package. The old
// bytes are still where the first line said, on the output's disk; the next
// run publishes the served tree whole and leaves no staging folder.
TEST_F(KeptBytes, WhatAFailedUndoNamedStaysUntilARunPublishes) {
  fs::create_directories(dir_ / "probe");
  if (!test::ScopedImmutable(dir_ / "probe").set()) GTEST_SKIP() << "no immutable folders on this file system";
  for (const char* then : {"a run killed while publishing", "a second failed undo"}) {
    SCOPED_TRACE(then);
    fs::remove_all(dir_ / "out");
    fs::remove_all(dir_ / "work");
    fs::remove_all(dir_ / "root");
    Serve();
    tree_ = StandardTree();
    const std::string out = dir_ / "out";
    auto r = Run(Args(out));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const std::string old = test::ReadFile(out + "/" + kFirstPackage);

    const std::string kept = FailedUndo(out, '\x01');
    ASSERT_FALSE(kept.empty());
    ASSERT_EQ(test::ReadFile(kept), old);
    std::string second;
    if (std::string(then) == "a second failed undo") {
      second = FailedUndo(out, '\x02');
      ASSERT_FALSE(second.empty());
      EXPECT_NE(second, kept);
    } else {
      KilledWhilePublishing(out, '\x02');
    }
    EXPECT_EQ(test::ReadFile(kept), old);

    test::WriteFile(dir_ / "control", "/v1/" + kSecondPackage + " 500\n");
    r = Run(Args(out));
    test::WriteFile(dir_ / "control", "");
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_TRUE(HasLineWith(r.out, {"/" + kSecondPackage, "failed with"})) << r.out;
    // Still where its line said, on the output's disk, with the old bytes.
    EXPECT_TRUE(test::Exists(kept)) << r.out;
    EXPECT_EQ(test::ReadFile(kept), old);
    EXPECT_EQ(fs::path(kept).string().rfind(out + "/.skerry-staging-", 0), 0u) << kept;
    if (!second.empty()) {
      EXPECT_TRUE(test::Exists(second)) << r.out;
    } else {
      // The killed run's copy of the first package is a later one than the
      // copy the failed undo named: it goes, saying which copy stays.
      EXPECT_TRUE(HasLineWith(r.out, {"[info] Removing '", "', a later copy of '" + kFirstPackage +
                                                              "' than the one kept at '" + kept +
                                                              "', which stays until a run publishes the whole tree"}))
          << r.out;
    }

    r = Run(Args(out));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(WithoutRunEntries(TreeOf(out)), TreeOf(dir_ / "root/v1"));
    EXPECT_EQ(StagingFoldersIn(out), std::vector<std::string>{});
  }
}

}  // namespace
