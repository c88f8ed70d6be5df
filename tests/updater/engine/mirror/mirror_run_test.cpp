// Mirror runs against the kit's trees on a local folder server: what a new mirror holds, what later runs fetch, keep and drop, and the lists they write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/updater/engine/mirror/mirror_fixture.h"
#include "updater/engine/fetch/eula_status.h"

namespace mirror_test {
namespace {

// The mirror file named by key "file" of a section of a list text.
std::string FileOf(const std::string& section) {
  // Takes the value of the first "file=" key up to the next CR. In "[E]\r\nfile=a.kup\r\n" the key
  // starts at 3, the value starts at 10, and the result is "a.kup". The result is empty when the
  // section has no such key.
  const size_t start = section.find("\r\nfile=");
  if (start == std::string::npos) return "";
  const size_t value = start + 7;
  return section.substr(value, section.find('\r', value) - value);
}

// MirrorTree() without dylib entries, so no "dylib" list may appear. The first notice of a run
// into an empty folder is the empty-mirror notice.
TEST_F(MirrorTest, AnEmptyMirrorIsFilledWithPublishedFilesAndListsInTheClientsKeyOrder) {
  Serve(MirrorTree());
  ASSERT_EQ(Run(), UPD_OK);
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.front(), UPD_NOTICE_MIRROR_EMPTY);

  const Snapshot files = MirrorFiles();
  ASSERT_TRUE(files.count("update.ver")) << Names(files);
  ASSERT_TRUE(files.count("dll/update.ver")) << Names(files);
  EXPECT_FALSE(files.count("dylib/update.ver"));
  int modules = 0;
  int dlls = 0;
  for (const auto& [name, file] : files) {
    // Every placed file, the lists included, gets mode 0644.
    EXPECT_EQ(file.mode, 0644u) << name;
    if (name.find("update.ver") != std::string::npos) continue;
    if (name.rfind("dll/", 0) == 0) {
      EXPECT_TRUE(IsFreshName(name.substr(4), ".dll.kup")) << name;
      ++dlls;
    } else {
      EXPECT_TRUE(IsFreshName(name, ".kup")) << name;
      ++modules;
    }
  }
  // Three levels, the continuous and the reverse package; the component
  // waits for its agreement.
  EXPECT_EQ(modules, 5);
  EXPECT_EQ(dlls, 2);
  EXPECT_EQ(std::filesystem::status(mirrorFolder + "/dll").permissions() & std::filesystem::perms::all,
            static_cast<std::filesystem::perms>(0755));

  const std::string list = MirrorList();
  const std::string engine = SectionText(list, "ENGINE1");
  const std::string file = FileOf(engine);
  EXPECT_TRUE(IsFreshName(file, ".kup")) << engine;
  const std::string size = std::to_string(test::ReadFile(www + ServedFile("ENGINE1")).size());
  // Keys come in a fixed order, ending with size and file. The size is the served package's byte
  // length, and the file is the fresh name the mirror gave it.
  EXPECT_EQ(engine, "[ENGINE1]\r\nplatform=x64\r\nbuild=1001\r\nversionid=0\r\ncategory=engine\r\n"
                    "type=scan64\r\nlevel=1\r\nbase=1000\r\nsize=" + size + "\r\nfile=" + file + "\r\n");
  EXPECT_EQ(test::ReadFile(mirrorFolder + "/" + file), test::ReadFile(www + ServedFile("ENGINE1")));
  // answerHash is still true, so the digest is the one MirrorCallback writes for the update-hash
  // event.
  EXPECT_EQ(SectionText(list, "UP_HASH"), "[UP_HASH]\r\nhash=" + HashText() + "\r\n");
  EXPECT_NE(SectionText(MirrorList("dll/"), "DLL1"), "");
  EXPECT_EQ(SectionText(list, "PROGRAM_x64"), "");

  // The component waited in "tempMirrorPCU"; once agreed the next run
  // places it.
  const Snapshot waiting = Waiting("tempMirrorPCU");
  // The two waiting files are the component package and its ".inf" agreement file. The package
  // name is a prefix of the ".inf" name, so it sorts first in the map.
  ASSERT_EQ(waiting.size(), 2u) << Names(waiting);
  const std::string kup = updFiles + "tempMirrorPCU/" + waiting.begin()->first;
  ASSERT_EQ(ChangeEulaStatusAsAgreed((kup + ".inf").c_str()), 0);
  // MirrorCallback now returns 1 to the update-hash event, so the second run's list has no
  // UP_HASH.
  answerHash = false;
  ASSERT_EQ(Run(), UPD_OK);
  const std::string updated = MirrorList();
  const std::string component = SectionText(updated, "PROGRAM_x64");
  const std::string placed = FileOf(component);
  EXPECT_TRUE(IsFreshName(placed, ".kup")) << component;
  const std::string componentSize = std::to_string(test::ReadFile(www + ServedFile("PROGRAM_x64")).size());
  EXPECT_EQ(component, "[PROGRAM_x64]\r\nplatform=winnt64\r\nbuildMS=65538\r\nbuildLS=196612\r\nagreed=1\r\n"
                       "category=component\r\nversion=1.2.3.4\r\ndisplay_name=50%25\r\nsize=" +
                           componentSize + "\r\nfile=" + placed + "\r\n");
  EXPECT_EQ(test::ReadFile(mirrorFolder + "/" + placed), test::ReadFile(www + ServedFile("PROGRAM_x64")));
  // Without an answer to event 4 the lists are whole, without a digest.
  EXPECT_EQ(SectionText(updated, "UP_HASH"), "");
  // The unchanged ENGINE1 section, fresh file name included, shows that the placed level kept its
  // file across runs.
  EXPECT_EQ(SectionText(updated, "ENGINE1"), engine);
  EXPECT_TRUE(Waiting("tempMirrorPCU").empty()) << Names(Waiting("tempMirrorPCU"));
}

}  // namespace
}  // namespace mirror_test

namespace mirror_test {
namespace {

// The dylib list is included here, so all three lists and their packages must survive the second
// run unchanged, modes included.
TEST_F(MirrorTest, ASecondRunWithTheUpstreamUnchangedFetchesNoPackageAndChangesNoByte) {
  Serve(MirrorTree(true));
  ASSERT_EQ(Run(), UPD_OK);
  const Snapshot before = MirrorFiles();
  ASSERT_TRUE(before.count("dylib/update.ver")) << Names(before);

  ASSERT_EQ(Run(), UPD_OK);
  EXPECT_TRUE(KupRequests().empty());
  EXPECT_EQ(MirrorFiles(), before) << Names(MirrorFiles());
}

TEST_F(MirrorTest, LevelsTheUpstreamNoLongerOffersLeaveTheMirror) {
  kit::UpdateTree tree = MirrorTree();
  // The inserted level 3 links to ENGINE2's build 1002, so the chain runs 0..3. Insertion at index
  // 3 keeps it ahead of the channel entries.
  tree.main.entries.insert(tree.main.entries.begin() + 3, kit::ModuleEntry("ENGINE3", "scan64", 1003, 3, 1002));
  Serve(tree);
  ASSERT_EQ(Run(), UPD_OK);
  const std::string level3 = FileOf(SectionText(MirrorList(), "ENGINE3"));
  ASSERT_TRUE(IsFreshName(level3, ".kup")) << MirrorList();

  // The second upstream lacks level 3. Its section and file leave the mirror, and nothing is
  // fetched.
  Serve(MirrorTree());
  ASSERT_EQ(Run(), UPD_OK);
  EXPECT_TRUE(KupRequests().empty());
  EXPECT_EQ(SectionText(MirrorList(), "ENGINE3"), "");
  EXPECT_NE(SectionText(MirrorList(), "ENGINE2"), "");
  EXPECT_FALSE(test::Exists(mirrorFolder + "/" + level3));
}

TEST_F(MirrorTest, AChainWithAGapIsMirroredUpToTheGap) {
  kit::UpdateTree tree = MirrorTree();
  // Replacing index 2 leaves levels 0, 1 and 3. Level 3's base 1002 names a build the upstream no
  // longer offers.
  tree.main.entries[2] = kit::ModuleEntry("ENGINE3", "scan64", 1003, 3, 1002);
  Serve(tree);
  ASSERT_EQ(Run(), UPD_OK);
  const std::string list = MirrorList();
  EXPECT_NE(SectionText(list, "ENGINE0"), "");
  EXPECT_NE(SectionText(list, "ENGINE1"), "");
  EXPECT_EQ(SectionText(list, "ENGINE3"), "");
  for (const std::string& path : KupRequests()) {
    EXPECT_NE(path, ServedFile("ENGINE3"));
  }
}

// First the whole chain is mirrored, then level 2 disappears upstream. Level 2's file must go with
// its section, and level 3 must be neither fetched nor listed.
TEST_F(MirrorTest, AGapOpeningInAMirroredChainLeavesNoPackageTheListDoesNotName) {
  Serve(MirrorTree());
  ASSERT_EQ(Run(), UPD_OK);
  const std::string level2 = FileOf(SectionText(MirrorList(), "ENGINE2"));
  ASSERT_TRUE(IsFreshName(level2, ".kup")) << MirrorList();

  // Level 2 gone upstream; a level 3 stands above the gap, built on nothing
  // the upstream offers.
  kit::UpdateTree tree = MirrorTree();
  tree.main.entries[2] = kit::ModuleEntry("ENGINE3", "scan64", 1003, 3, 1002);
  Serve(tree);
  ASSERT_EQ(Run(), UPD_OK);
  const std::string list = MirrorList();
  EXPECT_NE(SectionText(list, "ENGINE1"), "");
  EXPECT_EQ(SectionText(list, "ENGINE2"), "");
  EXPECT_EQ(SectionText(list, "ENGINE3"), "");
  EXPECT_FALSE(test::Exists(mirrorFolder + "/" + level2));
  for (const std::string& path : KupRequests()) {
    EXPECT_NE(path, ServedFile("ENGINE3"));
  }
  for (const auto& [name, file] : MirrorFiles()) {
    // Only top-level fresh package names are checked. Subfolder files and the lists are skipped.
    if (name.find('/') != std::string::npos || !IsFreshName(name, ".kup")) continue;
    EXPECT_NE(list.find("\r\nfile=" + name + "\r\n"), std::string::npos) << name << " is not listed";
  }
}

TEST_F(MirrorTest, APackageAlreadyInTheUpdateFilesFolderIsCopiedInsteadOfFetched) {
  Serve(MirrorTree());
  // Any fresh-style name holding ENGINE0's exact bytes is picked up by its content, not by its
  // name.
  const std::string local = updFiles + "kalv00ABCDEF.kup";
  const std::string bytes = test::ReadFile(www + ServedFile("ENGINE0"));
  test::WriteFileMakingFolders(local, bytes);

  ASSERT_EQ(Run(), UPD_OK);
  for (const std::string& path : KupRequests()) {
    EXPECT_NE(path, ServedFile("ENGINE0"));
  }
  // ENGINE1, ENGINE2, the two channel packages, the component and two "dll" levels.
  EXPECT_EQ(KupRequests().size(), 7u);
  const std::string placed = FileOf(SectionText(MirrorList(), "ENGINE0"));
  EXPECT_EQ(test::ReadFile(mirrorFolder + "/" + placed), bytes);
  // The local copy is still in the update-files folder after the run, so it was copied, not moved.
  EXPECT_EQ(test::ReadFile(local), bytes);
}

TEST_F(MirrorTest, AFileFormatOfOneListDropsTheOtherListsAndTheirPackages) {
  Serve(MirrorTree(true));
  ASSERT_EQ(Run(), UPD_OK);
  ASSERT_TRUE(test::Exists(mirrorFolder + "/update.ver"));
  ASSERT_TRUE(test::Exists(mirrorFolder + "/dylib/update.ver"));
  const std::string dllList = MirrorList("dll/");

  // Only the "dll" list is fetched. The main and "dylib" lists and the packages they named leave
  // the mirror.
  mirror.fileFormat = UPD_FORMAT_DLL;
  ASSERT_EQ(Run(), UPD_OK);
  const Snapshot files = MirrorFiles();
  // The three files are the "dll" list and its two levels.
  EXPECT_EQ(files.size(), 3u) << Names(files);
  EXPECT_TRUE(files.count("dll/update.ver"));
  for (const auto& [name, file] : files) EXPECT_EQ(name.rfind("dll/", 0), 0u) << name;
  EXPECT_EQ(MirrorList("dll/"), dllList);
}

// The upstream with its component at another version (and build).
kit::UpdateTree TreeWithComponent(const char* version) {
  kit::UpdateTree tree = MirrorTree();
  for (kit::ListEntry& entry : tree.main.entries) {
    if (entry.section == "PROGRAM_x64") entry = kit::ComponentEntry("PROGRAM", "x64", version, "50%");
  }
  return tree;
}

// Agrees to the licence of every component waiting in "tempMirrorPCU".
void AgreeToWaitingComponents(const std::string& folder) {
  for (const auto& [name, file] : TakeSnapshot(folder)) {
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".inf") == 0) {
      ASSERT_EQ(ChangeEulaStatusAsAgreed((folder + "/" + name).c_str()), 0) << name;
    }
  }
}

TEST_F(MirrorTest, ANewerComponentAwaitingAgreementLeavesTheAgreedOneListedAndInPlace) {
  Serve(TreeWithComponent("1.2.3.4"));
  ASSERT_EQ(Run(), UPD_OK);
  AgreeToWaitingComponents(updFiles + "tempMirrorPCU");
  ASSERT_EQ(Run(), UPD_OK);
  const std::string agreed = SectionText(MirrorList(), "PROGRAM_x64");
  const std::string agreedFile = FileOf(agreed);
  ASSERT_TRUE(IsFreshName(agreedFile, ".kup")) << MirrorList();
  const std::string agreedBytes = test::ReadFile(www + ServedFile("PROGRAM_x64"));
  ASSERT_EQ(test::ReadFile(mirrorFolder + "/" + agreedFile), agreedBytes);

  Serve(TreeWithComponent("1.2.3.5"));
  ASSERT_EQ(Run(), UPD_OK);
  EXPECT_EQ(SectionText(MirrorList(), "PROGRAM_x64"), agreed);
  EXPECT_EQ(test::ReadFile(mirrorFolder + "/" + agreedFile), agreedBytes);

  AgreeToWaitingComponents(updFiles + "tempMirrorPCU");
  ASSERT_EQ(Run(), UPD_OK);
  const std::string newer = SectionText(MirrorList(), "PROGRAM_x64");
  EXPECT_NE(newer.find("\r\nversion=1.2.3.5\r\n"), std::string::npos) << newer;
  EXPECT_EQ(test::ReadFile(mirrorFolder + "/" + FileOf(newer)), test::ReadFile(www + ServedFile("PROGRAM_x64")));
  EXPECT_FALSE(test::Exists(mirrorFolder + "/" + agreedFile));
}

TEST_F(MirrorTest, ComponentsOfSupersededVersionsLeaveTheWaitingFolder) {
  mirror.options = 1;  // components wait for their agreement, as skerry runs
  Serve(TreeWithComponent("1.2.3.4"));
  ASSERT_EQ(Run(), UPD_OK);
  // The two files are the package and its agreement file.
  ASSERT_EQ(Waiting("tempMirrorPCU").size(), 2u) << Names(Waiting("tempMirrorPCU"));

  for (const char* version : {"1.2.3.5", "1.2.3.6"}) {
    SCOPED_TRACE(version);
    Serve(TreeWithComponent(version));
    ASSERT_EQ(Run(), UPD_OK);
    const Snapshot waiting = Waiting("tempMirrorPCU");
    // Still two files after each newer version: the superseded package has left, and the remaining
    // package holds the bytes of the version now served.
    ASSERT_EQ(waiting.size(), 2u) << Names(waiting);
    for (const auto& [name, file] : waiting) {
      if (name.find(".inf") == std::string::npos) {
        EXPECT_EQ(file.bytes, test::ReadFile(www + ServedFile("PROGRAM_x64"))) << name;
      }
    }
  }
}

TEST_F(MirrorTest, AnExistingMirrorRootKeepsItsModeAndFoldersTheRunMakesGet0755) {
  std::filesystem::create_directories(mirrorFolder);
  // A folder shared with a group, new files taking its group.
  ASSERT_EQ(::chmod(mirrorFolder.c_str(), 02770), 0);
  Serve(MirrorTree());
  ASSERT_EQ(Run(), UPD_OK);
  ASSERT_GE(MirrorFiles().size(), 8u) << Names(MirrorFiles());
  struct stat info {};
  ASSERT_EQ(::stat(mirrorFolder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 02770u);
  ASSERT_EQ(::stat((mirrorFolder + "/dll").c_str(), &info), 0);
  // The "dll" folder is made by the run, so it gets 0755 regardless of the root's mode.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace mirror_test
