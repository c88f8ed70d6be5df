// Holds the process-wide INI mutex for a scope: every read of a cached update list runs under it.
#pragma once

#include "common/platform/ini_file.h"
#include "common/platform/os_process.h"

class IniLock {
 public:
  IniLock() { OsMutexLock(IniProfileMutex()); }
  ~IniLock() { OsMutexUnlock(IniProfileMutex()); }
  IniLock(const IniLock&) = delete;
  IniLock& operator=(const IniLock&) = delete;
};
