// Shared set-up of tests that drive an updater handle: a handle over a temporary work folder, the kit's trees on a local folder server that logs requests and takes scripted faults.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/platform/settings/ini_file.h"
#include "common/platform/os/os_process.h"
#include "common/platform/text/strings.h"
#include "tests/support/http_test_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_kit/kit_certifier.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/lists/ver_file_state.h"
#include "updater/engine/support/updater_context.h"
#include "updater/net/download/download_manager.h"

namespace test {

// dir is declared first, so it exists before the constructor body builds paths under it and is
// removed after every other member.
class ServedHandleTest : public ::testing::Test {
 protected:
  ServedHandleTest() {
    // www is the folder the peer serves, and the log and control files lie beside it under dir,
    // outside what is served.
    www = dir / "www";
    work = dir / "work";
    updFiles = work + "/updfiles/";
    logFile = dir / "requests.log";
    controlFile = dir / "faults.txt";
    std::filesystem::create_directories(www);
    // The control file exists and is empty before the server is set up, so no fault applies until
    // Faults() writes lines.
    WriteFile(controlFile, "");
    FolderOptions options;
    options.controlFile = controlFile;
    options.logFile = logFile;
    peer.SetDefault(ServeFolder(www, options));

    // params.size carries the struct's own size.
    params.size = sizeof params;
    Set(params.settingsPath, "file://" + dir / "settings.ini");
    params.languageId = 1033;
    Set(params.server, "AUTOSELECT");
    Set(params.failSafeServer, Url("/"));

    // updFiles ends in "/", so plain concatenation gives each slot its file, e.g. work +
    // "/updfiles/upd.ver" for kSlotUpdVer.
    const std::pair<UpdaterPathSlot, const char*> names[] = {
        {kSlotUpdVer, "upd.ver"},         {kSlotUpdDllVer, "upd_dll.ver"},
        {kSlotUpdDylibVer, "upd_dylib.ver"}, {kSlotLastUpdVer, "lastupd.ver"},
        {kSlotLastUpdDllVer, "lastupd_dll.ver"}, {kSlotLastUpdDylibVer, "lastupd_dylib.ver"},
        {kSlotModVer, "mod.ver"}};
    StrCopy(handle.Path(kSlotUpdFilesFolder), kUpdaterPathSize, updFiles.c_str());
    for (const auto& [slot, name] : names) {
      StrCopy(handle.Path(slot), kUpdaterPathSize, (updFiles + name).c_str());
    }
    manager.Initialize((work + "/cache").c_str());
    // The sleeper returns at once, so any waiting the TCP layer does between attempts costs a test
    // no time.
    manager.TcpProtocol()->SetSleeper([](int32_t) {});
    // The handle only borrows these members; they are destroyed after the destructor body has run.
    handle.mutex = OsMutexCreate();
    handle.downloadManager = &manager;
    handle.lists = &lists;
    handle.verState = &state;
    handle.params = &params;
  }

  ~ServedHandleTest() override {
    // The manager is uninitialized before the mutex that the handle holds is destroyed.
    manager.Uninitialize();
    OsMutexDestroy(handle.mutex);
    handle.mutex = nullptr;
    // The INI cache is cleared because this test's settings.ini lives in a folder that is removed
    // with the fixture.
    IniCacheClear();
  }

  template <size_t N>
  static void Set(char (&field)[N], const std::string& text) {
    // N comes from the array type, so the bound given to StrCopy always matches the field.
    StrCopy(field, N, text.c_str());
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(peer.port()) + path;
  }

  // Fault lines of the folder server ("<path> <status>").
  void Faults(const std::string& lines) { WriteFile(controlFile, lines); }

  // The request log of the folder server, one line a request.
  std::vector<std::string> Log() const {
    // A missing log file reads as no lines, so Log() is empty before the first request.
    std::vector<std::string> lines;
    std::ifstream file(logFile);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }

  TempDir dir;
  kit::ScopedCertifier trusted;
  HttpTestPeer peer;
  std::string www;
  std::string work;
  std::string updFiles;
  std::string logFile;
  std::string controlFile;
  UPDATER_PARAMS params{};
  CDownloadManager manager;
  CUpdateListSet lists;
  CVerFileState state;
  CUpdaterContext handle;
};

}  // namespace test
