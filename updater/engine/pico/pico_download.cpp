// Pico download and application: checking the pico files present, filling holes, fetching the following numbers, and accepting a file only after the host has identified it.
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "common/platform/os/os_file.h"
#include "common/platform/text/strings.h"
#include "updater/engine/pico/pico_manager.h"
#include "updater/engine/support/engine_texts.h"
#include "updater/engine/support/list_url_rules.h"
#include "updater/engine/support/support_routines.h"
#include "updater/engine/support/updater_context.h"
#include "updater/net/download/download_manager.h"
#include "updater/net/transport/http/file_helpers.h"
#include "updater/net/transport/http/url_text.h"

namespace {

// Every URL buffer here has this size; a resolved URL must fit it with its terminator, or
// BuildPicoUrl gives up.
constexpr size_t kUrlSize = 4096;
// DownloadPicoFile hands this phase value to the download manager with every pico file.
constexpr int32_t kPicoProgressPhase = 3;

bool StartsWithNoCase(const char* text, const char* prefix) {
  return StrNICmp(text, prefix, std::strlen(prefix)) == 0;
}

// The number after n; none after the last one, where counting on would start again at 0.
std::optional<uint32_t> NextNumber(uint32_t n) {
  if (n == 0xFFFFFFFFu) return std::nullopt;
  return n + 1;
}

bool IsHttpUrl(const char* url) {
  return StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://");
}

}  // namespace

std::string BuildPicoUrl(const CUpdaterContext* handle, const std::string& file, uint32_t n) {
  // A null handle gives an empty URL, as every other failure does; DownloadPicoFile turns an empty
  // URL into kPicoErrUnknown.
  if (handle == nullptr) return "";
  const char* folderUrl = handle->Path(kSlotVerFileBaseUrl);
  char base[kUrlSize];
  // When no folder URL of a list is recorded, the configured server's URL is used as the base.
  StrCopy(base, sizeof base, folderUrl[0] != '\0' ? folderUrl : GetUpdateServerUrl(handle, "").c_str());
  // Neither an empty base nor a bare "/" gives anything to resolve against.
  if (base[0] == '\0' || std::strcmp(base, "/") == 0) return "";
  // Whether the list came over the network is decided on the base as given.
  const bool networkList = IsNetworkUrl(base);

  char root[kUrlSize];
  SplitServerRoot(base, sizeof base, root, sizeof root);
  // A cut URL names another file than the one meant.
  const std::string relative = JoinUrlPath(file, std::to_string(n) + ".pic");
  // The joined path must leave room for the terminator in url; for n = 7 it ends in "7.pic".
  if (relative.size() >= kUrlSize) return "";
  char url[kUrlSize];
  StrCopy(url, sizeof url, relative.c_str());
  // The relative path is resolved in place within url, against base and its root; a failure yields
  // no URL.
  if (!ResolveRelativeUrl(url, sizeof url, base, root)) return "";
  // A list from a server may not send the updater to local files or shares.
  if (networkList && !IsHttpUrl(url)) return "";
  return url;
}

// folder_ always ends in '/', so for folder "/p/", id 12 and n 3 the paths are "/p/12/3_new.pic"
// and "/p/12/3.pic".
PicoFilePaths CPicoManager::BuildPicoFilePaths(uint32_t id, uint32_t n) const {
  const std::string folder = folder_ + std::to_string(id) + "/" + std::to_string(n);
  return {folder + "_new.pic", folder + ".pic"};
}

int32_t CPicoManager::CheckPicoFileVersion(CModuleInterface& moduleInterface, const char* path,
                                           uint32_t id, uint32_t n) {
  uint32_t first = 0;
  uint32_t second = 0;
  // The host reads the version pair stored in the file; a pico file is valid only when it reports
  // exactly its own id and number.
  const int32_t status = moduleInterface.QueryFileVersion(path, &first, &second);
  // A host failure goes through the module-interface error mapping rather than counting as a wrong
  // version.
  if (status != 0) return MapModuleInterfaceError(static_cast<uint32_t>(status));
  return first == id && second == n ? 0 : kPicoErrWrongVersion;
}

int32_t CPicoManager::CollectPicoFiles(CUpdaterContext* handle, const PicoRecord& record,
                                       std::set<uint32_t>* present) {
  // The interface is held for the whole scan and handed back when the guard leaves scope, on every
  // return path.
  ModuleInterfaceGuard moduleInterface(handle->params, AcquireModuleInterface(handle->params), false);
  if (!moduleInterface.IsPresent()) return kPicoErrNoInterface;
  const std::string folder = folder_ + std::to_string(record.id);
  for (const char* path : CFileEnumerator(folder.c_str(), "*.pic", kOsFileAttrRegular)) {
    uint32_t number = 0;
    // Names that are not "<n>.pic", files the host rejects and numbers below the base are all
    // deleted, so present holds only checked numbers at or above the base.
    if (!ParsePicoFileName(path, &number) ||
        CheckPicoFileVersion(moduleInterface.Get(), path, record.id, number) != 0 ||
        number < record.base) {
      (void)OsFileDelete(path);
    } else {
      present->insert(number);
    }
    // The abort flag is read after each file is handled, so the file being checked when it was set
    // is still kept or deleted first.
    if (handle->abortFlag.load() != 0) return kPicoErrAborted;
  }
  return 0;
}

int32_t CPicoManager::FillPicoGaps(CUpdaterContext* handle, const PicoRecord& record,
                                   std::set<uint32_t>* present) {
  // With no file present there is no highest number and no hole to fill; PerformPicoUpdate then
  // starts at the base.
  if (present->empty()) return 0;
  const uint32_t highest = *present->rbegin();
  // The highest number is present and not fetched; with base 3 and present {3, 6}, numbers 4 and 5
  // are fetched.
  for (uint32_t i = record.base; i < highest; ++i) {
    if (present->count(i) != 0) continue;
    const int32_t result = DownloadPicoFile(handle, record, i);
    if (result != 0) return result;
    // Recorded so that PerformPicoUpdate counts the filled numbers as new.
    present->insert(i);
  }
  return 0;
}

int32_t CPicoManager::DownloadPicoFile(CUpdaterContext* handle, const PicoRecord& record, uint32_t n) {
  const std::string url = BuildPicoUrl(handle, record.file, n);
  if (url.empty()) return kPicoErrUnknown;
  const PicoFilePaths paths = BuildPicoFilePaths(record.id, n);
  (void)CreateParentFolder(paths.temporaryPath.c_str());

  CDownloadManager* manager = handle->downloadManager;
  const UPDATER_PARAMS* params = handle->params;
  // The cache key names id and number, e.g. "pico-12-3".
  const std::string cacheKey = "pico-" + std::to_string(record.id) + "-" + std::to_string(n);
  // Start reporting is switched on for this download only and switched off again below on every
  // path; the manager's other flags are kept.
  manager->SetFlags(manager->Flags() | kManagerReportStart);
  int32_t result = manager->DownloadFile(
      kPicoProgressPhase, url.c_str(), paths.temporaryPath.c_str(), params, nullptr,
      handle->Path(kSlotUpdFilesFolder), cacheKey.c_str(),
      IsSpreadControlEnabled(params, kDownloadUpdateServer), true, GetChannelName(params));
  bool moved = false;
  if (result == 0) {
    // The host checks the temporary file before it may take the final name, so the final name is
    // only given to a file that passed the check.
    ModuleInterfaceGuard moduleInterface(params, AcquireModuleInterface(params), false);
    if (!moduleInterface.IsPresent()) {
      result = kPicoErrNoInterface;
    } else {
      result = CheckPicoFileVersion(moduleInterface.Get(), paths.temporaryPath.c_str(), record.id, n);
      if (result == 0) {
        // Any older final file of the same number is replaced.
        result = MoveFileWithOptions(paths.temporaryPath.c_str(), paths.finalPath.c_str(),
                                     kMoveReplace | kMoveCopyFallback);
        moved = result == 0;
      }
    }
  }
  // Whatever failed (download, missing interface, check or move), the temporary file is removed.
  if (!moved) (void)OsFileDelete(paths.temporaryPath.c_str());
  manager->SetFlags(manager->Flags() & ~kManagerReportStart);
  return result;
}

int32_t CPicoManager::PerformPicoUpdate(CUpdaterContext* handle, uint32_t picoId) {
  PicoRecord record;
  // The record is copied under the mutex, so the downloads below run without holding it.
  if (!CopyRecord(picoId, &record)) return kPicoErrUnknown;

  std::set<uint32_t> present;
  int32_t result = CollectPicoFiles(handle, record, &present);
  if (result != 0) return result;
  // The count before fetching tells at the end whether anything new arrived.
  const size_t before = present.size();

  CDownloadManager* manager = handle->downloadManager;
  manager->Reset(false);
  result = FillPicoGaps(handle, record, &present);
  if (result == 0) {
    // Fetch on from the number after the highest present until the server
    // has no further file; past the last number fetching ends as if it had none.
    std::optional<uint32_t> next =
        present.empty() ? std::optional<uint32_t>(record.base) : NextNumber(*present.rbegin());
    // The code is preset before the loop and after each success, so a loop that ends because
    // numbering ran out counts the same as the server lacking the next file.
    result = kPicoErrNotOnServer;
    while (next) {
      result = DownloadPicoFile(handle, record, *next);
      if (result != 0) break;
      present.insert(*next);
      next = NextNumber(*next);
      result = kPicoErrNotOnServer;
    }
    // Only "not on server" ends the update normally: with present {5, 6, 7}, fetching 8 and 9 and
    // then missing 10 gives 0; missing 8 gives 0x5003 unless holes were filled. Any other download
    // code is returned as it is.
    if (result == kPicoErrNotOnServer) result = present.size() > before ? 0 : kPicoNothingNew;
  }
  // Connections are closed whether fetching succeeded or not.
  manager->CloseConnections();
  return result;
}
