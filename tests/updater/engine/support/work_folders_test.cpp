// Tests of the handle's work folders: clearing them and cleaning up after module installs.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/platform/text/strings.h"
#include "tests/support/fixtures/temp_dir.h"
#include "updater/engine/support/updater_context.h"
#include "updater/engine/support/work_folders.h"

namespace {

// Both work folders are set under the temporary folder, each ending with a slash.
std::unique_ptr<CUpdaterContext> HandleOn(const test::TempDir& dir) {
  auto handle = std::make_unique<CUpdaterContext>();
  StrCopy(handle->updFilesFolder(), kUpdaterPathSize, (dir / "work/updfiles/").c_str());
  StrCopy(handle->modulesFolder(), kUpdaterPathSize, (dir / "modules/").c_str());
  return handle;
}

TEST(CleanupModuleFiles, DeletesOldModulesEvenWithoutAStagingFolder) {
  test::TempDir dir;
  auto handle = HandleOn(dir);
  test::WriteFileMakingFolders(dir / "modules/em001.dat.old", "old");
  test::WriteFileMakingFolders(dir / "modules/em002.dat.old", "old");
  test::WriteFileMakingFolders(dir / "modules/em001.dat", "current");
  // Without the Modules staging folder, cleanup still deletes every .old file but returns 0x1021;
  // current modules stay.
  EXPECT_EQ(CleanupModuleFiles(handle.get()), 0x1021);
  EXPECT_FALSE(test::Exists(dir / "modules/em001.dat.old"));
  EXPECT_FALSE(test::Exists(dir / "modules/em002.dat.old"));
  EXPECT_TRUE(test::Exists(dir / "modules/em001.dat"));

  test::WriteFileMakingFolders(dir / "modules/Modules/em001.dat", "staged");
  test::WriteFileMakingFolders(dir / "modules/em003.dat.old", "old");
  // With a staging folder present it is removed along with the .old files, and the result is 0.
  EXPECT_EQ(CleanupModuleFiles(handle.get()), 0);
  EXPECT_FALSE(test::Exists(dir / "modules/Modules"));
  EXPECT_FALSE(test::Exists(dir / "modules/em003.dat.old"));
}

TEST(WorkFolders, ClearTheirFoldersAndKeepTheUpdateFilesFolder) {
  test::TempDir dir;
  auto handle = HandleOn(dir);
  test::WriteFileMakingFolders(dir / "work/updfiles/upd.ver", "x");
  test::WriteFileMakingFolders(dir / "work/updfiles/continuous/a.kup", "x");
  test::WriteFileMakingFolders(dir / "work/updfiles/tempMirror/b.kup", "x");
  // The continuous and tempMirror folders sit inside the update-files folder and are removed
  // whole, while other files there remain.
  ClearContinuousFolder(handle.get());
  EXPECT_FALSE(test::Exists(dir / "work/updfiles/continuous"));
  ClearTempMirrorFolder(handle.get());
  EXPECT_FALSE(test::Exists(dir / "work/updfiles/tempMirror"));
  EXPECT_TRUE(test::Exists(dir / "work/updfiles/upd.ver"));
  // Clearing the update-files folder empties it but keeps the folder itself.
  ClearUpdateFilesFolder(handle.get());
  EXPECT_FALSE(test::Exists(dir / "work/updfiles/upd.ver"));
  EXPECT_TRUE(test::Exists(dir / "work/updfiles"));
}

}  // namespace
