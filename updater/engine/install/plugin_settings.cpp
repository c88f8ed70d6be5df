// The backup plugin's settings record over the structure mapping of the XML store.
#include "updater/engine/install/plugin_settings.h"

#include <cstddef>

#include "common/platform/text/strings.h"
#include "common/platform/xml/xml_memory_store.h"
#include "common/platform/xml/xml_struct_map.h"

namespace {

// Each entry's fifth value is the default StructApplyDefaults writes (1, 1, 0, 0 for the four
// dwords). The path entry must come first: its "${PluginID}" is replaced from the variable list
// before the fields below it are looked up. The end entry stops the walk.
const StructFieldDesc kSettingsTable[] = {
    {kStructFieldPath, nullptr, 0, 0, 0,
     L"SECTION\\SETTINGS\\PLUGINS\\PLUGIN;ID=#${PluginID}\\SETTINGS", 0},
    {kStructFieldDword, nullptr, offsetof(BACKUP_PLUGIN_SETTINGS, snapshotCount), 4, 1,
     "SnapshotCount", 0},
    {kStructFieldDword, nullptr, offsetof(BACKUP_PLUGIN_SETTINGS, backupEnabled), 4, 1,
     "BackupEnabled", 0},
    {kStructFieldDword, nullptr, offsetof(BACKUP_PLUGIN_SETTINGS, lastBackupTime), 4, 0,
     "LastBackupTime", 0},
    {kStructFieldDword, nullptr, offsetof(BACKUP_PLUGIN_SETTINGS, reenableUpdateTime), 4, 0,
     "ReenableUpdateTime", 0},
    {kStructFieldEnd, nullptr, 0, 0, 0, nullptr, 0},
};

// The variable list that puts the plugin id into the element path.
struct PluginVariables {
  // "${PluginID}=" plus eight hex digits and the terminator take 21 of the 64 bytes.
  char text[64];
  PluginVariables() { StrFormat(text, sizeof text, "${PluginID}=%08X", kBackupPluginId); }
};

}  // namespace

// Defaults are written before the store check, so even a false return leaves a filled record.
bool LoadPluginSettings(BACKUP_PLUGIN_SETTINGS* settings, XmlStore* store) {
  if (settings == nullptr) return false;
  StructApplyDefaults(kSettingsTable, settings);
  if (store == nullptr) return false;
  const PluginVariables variables;
  // Only a result of exactly 1 counts as loaded.
  return StructLoadFromXml(kSettingsTable, settings, variables.text, store, nullptr) == 1;
}

bool SavePluginSettings(const BACKUP_PLUGIN_SETTINGS* settings, XmlStore* store) {
  if (settings == nullptr || store == nullptr) return false;
  const PluginVariables variables;
  // The last argument lets the save make the missing path elements, as the header promises.
  return StructSaveToXml(kSettingsTable, settings, variables.text, store, nullptr, true) == 1;
}
