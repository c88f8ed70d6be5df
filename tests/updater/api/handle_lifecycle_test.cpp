// The initialisers and UpdUninitialize: refusals, the working paths derived from the folders, and the members a handle owns.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/fixtures/temp_dir.h"
#include "updater/engine/install/backup_manager.h"
#include "updater/engine/support/updater_context.h"
#include "updater/interface/updater_api.h"

namespace {

// Deleter that passes each handle to UpdUninitialize, so a handle is released even when an ASSERT
// leaves the test early; unique_ptr never calls it for a null handle.
struct HandleCloser {
  void operator()(CUpdaterContext* handle) const { UpdUninitialize(handle); }
};
using Handle = std::unique_ptr<CUpdaterContext, HandleCloser>;

Handle Init2(const char* work, const char* modules, const char* version = "1.2.3.4") {
  return Handle(UpdInitialize2(work, modules, version, nullptr, 0));
}

// Only one argument is bad in each case, so a null result can come only from that argument: an
// empty string and a null pointer are refused alike, for either folder.
TEST(UpdaterHandle, EmptyOrMissingFoldersAreRefused) {
  // LeakSanitizer of the test build shows that a refusal releases what it built.
  EXPECT_EQ(Init2("/w", ""), nullptr);
  EXPECT_EQ(Init2("/w", nullptr), nullptr);
  EXPECT_EQ(Init2("", "/m"), nullptr);
  EXPECT_EQ(Init2(nullptr, "/m"), nullptr);
}

// Both spellings of the work folder must give byte-identical slots, so the initialiser adds a
// slash only when the given folder lacks one; the modules folder gets the same trailing slash, the
// search folder starts as a copy of it and both URL slots start empty.
TEST(UpdaterHandle, WorkFolderWithAndWithoutSlashGiveTheSameSlots) {
  test::TempDir dir;
  const std::string work = dir / "w";
  for (const std::string& given : {work, work + "/"}) {
    SCOPED_TRACE(given);
    Handle handle = Init2(given.c_str(), "/opt/app/modules");
    ASSERT_NE(handle, nullptr);
    EXPECT_STREQ(handle->Path(kSlotUpdFilesFolder), (work + "/updfiles/").c_str());
    EXPECT_STREQ(handle->Path(kSlotUpdVer), (work + "/updfiles/upd.ver").c_str());
    EXPECT_STREQ(handle->Path(kSlotUpdDllVer), (work + "/updfiles/upd_dll.ver").c_str());
    EXPECT_STREQ(handle->Path(kSlotUpdDylibVer), (work + "/updfiles/upd_dylib.ver").c_str());
    EXPECT_STREQ(handle->Path(kSlotLastUpdVer), (work + "/updfiles/lastupd.ver").c_str());
    EXPECT_STREQ(handle->Path(kSlotLastUpdDllVer), (work + "/updfiles/lastupd_dll.ver").c_str());
    EXPECT_STREQ(handle->Path(kSlotLastUpdDylibVer),
                 (work + "/updfiles/lastupd_dylib.ver").c_str());
    EXPECT_STREQ(handle->Path(kSlotModVer), (work + "/updfiles/mod.ver").c_str());
    EXPECT_STREQ(handle->Path(kSlotModulesFolder), "/opt/app/modules/");
    EXPECT_STREQ(handle->Path(kSlotModuleSearchFolder), "/opt/app/modules/");
    EXPECT_STREQ(handle->Path(kSlotDownloadUrl), "");
    EXPECT_STREQ(handle->Path(kSlotVerFileBaseUrl), "");
    EXPECT_EQ(handle->updVerPath, handle->Path(kSlotUpdVer));
    EXPECT_EQ(handle->lastUpdVerPath, handle->Path(kSlotLastUpdVer));
    EXPECT_STREQ(handle->appVersion, "1.2.3.4");
    // A fresh handle is idle with no stop or abort pending; a nonzero operation makes the mirror
    // export answer "in progress".
    EXPECT_EQ(handle->operation.load(), 0u);
    EXPECT_EQ(handle->stopFlag.load(), 0);
    EXPECT_EQ(handle->abortFlag.load(), 0);
    EXPECT_NE(handle->mutex, nullptr);
    EXPECT_NE(handle->lists, nullptr);
    EXPECT_NE(handle->downloadManager, nullptr);
    EXPECT_NE(handle->pcuManager, nullptr);
    // Every manager but this one is made by the initialiser.
    EXPECT_EQ(handle->picoManager, nullptr);
  }
}

// The store is opened under "<work>/backup" and keeps state across handles: the first handle,
// given "w/", sets a block; the second, given "w" without the slash, must find the same store.
TEST(UpdaterHandle, TheBackupStoreLivesInTheWorkFolderAndGoesWithTheHandle) {
  test::TempDir dir;
  const std::string modules = dir / "modules/";
  {
    Handle handle = Init2((dir / "w/").c_str(), modules.c_str());
    ASSERT_NE(handle, nullptr);
    ASSERT_NE(handle->backupManager, nullptr);
    // The work folder was given with its slash, yet the store's paths have no doubled one.
    EXPECT_EQ(handle->backupManager->DbXmlPath(), dir / "w/backup/db.xml");
    EXPECT_EQ(handle->backupManager->BackupFolder(), dir / "w/backup");
    EXPECT_EQ(handle->backupManager->ModulesFolder(), modules);
    // The store wrote its settings with the defaults at once.
    EXPECT_NE(test::ReadFile(dir / "w/backup/config.xml").find("SnapshotCount"), std::string::npos);
    EXPECT_FALSE(handle->backupManager->IsUpdateBlockedNow());
    // 0xFFFFFFFFu is the largest 32-bit value, so the re-enable time lies as late as it can; the
    // first handle is closed at the end of this block, before the second is made.
    ASSERT_EQ(handle->backupManager->SetReenableTime(0xFFFFFFFFu), 0);
  }
  // A later handle on the same work folder sees the block.
  Handle again = Init2((dir / "w").c_str(), modules.c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->backupManager->IsUpdateBlockedNow());
}

// One space counts as a non-empty folder, and it is kept untrimmed: the slot becomes " /".
TEST(UpdaterHandle, ModulesFolderOfOneSpaceIsAccepted) {
  test::TempDir dir;
  Handle handle = Init2(dir.path().c_str(), " ");
  ASSERT_NE(handle, nullptr);
  EXPECT_STREQ(handle->Path(kSlotModulesFolder), " /");
}

// A null version is stored as an empty string; a 100-character version keeps its first 31
// characters.
TEST(UpdaterHandle, ApplicationVersionIsOptionalAndBounded) {
  test::TempDir dir;
  Handle none = Init2(dir.path().c_str(), "/m", nullptr);
  ASSERT_NE(none, nullptr);
  EXPECT_STREQ(none->appVersion, "");
  const std::string longVersion(100, '7');
  Handle cut = Init2(dir.path().c_str(), "/m", longVersion.c_str());
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(std::string(cut->appVersion), longVersion.substr(0, 31));
}

// Worked numbers: "/" plus 4090 w's is 4091 characters, and "/updfiles/" adds 10, giving 4101; "/"
// plus 4080 w's is 4081, and "/updfiles/lastupd_dylib.ver" adds 27, giving 4108; "/" plus 4094 m's
// is 4095, and the slash makes 4096. Each is over the 4095 a slot holds.
TEST(UpdaterHandle, FoldersWhoseDerivedPathsWouldBeCutAreRefused) {
  // Each case leaves room for the folder itself but not for something derived
  // from it: a cut update-files folder would be the work folder, which a group
  // switch empties.
  const struct {
    const char* what;
    std::string work;
    std::string modules;
  } cases[] = {
      {"no room for updfiles/", "/" + std::string(4090, 'w'), "/m"},
      {"no room for lastupd_dylib.ver", "/" + std::string(4080, 'w'), "/m"},
      {"no room for the modules folder's slash", "/w", "/" + std::string(4094, 'm')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Init2(c.work.c_str(), c.modules.c_str()), nullptr);
  }
  // The longest work folder that still takes every name is accepted.
  const std::string fits = "/" + std::string(4067, 'w');  // the last slot is 4095 long
  // 1 + 4067 + 27 = 4095 characters, exactly the limit, so this handle is made and its longest
  // slot holds the whole path.
  Handle handle = Init2(fits.c_str(), "/m");
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(std::string(handle->Path(kSlotLastUpdDylibVer)), fits + "/updfiles/lastupd_dylib.ver");
}

// The third folder goes only into the search slot, with a slash added once; "/" plus 4094 x's
// leaves no room for that slash and is refused, and an empty work folder is refused as with
// UpdInitialize2.
TEST(UpdaterHandle, Initialize3PutsTheExtraFolderInItsSlot) {
  test::TempDir dir;
  Handle handle(UpdInitialize3(dir.path().c_str(), "/m", "/opt/extra", "1.0", nullptr, 0));
  ASSERT_NE(handle, nullptr);
  EXPECT_STREQ(handle->Path(kSlotModuleSearchFolder), "/opt/extra/");
  EXPECT_STREQ(handle->Path(kSlotModulesFolder), "/m/");

  Handle slashed(UpdInitialize3(dir.path().c_str(), "/m", "/opt/extra/", "1.0", nullptr, 0));
  ASSERT_NE(slashed, nullptr);
  EXPECT_STREQ(slashed->Path(kSlotModuleSearchFolder), "/opt/extra/");

  const std::string tooLong = "/" + std::string(4094, 'x');
  EXPECT_EQ(UpdInitialize3(dir.path().c_str(), "/m", tooLong.c_str(), "1.0", nullptr, 0), nullptr);
  EXPECT_EQ(UpdInitialize3("", "/m", "/opt/extra", "1.0", nullptr, 0), nullptr);
}

// The record states its own size; a null record and an empty modules folder in the record are
// refused, as with the other initialisers.
TEST(UpdaterHandle, Initialize4TakesTheRecordsFolders) {
  test::TempDir dir;
  const std::string work = dir.path();
  UPDATER_INIT_RECORD record = {};
  record.size = sizeof record;
  record.workFolder = work.c_str();
  record.modulesFolder = "/m";
  record.extraFolder = "/x";
  record.appVersion = "9.8";
  const std::string certs = dir / "certs";
  record.certificateCacheFolder = certs.c_str();
  Handle handle(UpdInitialize4(&record));
  ASSERT_NE(handle, nullptr);
  EXPECT_STREQ(handle->Path(kSlotModuleSearchFolder), "/x/");
  EXPECT_STREQ(handle->appVersion, "9.8");
  EXPECT_EQ(UpdInitialize4(nullptr), nullptr);
  record.modulesFolder = "";
  EXPECT_EQ(UpdInitialize4(&record), nullptr);
}

// The four-argument form takes no final integer and yields a handle with the given version, as
// UpdInitialize2 does.
TEST(UpdaterHandle, Initialize1IsInitialize2) {
  test::TempDir dir;
  Handle handle(UpdInitialize(dir.path().c_str(), "/m", "2.0", nullptr));
  ASSERT_NE(handle, nullptr);
  EXPECT_STREQ(handle->appVersion, "2.0");
}

// Passes as long as neither call crashes on a null handle.
TEST(UpdaterHandle, NullHandleIsIgnoredByUninitializeAndReset) {
  UpdUninitialize(nullptr);
  UpdResetUpdate(nullptr);
}

}  // namespace
