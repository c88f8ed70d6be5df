// The handle's fixed work folders: clearing the update-files, continuous and temporary mirror folders, and cleaning up after module installs.
#pragma once

#include <cstdint>

struct CUpdaterContext;

// Deletes everything inside the update-files folder, keeping the folder.
void ClearUpdateFilesFolder(CUpdaterContext* handle);

// Deletes the folder "continuous" inside the update-files folder with its contents.
void ClearContinuousFolder(CUpdaterContext* handle);

// Deletes the folder "tempMirror" inside the update-files folder with its contents.
void ClearTempMirrorFolder(CUpdaterContext* handle);

// Deletes the staging folder "Modules" inside the modules folder with its
// contents, then every "em*.dat.old" file of the modules folder, trying all
// of them. 0 when the folder and every file were deleted, else 0x1021 (also
// when there was no "Modules" folder to delete).
[[nodiscard]] int32_t CleanupModuleFiles(CUpdaterContext* handle);
