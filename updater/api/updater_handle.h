// Building and releasing the updater handle: its engine objects, in their order, and its working paths.
#pragma once

#include <cstdint>
#include <string>

struct CUpdaterContext;

// Builds a handle working under `workFolder` with the modules folder
// `modulesFolder` (UpdInitialize2). Null when either folder is null or empty,
// when a path derived from them would not fit its 4096-byte slot, or when the
// handle mutex cannot be made; whatever was built is released. Exceptions of
// member objects propagate after the same release.
CUpdaterContext* CreateUpdaterContext(const char* workFolder, const char* modulesFolder,
                                      const char* appVersion);

// Releases the handle and every member that was built, in the lifecycle's
// order; null members are skipped and a null handle does nothing.
void ReleaseUpdaterContext(CUpdaterContext* handle);

// Puts `extraFolder` with a trailing '/' into the second modules-folder slot
// (null or empty empties the slot). False (slot unchanged) when it would not fit.
[[nodiscard]] bool SetExtraModulesFolder(CUpdaterContext* handle, const char* extraFolder);

// What a temporary handle over `workFolder` adds there for its backup store
// ("backup" with "config.xml", and "db.xml" once written), noted before the
// handle is made. Remove(), called after the handle is released, deletes what
// was not there before; a backup store the folder already had is left alone.
class TemporaryBackupStore {
 public:
  explicit TemporaryBackupStore(const char* workFolder);
  void Remove() const;

 private:
  std::string folder_;
  bool hadFolder_ = true;
  bool hadConfig_ = true;
  bool hadDatabase_ = true;
};
