// Component copies to the mirror: agreed components moved and listed, unagreed ones left waiting, the waiting folder removed when empty, failures after some moves, and the record checks.
#include "updater/engine/mirror/pcu_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/fixtures/file_size_limit.h"
#include "tests/updater/engine/mirror/mirror_fixture.h"
#include "updater/engine/fetch/eula_status.h"

namespace mirror_test {
namespace {

// Fixture on top of MirrorTest: the helpers stage signed components in the "tempMirrorPCU" folder
// under updFiles and read back which packages reached the mirror, so each test only arranges files
// and calls CopyPcusToMirror.
class PcuCopyTest : public MirrorTest {
 protected:
  // A component Kup waiting in "tempMirrorPCU" under `name`, with a status file.
  std::string Waits(const std::string& name, const std::string& component, bool agreed,
                    size_t payload = 300, bool forged = false) {
    kit::ListEntry entry = kit::ComponentEntry(component, "x64", "2.0.0.1", component + " tool");
    // The payload size is in bytes; the failed-move test stages 16 and 20000 so that only the
    // larger package exceeds its file-size limit.
    entry.payload = kit::DefaultPayload(entry.section, payload);
    // With `forged` the entry is signed with rogueRoot set, and the copy is expected to stop with
    // an error code at that package.
    entry.signing.rogueRoot = forged;
    const std::string path = updFiles + "tempMirrorPCU/" + name;
    test::WriteFileMakingFolders(path, kit::SignedKup(kit::KitKeys::Shared(), entry));
    EulaStatusFile status;
    // The status file path is derived from the package path; the tests find it at the package path
    // plus ".inf".
    MakeEulaStatusFilePath(status.path, sizeof status.path, path.c_str());
    // EXPECT rather than ASSERT, so the path is still returned and the test goes on if the write
    // fails.
    EXPECT_EQ(EulaStatusFileWrite(&status, name.c_str(), agreed), 0);
    return path;
  }

  std::string PcuFolder() const { return updFiles + "tempMirrorPCU"; }

  // Mirror files that are packages.
  std::vector<std::string> Packages() const {
    std::vector<std::string> names;
    // Only names IsFreshName accepts with ".kup" count, so the list file and any other mirror
    // files are left out of the count.
    for (const auto& [name, file] : MirrorFiles()) {
      if (IsFreshName(name, ".kup")) names.push_back(name);
    }
    return names;
  }
};

TEST_F(PcuCopyTest, AgreedComponentsAreMovedAndListedWhetherNamedOrNot) {
  const std::string named = Waits("kalv00000001.kup", "PROGRAM", true);
  const std::string other = Waits("kalv00000002.kup", "TOOL", true);
  const std::string namedBytes = test::ReadFile(named);

  // Both components are agreed, so nothing is left out and no notice is expected.
  EXPECT_EQ(CopyPcusToMirror(&handle, &params), UPD_OK);
  EXPECT_TRUE(notices.empty());
  const std::vector<std::string> packages = Packages();
  ASSERT_EQ(packages.size(), 2u) << Names(MirrorFiles());
  for (const std::string& name : packages) {
    // Each moved package is expected to be readable by all (mode 0644), whatever mode it had in
    // the waiting folder.
    EXPECT_EQ(MirrorFiles().at(name).mode, 0644u);
  }
  const std::string list = MirrorList();
  const std::string section = SectionText(list, "PROGRAM_x64");
  // List lines are separated by CRLF, so the searches include both sides of a line to match whole
  // lines only.
  EXPECT_NE(section.find("\r\nagreed=1\r\n"), std::string::npos) << list;
  EXPECT_NE(section.find("\r\ndisplay_name=PROGRAM tool\r\n"), std::string::npos) << list;
  EXPECT_NE(SectionText(list, "TOOL_x64"), "") << list;
  // The UP_HASH section must hold exactly one line, with the hash the fixture computes for the
  // list.
  EXPECT_EQ(SectionText(list, "UP_HASH"), "[UP_HASH]\r\nhash=" + HashText() + "\r\n");
  const size_t at = section.find("\r\nfile=");
  ASSERT_NE(at, std::string::npos);
  // 7 skips "\r\nfile=" and 16 is the length of the staged names such as "kalv00000001.kup"; the
  // mirror copy must be byte-for-byte the staged file.
  EXPECT_EQ(test::ReadFile(mirrorFolder + "/" + section.substr(at + 7, 16)), namedBytes);
  // The folder goes with its last component.
  EXPECT_FALSE(test::Exists(PcuFolder()));
}

TEST_F(PcuCopyTest, ANamedComponentWithoutAgreementStaysAndTheHostIsTold) {
  const std::string named = Waits("kalv00000001.kup", "PROGRAM", false);
  Waits("kalv00000002.kup", "TOOL", true);

  EXPECT_EQ(CopyPcusToMirror(&handle, &params), UPD_OK);
  // The events come in this order: the left-out report, then the notify, then the hash update.
  EXPECT_EQ(mirrorEvents, (std::vector<uint32_t>{UPD_MIRROR_EVENT_COMPONENTS_LEFT_OUT, UPD_MIRROR_EVENT_NOTIFY,
                                                 UPD_MIRROR_EVENT_UPDATE_HASH}));
  EXPECT_EQ(notices, std::vector<int32_t>{UPD_ERR_EULA_NEEDED});
  // The unagreed package and its status file both stay in the waiting folder, so the folder
  // survives too.
  EXPECT_TRUE(test::Exists(named));
  EXPECT_TRUE(test::Exists(named + ".inf"));
  EXPECT_EQ(Packages().size(), 1u);
  EXPECT_EQ(SectionText(MirrorList(), "PROGRAM_x64"), "");
  EXPECT_NE(SectionText(MirrorList(), "TOOL_x64"), "");

  // Without a mirror callback nobody hears of it: the result says it.
  mirror.callback = nullptr;
  // On this second run only PROGRAM is still waiting, because TOOL was moved on the first run;
  // with no callback the missing agreement becomes the return value.
  EXPECT_EQ(CopyPcusToMirror(&handle, &params), UPD_ERR_EULA_NEEDED);
  EXPECT_TRUE(test::Exists(named));
}

TEST_F(PcuCopyTest, AForgedComponentEndsTheMovesAndThoseBeforeItAreListed) {
  Waits("kalv00000001.kup", "PROGRAM", true);
  const std::string forged = Waits("kalv00000002.kup", "TOOL", true, 300, true);
  Waits("kalv00000003.kup", "EXTRA", true);

  // Components are handled one after another: PROGRAM is moved, then the forged TOOL ends the run
  // with this code and EXTRA is never reached.
  EXPECT_EQ(CopyPcusToMirror(&handle, &params), 0x1101);
  // The forged package and its status file are removed rather than left waiting.
  EXPECT_FALSE(test::Exists(forged));
  EXPECT_FALSE(test::Exists(forged + ".inf"));
  EXPECT_EQ(Packages().size(), 1u);
  EXPECT_NE(SectionText(MirrorList(), "PROGRAM_x64"), "");
  EXPECT_EQ(SectionText(MirrorList(), "EXTRA_x64"), "");
  EXPECT_TRUE(test::Exists(PcuFolder() + "/kalv00000003.kup"));
}

TEST_F(PcuCopyTest, AFailedMoveIsReturnedAfterTheComponentsMovedBeforeItAreListed) {
  // A move between two file systems copies, and a file-size limit stops the
  // copy of the larger package.
  std::string shm = "/dev/shm/skerry-mirror.XXXXXX";
  // mkdtemp rewrites the XXXXXX in place in the string's buffer, so `shm` holds the created
  // folder's name.
  if (mkdtemp(shm.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
  // The destructor removes the temporary tree on every exit, including the early returns made by
  // GTEST_SKIP.
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } cleanup{shm};
  struct stat work {};
  struct stat other {};
  Waits("kalv00000001.kup", "PROGRAM", true, 16);
  const std::string large = Waits("kalv00000002.kup", "TOOL", true, 20000);
  // On a single file system the move is a rename and no data is copied, so the size limit would
  // not apply and the test is skipped.
  if (stat(PcuFolder().c_str(), &work) != 0 || stat(shm.c_str(), &other) != 0 || work.st_dev == other.st_dev) {
    GTEST_SKIP() << "/dev/shm is on the work folder's file system";
  }
  mirrorFolder = shm + "/mirror";
  // Both the fixture's path and the mirror record are pointed at /dev/shm, so the checks read the
  // same folder that the copy writes.
  Set(mirror.mirrorFolder, mirrorFolder);
  // Example: a small package of N bytes gives a limit of N+1024, which fits the 16-byte component
  // but is asserted to be below the 20000-byte one.
  const size_t limit = test::ReadFile(PcuFolder() + "/kalv00000001.kup").size() + 1024;
  ASSERT_LT(limit, test::ReadFile(large).size());

  // The copy runs under the limit and only reports a status; either of the two codes accepted for
  // the failed copy maps to 0, any other result to 1.
  const int status = test::RunWithFileSizeLimit(limit, [&] {
    const int32_t result = CopyPcusToMirror(&handle, &params);
    return result == 0x101A || result == 0x1020 ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Packages().size(), 1u) << Names(MirrorFiles());
  EXPECT_NE(SectionText(MirrorList(), "PROGRAM_x64"), "");
  EXPECT_EQ(SectionText(MirrorList(), "TOOL_x64"), "");
  // The package whose copy failed is still waiting, so a later run can retry it.
  EXPECT_TRUE(test::Exists(large));
}

TEST_F(PcuCopyTest, TheListIsRebuiltFromWhatItNamedNotFromStrayFiles) {
  // A full run first publishes a mirror, so a list exists before the component copy.
  Serve(MirrorTree());
  ASSERT_EQ(Run(), UPD_OK);
  const std::string before = MirrorList();
  // What a failed placing used to leave: validly signed packages of a newer
  // chain lying unlisted in the mirror folder.
  for (const kit::ListEntry& entry : kit::EngineChain("ENGINE", "scan64", 1100, 1)) {
    test::WriteFile(mirrorFolder + "/kalv0000AAAA.kup", kit::SignedKup(kit::KitKeys::Shared(), entry));
  }
  Waits("kalv00000001.kup", "TOOL", true);

  EXPECT_EQ(CopyPcusToMirror(&handle, &params), UPD_OK);
  std::string list = MirrorList();
  const std::string added = SectionText(list, "TOOL_x64");
  ASSERT_NE(added, "") << list;
  // Beside the new component, the list is the one published before: its
  // chains link as they did, and the stray file is not in it.
  list.erase(list.find(added), added.size());
  EXPECT_EQ(list, before);
}

TEST_F(PcuCopyTest, AnAgreedNewerComponentReplacesTheListedOne) {
  const std::string older = Waits("kalv00000001.kup", "TOOL", true);
  ASSERT_EQ(CopyPcusToMirror(&handle, &params), UPD_OK);
  const std::string listed = SectionText(MirrorList(), "TOOL_x64");
  const size_t at = listed.find("\r\nfile=") + 7;
  // The file name runs from after "file=" up to the next CR.
  const std::string olderFile = listed.substr(at, listed.find('\r', at) - at);
  ASSERT_TRUE(test::Exists(mirrorFolder + "/" + olderFile)) << listed;

  kit::ListEntry entry = kit::ComponentEntry("TOOL", "x64", "2.0.0.2", "TOOL tool");
  const std::string path = updFiles + "tempMirrorPCU/kalv00000002.kup";
  test::WriteFileMakingFolders(path, kit::SignedKup(kit::KitKeys::Shared(), entry));
  EulaStatusFile status;
  MakeEulaStatusFilePath(status.path, sizeof status.path, path.c_str());
  ASSERT_EQ(EulaStatusFileWrite(&status, "kalv00000002.kup", true), 0);

  ASSERT_EQ(CopyPcusToMirror(&handle, &params), UPD_OK);
  const std::string newer = SectionText(MirrorList(), "TOOL_x64");
  EXPECT_NE(newer.find("\r\nversion=2.0.0.2\r\n"), std::string::npos) << newer;
  // The replaced package is removed from the mirror, so exactly one TOOL package remains.
  EXPECT_FALSE(test::Exists(mirrorFolder + "/" + olderFile));
  EXPECT_EQ(Packages().size(), 1u) << Names(MirrorFiles());
}

TEST_F(PcuCopyTest, MissingRecordsAreRefused) {
  // The params pointer is checked before the mirror record inside it.
  EXPECT_EQ(CopyPcusToMirror(&handle, nullptr), UPD_ERR_NO_PARAMS);
  params.mirror = nullptr;
  EXPECT_EQ(CopyPcusToMirror(&handle, &params), UPD_ERR_NO_MIRROR_RECORD);
}

TEST_F(PcuCopyTest, ComponentsThatWaitForTheirAgreementAreAnnouncedAndCopiedLater) {
  // In this mode the run announces the components and keeps them waiting instead of reporting them
  // as left out.
  mirror.options = 1;
  Serve(MirrorTree());
  ASSERT_EQ(Run(), UPD_OK);
  EXPECT_EQ(componentNames, std::vector<std::string>{"50%"});
  EXPECT_EQ(std::count(mirrorEvents.begin(), mirrorEvents.end(), UPD_MIRROR_EVENT_COMPONENTS_LEFT_OUT), 0);
  EXPECT_EQ(SectionText(MirrorList(), "PROGRAM_x64"), "");
  const Snapshot waiting = Waiting("tempMirrorPCU");
  // The two waiting entries are the package and its status file; the test takes the first entry as
  // the package.
  ASSERT_EQ(waiting.size(), 2u) << Names(waiting);
  const std::string kup = PcuFolder() + "/" + waiting.begin()->first;
  // Marking the record as agreed is all that is needed for the next copy to take the component.
  ASSERT_EQ(ChangeEulaStatusAsAgreed((kup + ".inf").c_str()), 0);

  EXPECT_EQ(CopyPcusToMirror(&handle, &params), UPD_OK);
  const std::string list = MirrorList();
  // The "%" in the display name is written percent-encoded as "%25" in the list.
  EXPECT_NE(SectionText(list, "PROGRAM_x64").find("\r\ndisplay_name=50%25\r\n"), std::string::npos) << list;
  EXPECT_NE(SectionText(list, "ENGINE2"), "") << list;
  EXPECT_FALSE(test::Exists(PcuFolder()));
}

}  // namespace
}  // namespace mirror_test
