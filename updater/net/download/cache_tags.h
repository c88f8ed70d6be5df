// The ETag and Last-Modified texts kept per update file URL in the host's settings store, for conditional downloads.
#pragma once

#include <string>

#include "updater/interface/updater_api.h"

// Reads "VerFileETAG_<host><path><file>" and "VerFileLastModified_<host><path><file>"
// (the key cut to 255 characters, each value to 127) from the settings store
// that params->settingsPath names. A missing key gives an empty text; when the
// store cannot be opened (or params is null) both outputs stay as they were.
void LoadVerFileCacheTags(const char* host, const char* path, const char* fileName,
                          const UPDATER_PARAMS* params, std::string* etag,
                          std::string* lastModified);

// Stores both texts under those keys, deleting a key whose text is empty; each
// change is saved at once. Nothing happens when the store cannot be opened.
void SaveVerFileCacheTags(const char* host, const char* path, const char* fileName,
                          const UPDATER_PARAMS* params, const char* etag,
                          const char* lastModified);
