// The built updater.so: loaded by path, it makes and frees a handle, and exports only the Upd* functions and the shared OpenSSL loader's symbols.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/fixtures/temp_dir.h"
#include "updater/interface/updater_api.h"

namespace {

// RTLD_NOW resolves every symbol at load, so a missing dependency fails at dlopen and not at the
// first call; RTLD_LOCAL keeps the library's symbols out of the global scope, so dlsym is the only
// way to reach them.
TEST(UpdaterLibrary, LoadsByPathAndMakesAHandle) {
  void* library = dlopen(SKERRY_UPDATER_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto init = reinterpret_cast<PFN_UpdInitialize2>(dlsym(library, "UpdInitialize2"));
  auto uninit = reinterpret_cast<PFN_UpdUninitialize>(dlsym(library, "UpdUninitialize"));
  auto abort = reinterpret_cast<PFN_UpdAbortUpdate>(dlsym(library, "UpdAbortUpdate"));
  ASSERT_NE(init, nullptr);
  ASSERT_NE(uninit, nullptr);
  ASSERT_NE(abort, nullptr);

  test::TempDir dir;
  CUpdaterContext* handle = init(dir.path().c_str(), "/m", "1.0", nullptr, 0);
  ASSERT_NE(handle, nullptr);
  // The loaded copy refuses an empty modules folder just as the linked one does.
  EXPECT_EQ(init(dir.path().c_str(), "", "1.0", nullptr, 0), nullptr);
  EXPECT_EQ(abort(nullptr), 0);
  uninit(handle);
  // dlclose returns 0 on success; the handle was freed before the library was unloaded.
  EXPECT_EQ(dlclose(library), 0);
}

TEST(UpdaterLibrary, ExportsOnlyTheInterface) {
  // nm lists only defined dynamic symbols, with C++ names demangled by -C.
  const std::string command = std::string("nm -D --defined-only -C '") + SKERRY_UPDATER_SO + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> names;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // "<address> <type> <name>"
    const size_t first = text.find(' ');
    // Each line reads "<address> <type> <name>"; for "0000000000012340 T UpdInitialize" the name
    // starts after the second space, and a demangled name keeps its own inner spaces. A line with
    // fewer than two spaces is skipped.
    const size_t second = first == std::string::npos ? first : text.find(' ', first + 1);
    if (second == std::string::npos) continue;
    names.push_back(text.substr(second + 1));
  }
  // pclose returns nm's exit status, so a failed nm cannot pass as an empty symbol list.
  ASSERT_EQ(pclose(pipe), 0);

  const std::string loader = "Shared::Library::OpenSSL::Initializer::InstanceImpl::";
  bool sawLoader = false;
  std::vector<std::string> exports;
  for (const std::string& name : names) {
    // rfind with position 0 tests for a prefix.
    if (name.rfind("Upd", 0) == 0) {
      exports.push_back(name);
    } else if (name == "OpenSSLSharedBuildId" || name.rfind(loader, 0) == 0) {
      sawLoader = true;
    } else {
      ADD_FAILURE() << "unexpected export: " << name;
    }
  }
  // The loader's symbols must be present, not merely allowed.
  EXPECT_TRUE(sawLoader);
  std::sort(exports.begin(), exports.end());
  // The export table: every name the library's callers bind.
  std::vector<std::string> expected = {
      "UpdInitialize", "UpdInitialize2", "UpdInitialize3", "UpdInitialize4", "UpdUninitialize",
      "UpdAbortUpdate", "UpdStopUpdates", "UpdResetUpdate", "UpdLoadUpdateAttemptTime",
      "UpdSaveUpdateAttemptTime", "UpdGetUpdateLastTime", "UpdGetUpdateLastAttemptTime",
      "UpdGetScannerVersion", "UpdGetScannerVersionEx", "UpdGetScannerVersionEx2",
      "UpdDownloadVERFile", "UpdRetrieveUpdateHash", "UpdIsMirrorUpdateUrl", "UpdPerformUpdate",
      "UpdSetupEngines", "UpdSetupEngines2", "UpdSetupEngines3", "UpdDownloadKups",
      "UpdPerformMirror", "UpdPerformFullMirror", "UpdGetListPcuInTempFolderExEx",
      "UpdGetListPCUInTempFolderEx", "UpdGetListPCUInTempFolder", "UpdChangeEULAStatusAsAgreed",
      "UpdCopyPCUs2Mirror", "UpdRunSetup", "UpdExtractEULAFromKUP", "UpdCopyPcusToMirror",
      "UpdGetAllPCUs", "UpdCheckForAppUpdate", "UpdPerformAppUpdate3", "UpdCheckLastMicroPCU2",
      "UpdSwitchUpdateGroup", "UpdSwitchModulesType", "UpdDeleteDefaultServers",
      "UpdBackupCreateSnapshot", "UpdBackupCreateSnapshot2", "UpdBackupRollback",
      "UpdBackupIsUpdateBlocked", "UpdBackupUnblockUpdate", "UpdBackupGetStoredSnapshotsCount",
      "UpdGetPicoUpdates", "UpdPerformPicoUpdate", "UpdCleanupModules"};
  // Guards the literal itself, so a name dropped from it or added to it shows up as a failure.
  ASSERT_EQ(expected.size(), 49u);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(exports, expected);
}

}  // namespace
