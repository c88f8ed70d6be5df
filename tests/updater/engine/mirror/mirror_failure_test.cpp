// Mirror runs that fail: forged or damaged packages, refused and cut downloads, a list write cut short and an abort; the mirror clients use stays as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/fixtures/file_size_limit.h"
#include "tests/updater/engine/mirror/mirror_fixture.h"
#include "updater/engine/fetch/eula_status.h"
#include "updater/engine/mirror/mirror_run.h"

namespace mirror_test {
namespace {

// The upstream after an update: a new engine chain and new "dll" levels;
// the channel packages and the component stay.
kit::UpdateTree NewerTree() {
  kit::UpdateTree tree = MirrorTree();
  const std::vector<kit::ListEntry> chain = kit::EngineChain("ENGINE", "scan64", 1100, 3);
  std::copy(chain.begin(), chain.end(), tree.main.entries.begin());
  tree.dll.entries = kit::EngineChain("DLL", "scan64", 2100, 2, "dll");
  return tree;
}

bool Contains(const std::vector<int32_t>& codes, int32_t code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

class MirrorFailureTest : public MirrorTest {
 protected:
  // Builds the mirror of the first upstream and keeps what it holds.
  void BuildFirstMirror() {
    Serve(MirrorTree());
    ASSERT_EQ(Run(), UPD_OK);
    before = MirrorFiles();
    ASSERT_GE(before.size(), 9u) << Names(before);
  }

  // Every package the first mirror held is still there with its bytes and mode.
  void ExpectOldFilesKept() {
    const Snapshot now = MirrorFiles();
    for (const auto& [name, file] : before) {
      if (name.find("update.ver") != std::string::npos) continue;
      ASSERT_TRUE(now.count(name)) << name;
      EXPECT_TRUE(now.at(name) == file) << name;
    }
  }

  // Every file waiting in "tempMirror" is one of the served packages, whole.
  void ExpectOnlyWholePackagesWaiting() {
    std::vector<std::string> servedKups;
    for (const auto& [name, file] : TakeSnapshot(www)) {
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".kup") == 0) servedKups.push_back(file.bytes);
    }
    for (const auto& [name, file] : Waiting()) {
      EXPECT_NE(std::find(servedKups.begin(), servedKups.end(), file.bytes), servedKups.end()) << name;
    }
  }

  Snapshot before;
};

// ---- Packages that are not what the list says ---------------------------

struct BadPackage {
  const char* what;
  void (*damage)(kit::ListEntry* entry);
  // What the server answers for the package's path instead of it, when not empty.
  std::string (*answer)(const std::string& package);
};

void PrintTo(const BadPackage& value, std::ostream* out) { *out << value.what; }

class BadPackageTest : public MirrorFailureTest, public ::testing::WithParamInterface<BadPackage> {};

TEST_P(BadPackageTest, IsNotPlacedAndTheRunEndsWithTheMirrorUnchanged) {
  // A mirror upstream: the list is read without a signature, so each
  // package must prove itself.
  Set(params.server, Url("/"));
  BuildFirstMirror();
  kit::UpdateTree tree = NewerTree();
  if (GetParam().damage != nullptr) GetParam().damage(&tree.main.entries[1]);
  Serve(tree);
  if (GetParam().answer != nullptr) {
    const std::string path = www + ServedFile("ENGINE1");
    test::WriteFile(path, GetParam().answer(test::ReadFile(path)));
  }

  const int32_t result = Run();
  EXPECT_TRUE(result == 0x1012 || result == 0x1101) << std::hex << result;
  EXPECT_TRUE(Contains(notices, result)) << std::hex << result;
  EXPECT_EQ(MirrorFiles(), before) << Names(MirrorFiles());
  ExpectOnlyWholePackagesWaiting();
  for (const auto& [name, file] : Waiting()) {
    EXPECT_NE(file.bytes, test::ReadFile(www + ServedFile("ENGINE1"))) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forgeries, BadPackageTest,
    ::testing::Values(
        BadPackage{"flipped payload byte", [](kit::ListEntry* e) { e->signing.flipContentByte = true; }, nullptr},
        BadPackage{"signed by a key of another root", [](kit::ListEntry* e) { e->signing.rogueRoot = true; },
                   nullptr},
        BadPackage{"validly signed for another build",
                   [](kit::ListEntry* e) { e->kup.changed = {{"build", "1199"}}; }, nullptr},
        BadPackage{"validly signed for another type",
                   [](kit::ListEntry* e) { e->kup.changed = {{"type", "other64"}}; }, nullptr},
        BadPackage{"a web page answered with 200", nullptr,
                   [](const std::string&) { return std::string("<html><body>Please sign in</body></html>\n"); }},
        BadPackage{"cut mid body", nullptr,
                   [](const std::string& package) { return package.substr(0, package.size() / 2); }}),
    [](const ::testing::TestParamInfo<BadPackage>& info) {
      std::string name = info.param.what;
      std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
      return name;
    });

// A local copy left by an earlier run passes the same check before anything
// is placed: a forged one is deleted and ends the run.
struct LocalCopy {
  const char* what;
  const char* section;
  const char* folder;  // below the update-files folder
  bool agreed;         // with an agreed EULA status file
};

void PrintTo(const LocalCopy& value, std::ostream* out) { *out << value.what; }

class ForgedLocalCopyTest : public MirrorFailureTest, public ::testing::WithParamInterface<LocalCopy> {};

TEST_P(ForgedLocalCopyTest, IsDeletedAndEndsTheRunBeforeAnythingIsPlaced) {
  BuildFirstMirror();
  std::error_code ec;
  std::filesystem::remove_all(updFiles + "tempMirrorPCU", ec);
  Serve(NewerTree());
  kit::ListEntry forged;
  for (const kit::ListEntry& entry : served.main.entries) {
    if (entry.section == GetParam().section) forged = entry;
  }
  forged.signing.rogueRoot = true;
  const std::string path = updFiles + GetParam().folder + "kalv0000BEEF.kup";
  test::WriteFileMakingFolders(path, kit::SignedKup(kit::KitKeys::Shared(), forged));
  EulaStatusFile status;
  MakeEulaStatusFilePath(status.path, sizeof status.path, path.c_str());
  if (GetParam().agreed) {
    ASSERT_EQ(EulaStatusFileWrite(&status, "kalv0000BEEF.kup", true), 0);
  }

  EXPECT_EQ(Run(), 0x1101);
  EXPECT_TRUE(Contains(notices, 0x1101));
  EXPECT_FALSE(test::Exists(path));
  EXPECT_FALSE(test::Exists(status.path));
  for (const std::string& request : KupRequests()) {
    EXPECT_NE(request, ServedFile(GetParam().section));
  }
  EXPECT_EQ(MirrorFiles(), before) << Names(MirrorFiles());
}

INSTANTIATE_TEST_SUITE_P(
    Places, ForgedLocalCopyTest,
    ::testing::Values(LocalCopy{"left_in_tempMirror", "ENGINE0", "tempMirror/", false},
                      LocalCopy{"in_the_update_files_folder", "ENGINE2", "", false},
                      LocalCopy{"agreed_component_in_tempMirrorPCU", "PROGRAM_x64", "tempMirrorPCU/", true}),
    [](const ::testing::TestParamInfo<LocalCopy>& info) { return std::string(info.param.what); });

// ---- Downloads that fail ---------------------------------------------------

TEST_F(MirrorFailureTest, ARefusedPackageKeepsTheMirrorAndTheNextRunFetchesOnlyIt) {
  BuildFirstMirror();
  Serve(NewerTree());
  const std::string refused = ServedFile("ENGINE1");
  Faults(refused + " 401\n");

  EXPECT_EQ(Run(), UPD_ERR_CREDENTIALS);
  EXPECT_EQ(MirrorFiles(), before) << Names(MirrorFiles());
  // Every other package was fetched and waits for the next run.
  const std::vector<std::string> requested = KupRequests();
  for (const char* section : {"ENGINE0", "ENGINE2", "DLL0", "DLL1"}) {
    EXPECT_NE(std::find(requested.begin(), requested.end(), ServedFile(section)), requested.end()) << section;
  }
  EXPECT_EQ(Waiting().size(), 4u) << Names(Waiting());
  ExpectOnlyWholePackagesWaiting();

  Faults("");
  ASSERT_EQ(Run(), UPD_OK);
  EXPECT_EQ(KupRequests(), std::vector<std::string>{refused});
  const std::string list = MirrorList();
  EXPECT_NE(SectionText(list, "ENGINE1").find("\r\nbuild=1101\r\n"), std::string::npos) << list;
  EXPECT_NE(SectionText(MirrorList("dll/"), "DLL1").find("\r\nbuild=2101\r\n"), std::string::npos);
  EXPECT_TRUE(Waiting().empty()) << Names(Waiting());
}

TEST_F(MirrorFailureTest, AListWriteCutShortLeavesTheOldListsAndFiles) {
  BuildFirstMirror();
  // Packages small and list sections large: the limit below lets every
  // package through and stops the first list.
  kit::UpdateTree tree = NewerTree();
  const std::string group(250, 'g');
  for (kit::ListEntry& entry : tree.main.entries) {
    entry.payload = kit::DefaultPayload(entry.section, 16);
    kit::SetKey(&entry.keys, "group", group);
    entry.kup.omitted = {"group"};
  }
  for (kit::ListEntry& entry : tree.dll.entries) entry.payload = kit::DefaultPayload(entry.section, 16);
  Serve(tree);
  ClearRecords();
  ASSERT_EQ(Prepare(), UPD_OK);
  size_t largest = 0;
  for (const auto& [name, file] : TakeSnapshot(www)) {
    if (name.find(".kup") != std::string::npos) largest = std::max(largest, file.bytes.size());
  }
  const size_t limit = largest + 64;
  ASSERT_GT(group.size() * tree.main.entries.size(), limit);  // the groups alone pass it

  const int status = test::RunWithFileSizeLimit(limit, [&] {
    const int32_t result = BuildMirror(&handle);
    if (result == UPD_OK) return 2;
    return Contains(notices, UPD_ERR_MIRROR_COPY) ? 0 : 3;
  });
  EndRun();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(MirrorList(), before.at("update.ver").bytes);
  EXPECT_FALSE(test::Exists(mirrorFolder + "/update.ver.new"));
  // Nothing superseded was deleted, and the small "dll" list, which still
  // fitted, names only files that are there.
  ExpectOldFilesKept();
  const std::string dllList = MirrorList("dll/");
  for (size_t at = dllList.find("\r\nfile="); at != std::string::npos; at = dllList.find("\r\nfile=", at + 1)) {
    const std::string name = dllList.substr(at + 7, dllList.find('\r', at + 7) - at - 7);
    EXPECT_TRUE(test::Exists(mirrorFolder + "/dll/" + name)) << name;
  }
}

TEST_F(MirrorFailureTest, TheFirstFailureOfTheDownloadPassIsItsResult) {
  BuildFirstMirror();
  Serve(NewerTree());
  // The refusal goes on to the next package, whose 404 ends the pass.
  Faults(ServedFile("ENGINE1") + " 401\n" + ServedFile("ENGINE2") + " 404\n");
  EXPECT_EQ(Run(), UPD_ERR_CREDENTIALS);
  EXPECT_TRUE(Contains(notices, UPD_ERR_NOT_FOUND_ON_SERVER));
  EXPECT_EQ(MirrorFiles(), before) << Names(MirrorFiles());
}

// A run that fails once files are being placed, or whose download is cut for
// good, leaves the mirror byte for byte as it was; what it fetched waits for
// the next run, which fetches nothing again.
struct PlacingFailure {
  const char* what;
  int32_t result;
};

void PrintTo(const PlacingFailure& value, std::ostream* out) { *out << value.what; }

class PlacingFailureTest : public MirrorFailureTest, public ::testing::WithParamInterface<PlacingFailure> {};

TEST_P(PlacingFailureTest, LeavesTheMirrorAsItWas) {
  const std::string what = GetParam().what;
  Serve(MirrorTree());
  if (what == "placing_fails") {
    // The "dylib" folder's name is taken by a file: the "dylib" packages,
    // placed after the main and "dll" ones, cannot be placed.
    test::WriteFileMakingFolders(mirrorFolder + "/dylib", "not a folder");
  }
  ASSERT_EQ(Run(), UPD_OK);
  before = MirrorFiles();
  kit::UpdateTree tree = NewerTree();
  tree.dylib.entries = kit::EngineChain("DYLIB", "scan64", 3000, 2, "dylib");
  Serve(tree);
  if (what == "abort_after_a_placed_file") abortOnPlace = true;
  // Every connection brings 16 bytes of the package and is then closed.
  if (what == "download_cut_for_good") Faults(ServedFile("ENGINE1") + " cut 16\n");

  EXPECT_EQ(Run(), GetParam().result);
  EXPECT_EQ(MirrorFiles(), before) << Names(MirrorFiles());
  ExpectOnlyWholePackagesWaiting();
  if (what == "download_cut_for_good") {
    // Resumes that bring little are bounded.
    const std::vector<std::string> requests = KupRequests();
    EXPECT_LE(std::count(requests.begin(), requests.end(), ServedFile("ENGINE1")), 10);
    return;
  }
  // Every placed file went back to wait: the next run fetches no package.
  abortOnPlace = false;
  std::error_code ec;
  std::filesystem::remove(mirrorFolder + "/dylib", ec);
  ASSERT_EQ(Run(), UPD_OK);
  EXPECT_EQ(KupRequests(), std::vector<std::string>{});
  EXPECT_NE(SectionText(MirrorList(), "ENGINE1").find("\r\nbuild=1101\r\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlacingFailureTest,
                         ::testing::Values(PlacingFailure{"abort_after_a_placed_file", 0x3406},
                                           PlacingFailure{"placing_fails", 0x1002},
                                           PlacingFailure{"download_cut_for_good", 0x2105}),
                         [](const ::testing::TestParamInfo<PlacingFailure>& info) {
                           return std::string(info.param.what);
                         });

TEST_F(MirrorFailureTest, AnAbortBetweenTwoFilesEndsTheRunWithTheOldLists) {
  BuildFirstMirror();
  Serve(NewerTree());
  abortOnPlace = true;

  EXPECT_EQ(Run(), 0x3406);
  EXPECT_TRUE(Contains(notices, UPD_ERR_MIRROR_COPY));
  EXPECT_EQ(MirrorList(), before.at("update.ver").bytes);
  EXPECT_EQ(MirrorList("dll/"), before.at("dll/update.ver").bytes);
  ExpectOldFilesKept();
}

}  // namespace
}  // namespace mirror_test
