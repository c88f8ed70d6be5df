// CProductIdStaticInfo: the table of the maker's applications, their product codes, metadata3 locations and families.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/platform/os/trace_log.h"

namespace Orm::Common::Repository {

// The location of an application's metadata3 document in the repository: the
// identifier with every '.' replaced by '/', then "/metadata3" ("a.b.c" gives
// "a/b/c/metadata3").
std::string AppIdToMetadataPath(const std::string& appId);

// Filled once by its owner, then only read. Lookups are exact and never
// throw: a miss is logged at error level (when a logger is set) and answered
// with 0 or an empty text.
class CProductIdStaticInfo {
 public:
  // Registers an application; an identifier already registered keeps its first entry.
  void Add(const std::string& appId, uint64_t productId, int32_t softwareFamily);
  // Shares the logger misses are written to; an empty pointer silences them.
  void SetLogger(std::shared_ptr<Products::Common::Orm::TraceLog::ILogger> logger);

  // The product code of appId, or 0.
  uint64_t GetAppId(const std::string& appId) const;
  // The display name of appId's family: one of the four names for families 1
  // to 4, else empty (an unregistered appId is also logged).
  std::string GetSoftwareFamilyName(const std::string& appId) const;
  // One compact JSON object (no blank, no line break) whose members are the
  // identifiers, as whole names, in table order, each with its metadata path.
  std::string GetAppListJson() const;

 private:
  struct Entry {
    uint64_t productId;
    std::string metadataPath;
    int32_t softwareFamily;
  };

  void LogMiss(const char* what, const std::string& appId) const;

  std::map<std::string, Entry> m_entries;
  std::shared_ptr<Products::Common::Orm::TraceLog::ILogger> m_logger;
};

}  // namespace Orm::Common::Repository
