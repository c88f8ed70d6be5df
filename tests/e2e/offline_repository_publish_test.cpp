// Whole-program offline repository runs at the edges of publishing: an undo that cannot put back, packages that cannot be replaced, links, other disks, obsolete entries, modes.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/offline_repository_fixture.h"
#include "tests/support/fixtures/immutable_file.h"

namespace {

using namespace offline_e2e;

// Clears the immutable flag of a folder when it goes, whoever set it.
class ImmutableGuard {
 public:
  explicit ImmutableGuard(std::string path) : path_(std::move(path)) {}
  ~ImmutableGuard() { test::SetImmutable(path_, false); }
  ImmutableGuard(const ImmutableGuard&) = delete;
  ImmutableGuard& operator=(const ImmutableGuard&) = delete;

 private:
  std::string path_;
};

// Every name below `folder` (links not followed) that holds `part`.
std::vector<std::string> NamesBelowWith(const std::string& folder, const std::string& part) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.path().filename().string().find(part) != std::string::npos) found.push_back(entry.path());
  return found;
}

// The inode of every plain file below `folder`.
std::set<ino_t> InodesBelow(const std::string& folder) {
  std::set<ino_t> inodes;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) inodes.insert(info.st_ino);
  }
  return inodes;
}

const std::string kFirstPackage = PackagePath(Paths::kFirstApp, "8.0.0.1/vfs-linux.rpm");
const std::string kSecondPackage = PackagePath(Paths::kSecondApp, "7.1.0.5/ves-linux.deb");

// A publish whose first changed document fails to go in, at a moment when
// the folder of a package it replaced takes no change any more (it became
// immutable): the undo cannot put that package back. The run keeps its old
// bytes, names them and where they are, and its last line says the output
// could not be put back; the next run puts them back first, publishes the
// served tree, and nothing of the failed run stays.
TEST_F(OfflineRepository, AnUndoThatCannotPutAPackageBackKeepsItsOldBytesAndSaysSo) {
  fs::create_directories(dir_ / "probe");
  if (!test::ScopedImmutable(dir_ / "probe").set()) GTEST_SKIP() << "no immutable folders on this file system";
  Serve();
  const std::string out = dir_ / "out";
  auto r = Run(Args(out));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const Tree served = TreeOf(dir_ / "root/v1");
  ReplaceServedTree(PackagesChangedUnderTheirNames(StandardTree()));
  const std::string document = ChangedDocument(served, TreeOf(dir_ / "root/v1"), {kFirstPackage, kSecondPackage});
  ASSERT_FALSE(document.empty());
  const std::map<std::string, test::Entry> before = test::EntriesOf(out);
  const std::string frozen = fs::path(out + "/" + kFirstPackage).parent_path();
  {
    const ImmutableGuard guard(frozen);
    const char* asan = std::getenv("ASAN_OPTIONS");
    env_ = {{"LD_PRELOAD", RENAME_FAULT_PATH},
            {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"},
            {"SKERRY_TEST_RENAME_FAULT", out + "/" + document},
            {"SKERRY_TEST_RENAME_FAULT_FREEZE", frozen}};
    r = Run(Args(out));
    env_.clear();
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_TRUE(HasLineWith(r.out, {"[error] Unable to rename the new file into '" + out + "/" + document + "'"}))
        << r.out;
    const std::string kept = KeptAt(r.out, out + "/" + kFirstPackage);
    ASSERT_FALSE(kept.empty()) << r.out;
    EXPECT_EQ(test::ReadFile(kept), before.at(kFirstPackage).bytes);
    EXPECT_EQ(Lines(r.out).back(),
              "[error] The offline repository was not created, and the output directory could not be put back as "
              "it was: what the entries named above held before is kept where each line says, until the next run "
              "that publishes puts it back, before its first request")
        << r.out;
    EXPECT_EQ(r.out.find("left as it was"), std::string::npos) << r.out;
    // The other package went back as it was.
    EXPECT_EQ(test::EntriesOf(out).at(kSecondPackage), before.at(kSecondPackage));
  }
  r = Run(Args(out));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(TreeOf(out), TreeOf(dir_ / "root/v1"));
  EXPECT_EQ(NamesBelowWith(out, ".skerry-staging-"), std::vector<std::string>{});
  EXPECT_EQ(NamesBelowWith(out, ".skerry-kept-"), std::vector<std::string>{});
}

// A published package that the administrator made immutable, or
// append-only, while the server changed it, with the work folder on another
// disk: each run fails naming it, the output stays as it was, name for name
// and byte for byte, with no copy of the package beside it, and nothing is
// said to be not put back.
TEST_F(OfflineRepository, APackageThatCannotBeReplacedFailsEachRunAndLeavesTheOutputAsItWas) {
  for (const test::FileFlag flag : {test::FileFlag::kImmutable, test::FileFlag::kAppendOnly}) {
    SCOPED_TRACE(flag == test::FileFlag::kImmutable ? "immutable" : "append-only");
    fs::remove_all(dir_ / "out");
    fs::remove_all(dir_ / "root");
    Serve();
    ScopedTmpfs work(dir_ / "work", "16m");
    if (!work.mounted()) GTEST_SKIP() << "this test may not mount a file system";
    const std::string out = dir_ / "out";
    auto r = Run(Args(out));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    ReplaceServedTree(PackagesChangedUnderTheirNames(StandardTree()));
    const test::ScopedImmutable pinned(out + "/" + kFirstPackage, flag);
    if (!pinned.set()) GTEST_SKIP() << "no such file flags on this file system";
    const std::map<std::string, test::Entry> before = test::EntriesOf(out);
    for (int run = 1; run <= 3; ++run) {
      SCOPED_TRACE(run);
      r = Run(Args(out));
      EXPECT_EQ(r.exitCode, 1) << r.out;
      EXPECT_TRUE(HasLineWith(r.out, {"[error] ", "'" + out + "/" + kFirstPackage + "' Error:Operation not permitted"}))
          << r.out;
      EXPECT_EQ(r.out.find("Unable to put back"), std::string::npos) << r.out;
      EXPECT_TRUE(HasLine(r.out, "[error] The offline repository was not created: the output directory was left as "
                                 "it was"))
          << r.out;
      EXPECT_EQ(test::DifferentEntries(before, test::EntriesOf(out)), "");
      EXPECT_EQ(NamesBelowWith(out, ".skerry-kept-"), std::vector<std::string>{});
    }
  }
}

// `com` moved to a bigger disk and linked back by the administrator (a link
// to that disk's root): changed and unchanged reruns publish through the
// link, which stays, and nothing of the tree lands on the output's own
// disk. A link to another disk at a name the tree lacks is no mount of the
// output: it goes, and the disk keeps what it holds.
TEST_F(OfflineRepository, AFolderLinkToAnotherDiskIsPublishedThroughAndStays) {
  Serve();
  const std::string out = dir_ / "out";
  auto r = Run(Args(out));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  ScopedTmpfs big(dir_ / "big", "8m");
  ScopedTmpfs other(dir_ / "other", "1m");
  if (!big.mounted() || !other.mounted()) GTEST_SKIP() << "this test may not mount a file system";
  fs::copy(out + "/com", dir_ / "big", fs::copy_options::recursive);
  fs::remove_all(out + "/com");
  fs::create_symlink(dir_ / "big", out + "/com");
  test::WriteFile(dir_ / "other/notes.txt", "the other disk's");
  fs::create_symlink(dir_ / "other", out + "/extra");
  struct stat own {};
  ASSERT_EQ(::stat(out.c_str(), &own), 0);
  for (const char* run : {"unchanged", "changed", "changed again"}) {
    SCOPED_TRACE(run);
    if (std::string(run) == "changed") ReplaceServedTree(ChangedTree());
    if (std::string(run) == "changed again") ReplaceServedTree(PackagesChangedUnderTheirNames(StandardTree()));
    r = Run(Args(out));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_TRUE(fs::is_symlink(out + "/com"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(out + "/extra")));
    EXPECT_EQ(test::ReadFile(dir_ / "other/notes.txt"), "the other disk's");
    EXPECT_EQ(r.out.find("Keeping '"), std::string::npos) << r.out;
    // What the server has below com/ is on the big disk, the rest in the output.
    Tree onBig;
    Tree onOwn;
    for (const auto& [path, bytes] : TreeOf(dir_ / "root/v1")) {
      if (path.rfind("com/", 0) == 0)
        onBig[path.substr(4)] = bytes;
      else
        onOwn[path] = bytes;
    }
    EXPECT_EQ(TreeOf(dir_ / "big"), onBig);
    EXPECT_EQ(TreeOf(out), onOwn);
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "big")) {
      struct stat info {};
      ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
      EXPECT_NE(info.st_dev, own.st_dev) << entry.path();
    }
  }
}

// Work folder and output on one disk: after the work folder was emptied (a
// reboot clears /tmp), the next unchanged rerun makes the two share each
// file again, so that later reruns compare no bytes; neither touches a file
// of the output.
TEST_F(OfflineRepository, AnEmptiedWorkFolderSharesThePublishedFilesAgainAndNothingInTheOutputChanges) {
  Serve();
  const std::string out = dir_ / "out";
  auto r = Run(Args(out));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::map<std::string, test::Entry> published = test::EntriesOf(out);
  const std::map<std::string, int64_t> times = ModificationTimesOf(out);
  fs::remove_all(dir_ / "work");
  for (const char* run : {"after the work folder was emptied", "the next one"}) {
    SCOPED_TRACE(run);
    r = Run(Args(out));
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(test::DifferentEntries(published, test::EntriesOf(out)), "");
    EXPECT_EQ(ModificationTimesOf(out), times);
    const std::set<ino_t> work = InodesBelow(dir_ / "work");
    for (const auto& [path, entry] : published) {
      if (entry.folder || path == "PackageList.data") continue;
      EXPECT_EQ(work.count(entry.inode), 1u) << path << " is not shared with the work folder";
    }
  }
}

// An obsolete folder of twenty files, one of them immutable, on a tmpfs:
// the run goes on past that file, names it, removes the other nineteen, and
// says the tree was published with entries left.
TEST_F(OfflineRepository, AnObsoleteFolderLosesEverythingButTheOneEntryThatCannotGo) {
  Serve();
  ScopedTmpfs disk(dir_ / "out", "8m");
  if (!disk.mounted()) GTEST_SKIP() << "this test may not mount a file system";
  const std::string out = dir_ / "out";
  auto r = Run(Args(out));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  for (int i = 0; i < 20; ++i) test::WriteFileMakingFolders(out + "/old/f" + std::to_string(100 + i), "obsolete");
  const test::ScopedImmutable stuck(out + "/old/f110");
  if (!stuck.set()) GTEST_SKIP() << "no immutable files on this file system";
  r = Run(Args(out));
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_TRUE(HasLine(r.out, "[error] Unable to remove the obsolete entry '" + out +
                                 "/old/f110' Error:Operation not permitted"))
      << r.out;
  EXPECT_EQ(CountContaining(Lines(r.out), "Unable to remove the obsolete entry"), 1u) << r.out;
  EXPECT_EQ(NamesIn(out + "/old"), std::vector<std::string>{"f110"});
  EXPECT_EQ(Lines(r.out).back(),
            "[error] The offline repository was published, but the entries named above that it no longer holds "
            "are still in the output directory")
      << r.out;
  Tree expected = TreeOf(dir_ / "root/v1");
  expected["old/f110"] = "obsolete";
  EXPECT_EQ(TreeOf(out), expected);
}

// A service user outside the output's group, in a tree of 2775 folders the
// administrator gave the web server's group: the folders its run makes keep
// that group and the setgid bit.
TEST_F(OfflineRepository, AServiceUserOutsideTheOutputsGroupMakesFoldersThatKeepItsGroup) {
  if (!CanRunAsNobody()) GTEST_SKIP() << "needs root, the user nobody and setpriv";
  const passwd* nobody = getpwnam("nobody");
  const gid_t web = 33;
  const group* webGroup = getgrgid(web);
  if (webGroup != nullptr) {
    for (char** member = webGroup->gr_mem; *member != nullptr; ++member)
      if (std::string(*member) == "nobody") GTEST_SKIP() << "nobody is in the web server's group here";
  }
  Serve();
  const std::string out = dir_ / "out";
  fs::permissions(dir_.path(), fs::perms(0755));
  for (const std::string& owned : {out, dir_ / "work", dir_ / "tmp"}) {
    fs::create_directories(owned);
    ASSERT_EQ(chown(owned.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << owned;
  }
  auto r = RunAsNobody(Args(out));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  std::vector<fs::path> all = {out};
  for (const auto& entry : fs::recursive_directory_iterator(out)) all.push_back(entry.path());
  for (const fs::path& path : all) {
    ASSERT_EQ(::lchown(path.c_str(), nobody->pw_uid, web), 0) << path;
    if (fs::is_directory(fs::symlink_status(path))) {
      ASSERT_EQ(::chmod(path.c_str(), 02775), 0) << path;
    }
  }
  ReplaceServedTree(ChangedTree());
  r = RunAsNobody(Args(out));
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::string made = out + "/" + PackagePath(Paths::kSecondApp, "7.1.0.6");
  struct stat info {};
  ASSERT_EQ(::stat(made.c_str(), &info), 0);
  EXPECT_EQ(info.st_gid, web);
  EXPECT_EQ(info.st_mode & 07777, 02755u);
}

// Under umask 077 the missing parents of a new output are open to the web
// server like the output; a file left in place with another mode (a package
// list written 0600 by an earlier build) takes the published one, the very
// same file.
TEST_F(OfflineRepository, ParentsOfANewOutputAndFilesLeftInPlaceAreReadableByAll) {
  Serve();
  test::WriteFile(dir_ / "filter.json", R"({"products": [{"app_id": ")" + std::string(Paths::kSecondApp) + R"("}]})");
  const std::string out = dir_ / "site/v1/out";
  const std::vector<std::string> args = Args(out, {"--filterFilePath", dir_ / "filter.json"});
  const mode_t umaskBefore = ::umask(077);
  auto r = Run(args);
  ::umask(umaskBefore);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  for (const std::string& folder : {dir_ / "site", dir_ / "site/v1", out}) {
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms(0755)) << folder;
  }
  const std::string list = out + "/PackageList.data";
  ASSERT_EQ(::chmod(list.c_str(), 0600), 0);
  struct stat before {};
  ASSERT_EQ(::stat(list.c_str(), &before), 0);
  r = Run(args);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  struct stat after {};
  ASSERT_EQ(::stat(list.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0644u);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

}  // namespace

namespace {

// `out/com` relinked to an older copy, or the disk mounted there unmounted
// to show the older copy below it, while the publish places its files (held
// at the rename of its last document, everything else placed by then): every
// step went into the folder the publish judged, so the run finds that the
// output's names no longer serve its tree, takes the publish back where it
// was placed and fails. The copy it placed into holds again what it held,
// the older copy is untouched, the output serves the older tree whole, and
// the next run publishes there.
TEST_F(OfflineRepository, AFolderRelinkedOrUnmountedWhileThePublishPlacesFilesIsTakenBackWhereItWasPlaced) {
  Serve();
  const kit::RepositoryTree changed = PackagesChangedUnderTheirNames(StandardTree());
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
    const Tree currentBefore = TreeOf(relink ? current : out + "/com");
    ReplaceServedTree(changed);
    const Tree served = TreeOf(dir_ / "root/v1");
    const std::string release = dir_ / (relink ? "release-relinked" : "release-unmounted");
    const char* asan = std::getenv("ASAN_OPTIONS");
    // The two changed documents below com are the last renames there; the
    // second is held. A step made through a folder is named by where that
    // folder is: behind the link, the copy it leads to.
    env_ = {{"LD_PRELOAD", RENAME_FAULT_PATH},
            {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"},
            {"SKERRY_TEST_RENAME_FAULT", "/metadata3"},
            {"SKERRY_TEST_RENAME_FAULT_UNDER", (relink ? current : out + "/com") + "/"},
            {"SKERRY_TEST_RENAME_FAULT_NTH", "2"},
            {"SKERRY_TEST_RENAME_FAULT_WAIT", release}};
    r = Run(Args(out), [&](pid_t) {
      for (int i = 0; i < 3000 && !test::Exists(release + ".reached"); ++i) usleep(10 * 1000);
      ASSERT_TRUE(test::Exists(release + ".reached"));
      TurnComToTheOlderCopy(out, relink, older);
      test::WriteFile(release, "");
    });
    env_.clear();
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_TRUE(HasLineWith(r.out, {"[error] The output directory does not serve the file this run published at '" +
                                    out + "/com/"}))
        << r.out;
    EXPECT_EQ(Lines(r.out).back(), "[error] The offline repository was not created: the output directory was left as "
                                   "it was")
        << r.out;
    // The output serves the older tree, whole; the older copy is as it was,
    // and so is the copy the publish placed into (the disk, once unmounted,
    // is no longer to be seen).
    EXPECT_EQ(DifferentFiles(first, WithoutRunEntries(TreeThroughLinks(out))), "");
    EXPECT_EQ(TreeOf(older), olderBefore);
    if (relink) {
      EXPECT_EQ(fs::read_symlink(out + "/com"), older);
      EXPECT_EQ(TreeOf(current), currentBefore);
    }
    EXPECT_EQ(StagingFoldersIn(out), std::set<std::string>{});
    r = Run(Args(out));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(DifferentFiles(served, WithoutRunEntries(TreeThroughLinks(out))), "");
  }
}

}  // namespace
