// Tests of the updater's file helpers: enumeration, checked deletion, folder trees, whole files and unique names.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <set>
#include <string>
#include <vector>

#include "common/platform/text/buffer.h"
#include "common/platform/os/os_file.h"
#include "tests/support/fixtures/file_size_limit.h"
#include "tests/support/fixtures/temp_dir.h"
#include "updater/net/transport/http/file_helpers.h"

namespace {

std::vector<std::string> Enumerate(const std::string& folder, const char* pattern, uint32_t mask) {
  std::vector<std::string> names;
  for (const char* path : CFileEnumerator(folder.c_str(), pattern, mask)) {
    // Each path yielded starts with the folder and a slash, which are stripped to leave the bare
    // name.
    names.emplace_back(path + folder.size() + 1);
  }
  return names;
}

TEST(CFileEnumerator, ListsEntriesByPatternAndKind) {
  test::TempDir dir;
  test::WriteFileMakingFolders(dir / "em001.dat", "a");
  test::WriteFileMakingFolders(dir / "em001.dat.old", "b");
  test::WriteFileMakingFolders(dir / "em002.dat", "c");
  // A hidden name that matches the pattern, and next a folder named em1.dat, check that neither is
  // listed as a regular file.
  test::WriteFileMakingFolders(dir / ".em003.dat", "hidden");
  ASSERT_EQ(OsCreateDirectoryRecursive((dir / "em1.dat").c_str()), 0);
  ASSERT_EQ(OsCreateDirectoryRecursive((dir / "7").c_str()), 0);

  // em001.dat.old is left out, so the pattern must match the whole name, not a prefix.
  EXPECT_EQ(Enumerate(dir.path(), "em*.dat", kOsFileAttrRegular),
            (std::vector<std::string>{"em001.dat", "em002.dat"}));
  EXPECT_EQ(Enumerate(dir.path(), "em*.dat.old", kOsFileAttrRegular),
            (std::vector<std::string>{"em001.dat.old"}));
  EXPECT_EQ(Enumerate(dir.path(), "*", kOsFileAttrDirectory),
            (std::vector<std::string>{"7", "em1.dat"}));
  // A missing folder yields nothing rather than an error.
  EXPECT_TRUE(Enumerate(dir / "missing", "*", 0).empty());
  EXPECT_TRUE(Enumerate(dir.path(), "*.pic", kOsFileAttrRegular).empty());

  // "em*" counts em001.dat, em001.dat.old and em002.dat but not the folder em1.dat or the hidden
  // file. A trailing slash changes nothing, a missing folder counts 0 and a null folder gives -1.
  EXPECT_EQ(CountFolderFiles(dir.path().c_str(), "em*"), 3);
  EXPECT_EQ(CountFolderFiles((dir.path() + "/").c_str(), "*"), 3);
  EXPECT_EQ(CountFolderFiles((dir / "missing").c_str(), "*"), 0);
  EXPECT_EQ(CountFolderFiles(nullptr, "*"), -1);
  EXPECT_TRUE(DirectoryExists(dir.path().c_str()));
  EXPECT_FALSE(DirectoryExists((dir / "em001.dat").c_str()));
}

// Runs a child that holds an exclusive lock on `path` until `release` is closed.
pid_t HoldLockInChild(const std::string& path, int* release) {
  // The ready pipe carries 'y' or 'n' once the child has tried the lock. The hold pipe keeps the
  // child blocked in read until the parent closes its write end and the read sees end of file.
  int ready[2];
  int hold[2];
  if (pipe(ready) != 0 || pipe(hold) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    close(hold[1]);
    int fd = open(path.c_str(), O_RDONLY);
    char c = flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(hold[0], &c, 1);
    _exit(0);
  }
  close(ready[1]);
  close(hold[0]);
  char c = 0;
  (void)!read(ready[0], &c, 1);
  close(ready[0]);
  *release = hold[1];
  // The write end goes to the caller even when the lock failed, so the caller can still release
  // the child.
  return c == 'y' ? child : -1;
}

TEST(DeleteFileChecked, LeavesAFileThatAnotherProcessHoldsLocked) {
  test::TempDir dir;
  const std::string path = dir / "em001.dat";
  test::WriteFile(path, "module");
  int release = -1;
  pid_t child = HoldLockInChild(path, &release);
  ASSERT_GT(child, 0);
  // While another process holds the lock, the checked delete gives 0x1021 and leaves the file.
  EXPECT_EQ(DeleteFileChecked(path.c_str(), kDeleteIfUnlocked), 0x1021);
  EXPECT_TRUE(test::Exists(path));
  close(release);
  int status = 0;
  // Reaping the child makes sure its lock is gone before the next deletes.
  waitpid(child, &status, 0);

  // kDeleteKeep gives 0 without deleting. A later delete removes the file, and deleting a file
  // that is gone gives 0 in both modes.
  EXPECT_EQ(DeleteFileChecked(path.c_str(), kDeleteKeep | kDeleteIfUnlocked), 0);
  EXPECT_TRUE(test::Exists(path));
  EXPECT_EQ(DeleteFileChecked(path.c_str(), kDeleteIfUnlocked), 0);
  EXPECT_FALSE(test::Exists(path));
  EXPECT_EQ(DeleteFileChecked(path.c_str(), kDeleteIfUnlocked), 0);
  EXPECT_EQ(DeleteFileChecked(path.c_str(), 0), 0);
  // A folder is not a file to delete.
  EXPECT_EQ(DeleteFileChecked(dir.path().c_str(), 0), 0x1021);
}

TEST(DeleteFolderTree, NeverFollowsLinksAndKeepsFoldersWithHiddenNames) {
  test::TempDir dir;
  const std::string outside = dir / "outside";
  test::WriteFileMakingFolders(outside + "/keep.txt", "keep");
  const std::string tree = dir / "tree";
  test::WriteFileMakingFolders(tree + "/a/b/file", "x");
  test::WriteFileMakingFolders(tree + "/top", "y");
  // A folder link inside the tree, a file link and a dangling link: each must be removed as a
  // link, never followed.
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/link").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/keep.txt").c_str(), (tree + "/filelink").c_str()), 0);
  ASSERT_EQ(symlink((dir / "nothing").c_str(), (tree + "/dangling").c_str()), 0);

  EXPECT_EQ(DeleteFolderTree(tree.c_str(), true, 0), 0u);
  EXPECT_FALSE(test::Exists(tree));
  EXPECT_EQ(test::ReadFile(outside + "/keep.txt"), "keep");

  // The folder given is itself a link: only the link goes.
  const std::string linked = dir / "linked";
  ASSERT_EQ(symlink(outside.c_str(), linked.c_str()), 0);
  // A contents-only deletion through the link's name with a trailing slash removes nothing.
  // Deleting the folder itself removes just the link, and the target's file stays.
  EXPECT_EQ(DeleteFolderTree((linked + "/").c_str(), false, 0), 0u);
  EXPECT_TRUE(test::Exists(linked));
  EXPECT_EQ(DeleteFolderTree(linked.c_str(), true, 0), 0u);
  EXPECT_FALSE(test::Exists(linked));
  EXPECT_EQ(test::ReadFile(outside + "/keep.txt"), "keep");

  // Hidden names are not listed: the folder stays with them.
  const std::string hidden = dir / "hidden";
  test::WriteFileMakingFolders(hidden + "/.hidden", "h");
  test::WriteFileMakingFolders(hidden + "/seen", "s");
  // The hidden file is not listed, so the folder cannot be removed: 0xFFFFFFFF, with the visible
  // file gone. A contents-only deletion of the same folder gives 0.
  EXPECT_EQ(DeleteFolderTree(hidden.c_str(), true, 0), 0xFFFFFFFFu);
  EXPECT_TRUE(test::Exists(hidden + "/.hidden"));
  EXPECT_FALSE(test::Exists(hidden + "/seen"));
  EXPECT_EQ(DeleteFolderTree(hidden.c_str(), false, 0), 0u);

  // A missing folder fails only when the folder itself was to be removed.
  EXPECT_EQ(DeleteFolderTree((dir / "missing").c_str(), true, 0), 0xFFFFFFFFu);
  EXPECT_EQ(DeleteFolderTree((dir / "missing").c_str(), false, 0), 0u);

  // A contents-only deletion keeps the folder.
  test::WriteFileMakingFolders(dir / "keepme/x", "x");
  EXPECT_EQ(DeleteFolderTree((dir / "keepme").c_str(), false, 0), 0u);
  EXPECT_TRUE(DirectoryExists((dir / "keepme").c_str()));
  EXPECT_FALSE(test::Exists(dir / "keepme/x"));
}

TEST(WholeFiles, ReadAndWriteWithFoldersAndReportShortWrites) {
  test::TempDir dir;
  const std::string path = dir / "deep/er/file.bin";
  const std::string data(10000, 'd');
  // The deep parent folders are created by the write itself.
  ASSERT_EQ(WriteBufferToFile(path.c_str(), data.data(), data.size()), 0);
  CBuffer buffer;
  ASSERT_EQ(ReadFileToBuffer(path.c_str(), buffer), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Length()), data);
  CBuffer none;
  // A missing file to read, and a write under a regular-file parent, both give 0x1016.
  EXPECT_EQ(ReadFileToBuffer((dir / "none").c_str(), none), 0x1016);
  // A parent that is a regular file: nothing can be created.
  EXPECT_EQ(WriteBufferToFile((dir / "deep/er/file.bin/x").c_str(), "a", 1), 0x1016);

  // Cut short by a file-size limit: 0x1017, and the old content stays.
  const int status = test::RunWithFileSizeLimit(4096, [&] {
    const std::string big(100000, 'b');
    return WriteBufferToFile(path.c_str(), big.data(), big.size()) == 0x1017 ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(test::ReadFile(path), data);
}

TEST(CreateParentFolder, MakesTheFolderBeforeTheLastSlash) {
  test::TempDir dir;
  // The folder before the last slash is made. A name with no slash has no parent to make and gives
  // 0, and a parent under a regular file gives 0x1018.
  EXPECT_EQ(CreateParentFolder((dir / "a/b/c.txt").c_str()), 0);
  EXPECT_TRUE(DirectoryExists((dir / "a/b").c_str()));
  EXPECT_EQ(CreateParentFolder("plain"), 0);
  test::WriteFileMakingFolders(dir / "file", "f");
  EXPECT_EQ(CreateParentFolder((dir / "file/sub/x").c_str()), 0x1018);

  // The copy creates n/e before writing w, while a missing source makes it return false.
  EXPECT_TRUE(CopyFileCreatingDirs((dir / "file").c_str(), (dir / "n/e/w").c_str(), kOsFileReplace,
                                   true));
  EXPECT_EQ(test::ReadFile(dir / "n/e/w"), "f");
  EXPECT_FALSE(CopyFileCreatingDirs((dir / "none").c_str(), (dir / "n/x").c_str(), 0, false));
}

TEST(UniqueNames, PickFreeNamesWithoutCreatingThem) {
  test::TempDir dir;
  const std::string pattern = dir / "kalv%08X.kup";
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    // Each call fills %08X in the pattern and returns a name not yet on disk, without creating it;
    // over 20 calls at least two names differ.
    const std::string name = MakeUniqueNameString(pattern.c_str());
    ASSERT_FALSE(name.empty());
    EXPECT_FALSE(test::Exists(name));
    names.insert(name);
  }
  EXPECT_GT(names.size(), 1u);
  // Every candidate exists: 32 tries, then no name.
  const std::string fixed = dir / "fixed";
  test::WriteFile(fixed, "x");
  char out[64];
  // With no format field every candidate is the existing file, so after 32 tries no name comes
  // back: false from the buffer form and an empty string from the string form.
  EXPECT_FALSE(MakeUniqueName(fixed.c_str(), out, sizeof out));
  EXPECT_TRUE(MakeUniqueNameString(fixed.c_str()).empty());
}

TEST(CTempFolder, MakesAFolderAndRemovesItWithItsContents) {
  test::TempDir dir;
  // A '%' in the parent's name is part of the name, not of the pattern.
  const std::string parent = dir / "per%scent";
  std::string made;
  {
    CTempFolder temp(parent.c_str());
    ASSERT_NE(temp.Path(), nullptr);
    made = temp.Path();
    EXPECT_EQ(made.rfind(parent + "/temp", 0), 0u) << made;
    // The length is the parent, a slash, "temp" and eight more characters.
    EXPECT_EQ(made.size(), parent.size() + 1 + 4 + 8);
    test::WriteFileMakingFolders(made + "/sub/file", "x");
  }
  // Leaving the scope removes the folder together with the sub folder and file written into it.
  EXPECT_FALSE(test::Exists(made));
  test::WriteFileMakingFolders(dir / "blocker", "x");
  // A parent that is a regular file leaves the object without a path.
  CTempFolder failed((dir / "blocker").c_str());
  EXPECT_EQ(failed.Path(), nullptr);
}

}  // namespace
