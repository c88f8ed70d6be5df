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

// The backup store of a temporary handle over a caller's work folder: the
// store is the folder's own ("backup" with "config.xml" and "db.xml"), which
// the caller's own handles on that folder share, possibly during the call
// (from a host callback). What the temporary handle added is taken away
// again; what anyone else wrote there meanwhile stays, and while another
// handle of the process works in the folder the store is left whole.
class TemporaryBackupStore {
 public:
  // Notes whether the folder "backup" is there before the handle is made.
  explicit TemporaryBackupStore(const char* workFolder);
  // Called with the temporary handle (null when none was made) before it is
  // released: unless another live handle works in the same folder, deletes
  // the store's files that the handle created and that are still as it wrote
  // them, then the folder "backup" when the handle made it and it is empty.
  void Remove(CUpdaterContext* handle) const;

 private:
  std::string workFolder_;
  std::string folder_;
  bool hadFolder_ = true;
};
