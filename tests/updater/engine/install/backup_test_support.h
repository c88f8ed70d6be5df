// Shared set-up of the backup and install tests: a modules folder of toy modules read through the fake host, a backup store with a test clock, config.xml written and read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/text/strings.h"
#include "common/platform/xml/xml_memory_store.h"
#include "tests/support/fixtures/fake_host.h"
#include "tests/support/fixtures/temp_dir.h"
#include "updater/engine/install/backup_manager.h"
#include "updater/engine/install/plugin_settings.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/support/module_interface.h"

namespace test {

// root/modules/ holds the modules; root/work/backup/ the store.
struct BackupFixture {
  TempDir root;
  std::string modules = root / "modules/";
  std::string work = root / "work";
  std::string backup = work + "/backup";
  std::string db = backup + "/db.xml";
  std::string config = backup + "/config.xml";
  int64_t now = 100;
  FakeHost host;
  UPDATER_PARAMS params{};

  BackupFixture() {
    WriteFileMakingFolders(modules + ".keep", "");
    host.Attach(&params);
  }

  std::unique_ptr<CBackupManager> Manager() {
    return std::make_unique<CBackupManager>(db.c_str(), backup.c_str(), modules.c_str(),
                                            [this] { return now; });
  }

  // Writes a toy module (id, platform 1) as `file` of the modules folder.
  void Module(const std::string& file, uint32_t id, const std::string& name, uint32_t build,
              const std::string& body) {
    WriteFile(modules + file, ToyModule(id, 1, name, std::to_string(build), build, body));
  }

  // The modules of the modules folder as the host reads them.
  std::unique_ptr<CBaseKupList> Installed() {
    auto list = std::make_unique<CBaseKupList>();
    (void)list->Reload(&params, modules.c_str(), nullptr, nullptr);
    return list;
  }
};

// config.xml with these values, written as the store writes it.
inline void WriteConfig(const std::string& path, const BACKUP_PLUGIN_SETTINGS& settings) {
  XmlStore* store = CXmlMemoryStore::Create();
  _XML_NODE* root = CXmlMemoryStore::CreateRoot(store, L"Vorn");
  (void)SavePluginSettings(&settings, store);
  (void)CXmlMemoryStore::SaveNodeToFile(store, root, path.c_str());
  CXmlMemoryStore::Release(store);
}

// The values of config.xml; false when it does not read as settings.
inline bool ReadConfig(const std::string& path, BACKUP_PLUGIN_SETTINGS* settings) {
  XmlStore* store = nullptr;
  bool ok = CXmlMemoryStore::LoadFile(&store, path.c_str(), 500) == 0 &&
            LoadPluginSettings(settings, store);
  if (store != nullptr) CXmlMemoryStore::Release(store);
  return ok;
}

inline uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace test
