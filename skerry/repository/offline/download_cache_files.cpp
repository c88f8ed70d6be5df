// The download cache files and the package-list file of the offline repository run.
#include "skerry/repository/offline/download_cache_files.h"

#include <json/json.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "common/platform/os/os_file.h"
#include "skerry/net/shown_url.h"
#include "skerry/repository/publish/files/local_files.h"

namespace Skerry {

namespace {

namespace fs = std::filesystem;
using Orm::Common::Library::GetFile::ShownText;
using Orm::Common::Library::GetFile::ShownUrl;

constexpr char kParseError[] = "Unable to parse Json file.";

// JsonCpp's classic reader and writer are what the file format is defined by.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

bool ParseJson(const std::string& text, Json::Value& root) {
  Json::Reader reader;
  return reader.parse(text, root, true);
}

std::string StyledText(const Json::Value& root) {
  Json::StyledWriter writer;
  return writer.write(root);
}

#pragma GCC diagnostic pop

// A member read as text: absent or null gives the empty text. Anything that
// is not a string, number or boolean makes the whole file unusable.
bool MemberText(const Json::Value& item, const char* name, std::string& out) {
  const Json::Value& value = item[name];
  if (value.isNull()) {
    out.clear();
    return true;
  }
  if (!value.isConvertibleTo(Json::stringValue)) return false;
  out = value.asString();
  return true;
}

struct RawEntry {
  std::string url;
  std::string etag;
  std::string localFile;
};

// The entries of a cache text, in file order; false when the text is not a
// cache file (not JSON, or not of the cache's shape).
bool ParseCacheText(const std::string& text, std::vector<RawEntry>& entries) {
  Json::Value root;
  if (!ParseJson(text, root)) return false;
  if (root.isNull()) return true;
  if (!root.isObject()) return false;
  const Json::Value& items = root["cachedItems"];
  if (items.isNull()) return true;
  if (!items.isArray()) return false;
  for (const Json::Value& item : items) {
    if (!item.isObject()) return false;
    RawEntry entry;
    if (!MemberText(item, "url", entry.url) || !MemberText(item, "etag", entry.etag) ||
        !MemberText(item, "localFile", entry.localFile))
      return false;
    entries.push_back(std::move(entry));
  }
  return true;
}

}  // namespace

CDownloadCacheFiles::CDownloadCacheFiles(const std::string& intermediateFolder,
                                         std::shared_ptr<spdlog::logger> logger)
    : m_cacheFile((fs::path(intermediateFolder) / kDownloadCacheFileName).string()),
      m_backupFile((fs::path(intermediateFolder) / kDownloadCacheBackupFileName).string()),
      m_logger(std::move(logger)) {}

DownloadCache CDownloadCacheFiles::Load() const {
  DownloadCache cache;
  std::error_code error;
  const fs::file_status status = fs::status(m_cacheFile, error);
  if (!fs::exists(status)) {
    if (error && error != std::errc::no_such_file_or_directory)
      throw std::runtime_error("Reading file: " + m_cacheFile + " failed.");
    return cache;
  }

  std::vector<RawEntry> entries;
  if (!ParseCacheText(ReadWholeFile(m_cacheFile), entries)) {
    // A save that was cut short leaves the backup (written first) whole.
    entries.clear();
    bool usable = false;
    try {
      usable = ParseCacheText(ReadWholeFile(m_backupFile), entries);
    } catch (const std::runtime_error&) {
      usable = false;
    }
    if (!usable) throw std::runtime_error(kParseError);
    if (m_logger)
      m_logger->warn("Download cache: '{}' cannot be parsed, using its backup '{}'",
                     ShownText(m_cacheFile), ShownText(m_backupFile));
  }

  for (const RawEntry& entry : entries) {
    std::error_code canonicalError;
    const fs::path local = fs::canonical(entry.localFile, canonicalError);
    if (canonicalError) {
      // The copy has gone: forget it, so that the URL is downloaded afresh.
      if (m_logger)
        m_logger->warn("Download cache: dropping the entry of '{}': its local file '{}' is gone",
                       ShownUrl(entry.url), ShownText(entry.localFile));
      cache.erase(entry.url);
      continue;
    }
    cache[entry.url] = DownloadCacheEntry{entry.etag, local.string()};
  }
  return cache;
}

std::string CDownloadCacheFiles::Serialize(const DownloadCache& cache) {
  Json::Value root;
  for (const auto& [url, entry] : cache) {
    Json::Value item(Json::objectValue);
    item["url"] = url;
    item["etag"] = entry.etag;
    item["localFile"] = entry.localFile;
    root["cachedItems"].append(item);
  }
  return StyledText(root);
}

void CDownloadCacheFiles::Save(const DownloadCache& cache) const {
  const std::string text = Serialize(cache);
  SaveWholeFile(m_backupFile, text);
  SaveWholeFile(m_cacheFile, text);
}

void WritePackageList(const std::string& outputFolder, const std::unordered_set<std::string>& paths) {
  if (paths.empty()) return;
  std::vector<std::string> sorted(paths.begin(), paths.end());
  std::sort(sorted.begin(), sorted.end());
  std::string text;
  for (const std::string& path : sorted) {
    text += path;
    text += '\n';
  }
  const std::string file = (fs::path(outputFolder) / kPackageListFileName).string();
  // Published with the tree: readable by all, whatever the run's umask.
  SaveWholeFile(file, text, kPublishedFileMode, "Failed to open " + file + " for writing");
}

}  // namespace Skerry
