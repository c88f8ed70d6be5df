// The backup plugin's settings record and its place in an XML settings store (config.xml of the backup folder).
#pragma once

#include <cstdint>

struct XmlStore;

// The four values in the order the store keeps them; defaults 1, 1, 0, 0.
struct BACKUP_PLUGIN_SETTINGS {
  uint32_t snapshotCount;       // "SnapshotCount"
  uint32_t backupEnabled;       // "BackupEnabled"
  uint32_t lastBackupTime;      // "LastBackupTime", seconds since 1970 (32 bits)
  uint32_t reenableUpdateTime;  // "ReenableUpdateTime", 0 when updates are not blocked
};

// The plugin whose settings these are, formatted "%08X" into the element path.
constexpr uint32_t kBackupPluginId = 0x2000400;

// Fills `settings` with the defaults and then, when `store` is given, with
// the values found under
// "SECTION\SETTINGS\PLUGINS\PLUGIN;ID=#02000400\SETTINGS" below its root.
// False without a store or when that element cannot be found (the values read
// so far stay); a single value that is missing or mistyped keeps its default.
bool LoadPluginSettings(BACKUP_PLUGIN_SETTINGS* settings, XmlStore* store);

// Writes the record into `store` (in memory) under the same element path,
// making the elements that are missing. True when every value was written.
bool SavePluginSettings(const BACKUP_PLUGIN_SETTINGS* settings, XmlStore* store);
