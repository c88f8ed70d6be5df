// Update-list retrieval: which server is asked in which order, the signed list and its check, the cache copies and conditional requests, redirects, and the list fragments that entries point to.
#include "updater/engine/lists/ver_file_state.h"

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/crypto/pgp/pgp_certifier.h"
#include "common/platform/text/buffer.h"
#include "common/platform/settings/ini_file.h"
#include "common/platform/os/os_file.h"
#include "common/platform/os/os_process.h"
#include "common/platform/os/safe_path.h"
#include "common/platform/settings/settings_provider.h"
#include "common/platform/text/strings.h"
#include "updater/engine/lists/component_info.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/lists/servers.h"
#include "updater/engine/support/engine_texts.h"
#include "updater/engine/support/list_url_rules.h"
#include "updater/engine/support/pgp_signature.h"
#include "updater/engine/support/support_routines.h"
#include "updater/engine/support/updater_context.h"
#include "updater/net/download/download_manager.h"
#include "updater/net/transport/http/file_helpers.h"
#include "updater/net/transport/connection/net_result.h"
#include "updater/net/transport/http/url_text.h"

namespace {

constexpr char kSignedListName[] = "update.ver.signed";
constexpr char kListName[] = "update.ver";

// Both spellings match in any case. DownloadVerFile's rotation check compares only against
// "AUTOSELECT", so a server text of "auto" fetches automatically but never moves on to the servers
// a list names.
bool IsAutomatic(const char* server) {
  return StrICmp(server, "AUTOSELECT") == 0 || StrICmp(server, "auto") == 0;
}

bool IsEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }

// The stored "FailSafeServer" of the host's settings store, or "".
std::string StoredFallback(const UPDATER_PARAMS* params) {
  char text[256] = {};
  SettingsProvider* store =
      SettingsProviderOpen(params->settingsPath, 1, const_cast<char*>(params->settingsSection));
  // Without a store there is no stored fallback, which is the same as an empty one.
  if (store == nullptr) return "";
  if (SettingsProviderGetString(store, "FailSafeServer", text, sizeof text) != 1) text[0] = '\0';
  SettingsProviderClose(store);
  return text;
}

// File paths are read by copying local files, so the download manager serves
// them only when the source the user configured (the server, or on the
// automatic road the fallback server) is itself a file path; a list from a
// web server can never make the updater read local files.
void ApplyLocalSourceRule(CUpdaterContext* handle, bool rotation) {
  const UPDATER_PARAMS* params = handle->params;
  std::string source;
  if (!IsAutomatic(params->server)) {
    source = params->server;
  } else if (!IsEmpty(params->failSafeServer)) {
    source = params->failSafeServer;
  } else if (rotation) {
    source = StoredFallback(params);
  }
  // An empty source (automatic, with no fallback found) forbids local sources just as a network
  // URL does.
  handle->downloadManager->SetLocalSourcesAllowed(!source.empty() && !IsNetworkUrl(source.c_str()));
}

// One download of the retrieval, with the single-file progress bit set for
// its length. The URL goes into the handle's downloadUrl; conditional
// downloads use the update-files folder as cache folder and give back the
// cache path of the URL.
int32_t DownloadListFile(CUpdaterContext* handle, const char* url, const char* target, CBuffer* out,
                         bool conditional, bool spreadControl, std::string* cachePath) {
  CDownloadManager* manager = handle->downloadManager;
  // Recorded before the download. FinishFetch derives the list's base URL from downloadUrl, so the
  // last URL written here is what later link checks measure against.
  StrCopy(handle->downloadUrl(), kUpdaterPathSize, url);
  manager->SetFlags(manager->Flags() | kManagerReportStart);
  const int32_t r = manager->Download(url, target, handle->params, 0, conditional,
                                      handle->updFilesFolder(), nullptr, out, spreadControl, false,
                                      GetChannelName(handle->params), cachePath);
  manager->SetFlags(manager->Flags() & ~kManagerReportStart);
  return r;
}

// Only paths below the update-files folder are written or deleted as cache
// copies, whatever URL they were derived from.
bool IsCachePath(CUpdaterContext* handle, const std::string& path) {
  // An empty cache path never counts, so a download that reports no cache path is refused by the
  // callers.
  return !path.empty() && PathIsInside(handle->updFilesFolder(), path.c_str());
}

void DeleteCachePath(CUpdaterContext* handle, const std::string& path) {
  // Paths outside the update-files folder are left alone, and a failed delete is ignored.
  if (IsCachePath(handle, path)) (void)OsFileDelete(path.c_str());
}

// `base` as a server folder URL with `name` joined to it.
std::string ServerFileUrl(const char* base, const char* subFolder, const char* name) {
  char url[kUpdaterPathSize];
  StrCopy(url, sizeof url, base);
  // The copied base is passed through SplitServerRoot before anything is joined. The sub-folder
  // (for example "dll") and then the file name are appended as URL path parts.
  SplitServerRoot(url, sizeof url, nullptr, 0);
  if (!IsEmpty(subFolder)) AppendUrlPath(url, sizeof url, subFolder);
  AppendUrlPath(url, sizeof url, name);
  return url;
}

// One list fetched from one server on the automatic road.
struct ServerAttempt {
  CBuffer content;
  std::string url;
  // Where the download manager keeps its copy of `url`. It is read or written only when
  // IsCachePath accepts it.
  std::string cachePath;
  // Set when the server answered "not modified" and the content was reloaded from the cache copy.
  bool notModified = false;
  // Set only when the content passed the PGP check and was cut down to its signed part.
  bool verified = false;
};

// The signed list of the server at `base`, or its plain list when it has no
// signed one. A signed list that fails the check is a failure of the server
// (0x1101): the plain list is never taken in its place.
int32_t FetchFromServer(CUpdaterContext* handle, const char* base, bool spreadControl,
                        ServerAttempt* attempt) {
  attempt->url = ServerFileUrl(base, nullptr, kSignedListName);
  attempt->cachePath.clear();
  int32_t r = DownloadListFile(handle, attempt->url.c_str(), nullptr, &attempt->content, true,
                               spreadControl, &attempt->cachePath);
  // A success whose cache path lies outside the update-files folder is refused before anything is
  // read from it or written to it.
  if ((r == kNetOk || r == kNetErrNotModified) && !IsCachePath(handle, attempt->cachePath)) {
    return kVerErrBadLink;
  }
  // A not-modified answer carries no list, so the content is reloaded from the cache copy. A read
  // failure is returned unchanged.
  if (r == kNetErrNotModified) {
    attempt->content.Clear();
    const int32_t read = ReadFileToBuffer(attempt->cachePath.c_str(), attempt->content);
    if (read != 0) return read;
  }
  if (r == kNetOk || r == kNetErrNotModified) {
    // The check reports the signed part's offset and length within the buffer. The tail past
    // offset+length is erased before the head, so the offset still counts from the start. For
    // example, 1000 bytes with offset 100 and length 700 keep bytes 100..799.
    uint64_t offset = 0;
    uint64_t length = 0;
    if (!VerifyPgpSignature(attempt->content.Data(), attempt->content.Length(), &offset, &length,
                            kPgpUpdateSignerName)) {
      // A copy that fails the check is deleted, so the next conditional request cannot be answered
      // "not modified" against it.
      DeleteCachePath(handle, attempt->cachePath);
      return UPD_ERR_SIGNATURE;
    }
    // Only fresh content is cached, and it is cached whole, signature included, so a later
    // not-modified reload is checked again.
    if (r == kNetOk) {
      const int32_t written = WriteBufferToFile(attempt->cachePath.c_str(), attempt->content.Data(),
                                                attempt->content.Length());
      if (written != 0) {
        DeleteCachePath(handle, attempt->cachePath);
        return written;
      }
    }
    // Only the signed content is the list.
    (void)attempt->content.Erase(offset + length, attempt->content.Length() - (offset + length));
    (void)attempt->content.Erase(0, offset);
    attempt->notModified = r == kNetErrNotModified;
    attempt->verified = true;
    return 0;
  }
  // Only "not found" or a missing file falls back to the plain list. Every other failure,
  // including a failed signature check, is this server's result.
  if (r != kNetErrNotFound && r != UPD_ERR_FILE_MISSING) return r;

  attempt->url = ServerFileUrl(base, nullptr, kListName);
  attempt->cachePath.clear();
  r = DownloadListFile(handle, attempt->url.c_str(), nullptr, &attempt->content, true, spreadControl,
                       &attempt->cachePath);
  if (r != kNetOk && r != kNetErrNotModified) return r;
  // The same cache-folder rule applies to the plain list, here checked after the result.
  if (!IsCachePath(handle, attempt->cachePath)) return kVerErrBadLink;
  if (r == kNetErrNotModified) {
    attempt->content.Clear();
    const int32_t read = ReadFileToBuffer(attempt->cachePath.c_str(), attempt->content);
    if (read != 0) return read;
  } else {
    const int32_t written = WriteBufferToFile(attempt->cachePath.c_str(), attempt->content.Data(),
                                              attempt->content.Length());
    if (written != 0) {
      DeleteCachePath(handle, attempt->cachePath);
      return written;
    }
  }
  attempt->notModified = r == kNetErrNotModified;
  // The plain list never counts as verified, so its servers are neither stored nor rotated to.
  attempt->verified = false;
  return 0;
}

// Failures that no other server can mend: local files, credentials.
bool EndsRotation(int32_t code) {
  // 0x1002 and 0x101A are this module's kVerErrFragmentTemp and kVerErrCopyToList. Codes not
  // listed let FetchAutomatic go on to another server.
  switch (code) {
    case 0x1002:
    case 0x1015:
    case 0x1016:
    case 0x1017:
    case 0x1018:
    case 0x101A:
    case 0x1020:
    case 0x2001:
    case 0x2002:
      return true;
    default:
      return false;
  }
}

// Takes entry `index`'s own weight out of the running sums.
void RemoveWeight(CDefServersArray* sums, int64_t index) {
  // An entry's own weight is its sum minus the previous sum. Subtracting it from this and every
  // later sum leaves the entry an own weight of 0. For example, sums 3,5,9 with index 1 removed
  // become 3,3,7.
  const uint64_t own = (*sums)[index].weight - (index > 0 ? (*sums)[index - 1].weight : 0);
  for (int64_t i = index; i < sums->GetCount(); ++i) (*sums)[i].weight -= own;
}

std::mt19937& ServerDrawGenerator() {
  // thread_local, so each thread builds its generator once, on first use. It fills the whole
  // Mersenne state with random_device words through a seed_seq.
  thread_local std::mt19937 generator = [] {
    std::random_device device("default");
    std::array<uint32_t, std::mt19937::state_size> words;
    for (uint32_t& word : words) word = device();
    std::seed_seq seed(words.begin(), words.end());
    return std::mt19937(seed);
  }();
  return generator;
}

// Drops the reference entries of the four run lists (all of them, or those
// pointing at `url`).
void DropReferences(CUpdateListSet* lists, const char* url) {
  CListBase* runLists[] = {&lists->updateList, &lists->continuousList, &lists->preliminaryList,
                           &lists->reverseList};
  for (CListBase* list : runLists) {
    // Walks backwards so that RemoveAt does not shift entries not yet visited.
    for (int64_t i = list->GetCount(); i-- > 0;) {
      const _COMPONENT_INFO& record = (*list)[i];
      if ((record.flags & kInfoReference) == 0) continue;
      // A null url drops every reference entry; otherwise only those whose file equals url
      // ignoring case are dropped.
      if (url == nullptr || PathsEqualNoCase(record.file, url)) list->RemoveAt(i);
    }
  }
}

}  // namespace

int64_t DrawDefaultServer(const CDefServersArray& sums) {
  if (sums.IsEmpty()) return -1;
  // The last running sum is the total of all own weights.
  const uint64_t total = sums[sums.GetCount() - 1].weight;
  if (total == 0) return -1;
  // d is uniform over 0..total-1, and the first entry whose sum exceeds d wins. With sums 3,3,7, d
  // 0..2 picks index 0 and d 3..6 picks index 2. Index 1, whose own weight is 0, is never picked.
  std::uniform_int_distribution<uint64_t> values(0, total - 1);
  const uint64_t d = values(ServerDrawGenerator());
  for (int64_t i = 0; i < sums.GetCount(); ++i) {
    if (sums[i].weight > d) return i;
  }
  return -1;
}

// verified_ is not touched here; DownloadVerFile clears it itself.
void CVerFileState::Reset() {
  newFile = false;
  unchanged = false;
}

int32_t CVerFileState::DownloadUpdateVer(CUpdaterContext* handle, bool rotation, int attempts) {
  // The main list uses no sub-folder and the engine category.
  return DownloadVerFile(handle, handle->updVerPath, handle->lastUpdVerPath, "", kCategoryEngine,
                         rotation, attempts);
}

int32_t CVerFileState::DownloadMirrorUpdateVer(CUpdaterContext* handle, bool rotation, int attempts) {
  return DownloadVerFile(handle, handle->Path(kSlotUpdVer), handle->Path(kSlotLastUpdVer), "",
                         kCategoryEngine, rotation, attempts);
}

int32_t CVerFileState::DownloadMirrorUpdateVerDll(CUpdaterContext* handle, bool rotation,
                                                  int attempts) {
  return DownloadVerFile(handle, handle->Path(kSlotUpdDllVer), handle->Path(kSlotLastUpdDllVer),
                         "dll", kCategoryDll, rotation, attempts);
}

int32_t CVerFileState::DownloadMirrorUpdateVerDylib(CUpdaterContext* handle, bool rotation,
                                                    int attempts) {
  return DownloadVerFile(handle, handle->Path(kSlotUpdDylibVer),
                         handle->Path(kSlotLastUpdDylibVer), "dylib", kCategoryDylib, rotation,
                         attempts);
}

int32_t CVerFileState::DownloadVerFile(CUpdaterContext* handle, const char* newPath,
                                       const char* keptPath, const char* subFolder, uint32_t kind,
                                       bool rotation, int attempts) {
  Reset();
  // Cleared before the early returns, so a failed call never leaves marks from an earlier
  // retrieval. The two null-checks below return without updating lastVerFileResult.
  verified_ = false;
  if (handle == nullptr || handle->downloadManager == nullptr) return UPD_ERR_NOT_INITIALIZED;
  UPDATER_PARAMS* params = handle->params;
  if (params == nullptr) return UPD_ERR_NO_PARAMS;
  // Every result from here on is recorded in the handle before it is returned.
  auto finish = [&](int32_t code) {
    handle->lastVerFileResult = static_cast<uint32_t>(code);
    return code;
  };
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const int32_t r = FetchVerFile(handle, newPath, subFolder, kind, rotation, nullptr);
    if (r != 0) return finish(r);
    // Only an explicit request for automatic selection moves on to the
    // servers a list names, and only when the list is signed.
    if (StrICmp(params->server, "AUTOSELECT") != 0 || !rotation || !verified_) break;
    // The list's named servers for the store's group. The loop stops when none load or when the
    // list names the server it came from. Otherwise they are stored as default servers, so the
    // next pass's FetchAutomatic draws among them.
    CDefServersArray named;
    if (!named.LoadFromVerFile(newPath, params->languageId, nullptr, handle->verFileBaseUrl(),
                               params->settingsPath, params->settingsSection) ||
        named.IsEmpty() || named.Contains(handle->verFileBaseUrl())) {
      break;
    }
    (void)SaveDefaultServers(params, newPath, handle->verFileBaseUrl(), nullptr);
  }

  // A redirect may fetch again into newPath, replacing the list read above.
  const int32_t redirect = FollowRedirect(handle, newPath, subFolder, kind, rotation);
  if (redirect != 0) return finish(redirect);

  // Stored again because a redirect may have brought a different verified list. SaveDefaultServers
  // writes only when the stored servers differ.
  if (rotation && verified_) {
    (void)SaveDefaultServers(params, newPath, handle->verFileBaseUrl(), nullptr);
  }
  // The kept copy is what later steps read: a failed copy must not pass for
  // a fresh list.
  if (!CopyFileCreatingDirs(newPath, keptPath, kOsFileReplace, false)) {
    return finish(AdjustFileError(kVerErrCopyToList));
  }
  // Drops any cached parse of keptPath, so the next reader loads the new copy.
  IniCacheDrop(keptPath);
  // A not-modified retrieval leaves newFile false, so callers can tell an unchanged list from a
  // fresh one.
  newFile = !unchanged;
  return finish(0);
}

int32_t CVerFileState::FetchVerFile(CUpdaterContext* handle, const char* newPath,
                                    const char* subFolder, uint32_t kind, bool rotation,
                                    const char* server) {
  const UPDATER_PARAMS* params = handle->params;
  if (server == nullptr) server = params->server;
  // Reapplied on every fetch, including redirected ones, because the rule depends on the params
  // and not on the server being asked.
  ApplyLocalSourceRule(handle, rotation);
  // Spread control applies only on rotating retrievals.
  const bool spreadControl = rotation && IsSpreadControlEnabled(params, kDownloadUpdateServer);
  bool notModified = false;
  std::string cachePath;
  const int32_t r =
      IsAutomatic(server)
          ? FetchAutomatic(handle, newPath, subFolder, rotation, spreadControl, &notModified,
                           &cachePath)
          : FetchExplicit(handle, newPath, subFolder, server, spreadControl, &notModified,
                          &cachePath);
  if (r != 0) return r;
  // Runs only after a successful fetch, with the fetch's cache path so that an empty list can
  // discard it.
  return FinishFetch(handle, newPath, kind, notModified, cachePath);
}

int32_t CVerFileState::FetchExplicit(CUpdaterContext* handle, const char* newPath,
                                     const char* subFolder, const char* server, bool spreadControl,
                                     bool* notModified, std::string* cachePath) {
  // The explicit road never checks a signature.
  verified_ = false;
  const std::string url = ServerFileUrl(server, subFolder, kListName);
  const char* folder = handle->updFilesFolder();
  char temp[kUpdaterPathSize] = {};
  // A failed temporary file is retried once after creating the update-files folder, in case the
  // folder did not exist.
  if (OsCreateTempFile("upd", temp, sizeof temp, folder) != 0) {
    (void)OsCreateDirectoryRecursive(folder);
    if (OsCreateTempFile("upd", temp, sizeof temp, folder) != 0) return UPD_ERR_TEMP_FILE_NAME;
  }
  if (temp[0] == '\0') return UPD_ERR_TEMP_FILE_NAME;

  int32_t r = DownloadListFile(handle, url.c_str(), temp, nullptr, true, spreadControl, cachePath);
  bool moved = false;
  // A success with a cache path outside the update-files folder becomes kVerErrBadLink. A fresh
  // download is moved from the temporary file into the cache path.
  if ((r == kNetOk || r == kNetErrNotModified) && !IsCachePath(handle, *cachePath)) {
    r = kVerErrBadLink;
  } else if (r == kNetOk) {
    const int32_t move = MoveFileWithOptions(
        temp, cachePath->c_str(), kMoveReplace | kMoveCopyFallback | kMoveCreateFolder | kMoveNoFlushSource);
    if (move != 0) {
      // A failed move deletes whatever partial cache copy it left, so the next conditional request
      // is made in full.
      DeleteCachePath(handle, *cachePath);
      r = move;
    } else {
      moved = true;
    }
  }
  // The temporary file is deleted unless it became the cache copy.
  if (!moved) (void)OsFileDelete(temp);
  if (r != kNetOk && r != kNetErrNotModified) return r;

  // In both the fresh and the not-modified case, newPath gets a copy of the cache copy.
  if (!CopyFileCreatingDirs(cachePath->c_str(), newPath, kOsFileReplace, false)) {
    return AdjustFileError(kVerErrCopyToList);
  }
  *notModified = r == kNetErrNotModified;
  return 0;
}

int32_t CVerFileState::FetchAutomatic(CUpdaterContext* handle, const char* newPath,
                                      const char* subFolder, bool rotation, bool spreadControl,
                                      bool* notModified, std::string* cachePath) {
  const UPDATER_PARAMS* params = handle->params;
  CDefServersArray servers;
  char stored[256] = {};
  // The stored servers and fallback are read only with rotation. The params' own fallback takes
  // precedence over the stored one.
  if (rotation) (void)servers.LoadFromSettings(params, stored, sizeof stored);
  char fallback[256] = {};
  StrCopy(fallback, sizeof fallback, !IsEmpty(params->failSafeServer) ? params->failSafeServer : stored);
  // The sub-folder is joined to the fallback only; default servers are asked at their URL as
  // stored.
  if (!IsEmpty(subFolder)) AppendUrlPath(fallback, sizeof fallback, subFolder);

  const bool proxy = params->useProxy != 0 && params->proxyHost[0] != '\0';
  // The index of the first server that failed behind a proxy. It stays -1 without a proxy.
  int64_t firstFailed = -1;
  for (;;) {
    // Each pass draws among the servers whose weight remains. A result of -1 (nothing loaded, or
    // everything removed) means the fallback is asked.
    const int64_t chosen = DrawDefaultServer(servers);
    // A fresh attempt each pass, so nothing fetched from a failed server carries over.
    auto attempt = std::make_unique<ServerAttempt>();
    const int32_t r = FetchFromServer(handle, chosen >= 0 ? servers[chosen].url : fallback,
                                      spreadControl, attempt.get());
    if (r == 0) {
      // Behind a proxy a server may have failed for the proxy's sake: the
      // first one that failed gets one more chance and wins when it answers.
      if (firstFailed >= 0) {
        auto retry = std::make_unique<ServerAttempt>();
        // The retry replaces the attempt only when it succeeds; otherwise the server that just
        // answered is kept.
        if (FetchFromServer(handle, servers[firstFailed].url, spreadControl, retry.get()) == 0) {
          attempt = std::move(retry);
        }
      }
      // Only the list content (the signed part, for a verified list) is written to newPath.
      const int32_t written =
          WriteBufferToFile(newPath, attempt->content.Data(), attempt->content.Length());
      if (written != 0) return written;
      // The retry and the earlier attempts overwrote downloadUrl, so it is set back to the winning
      // attempt's URL before FinishFetch reads it.
      StrCopy(handle->downloadUrl(), kUpdaterPathSize, attempt->url.c_str());
      *notModified = attempt->notModified;
      *cachePath = attempt->cachePath;
      verified_ = attempt->verified;
      return 0;
    }
    verified_ = false;
    // An abort is checked after each failure, before another server is tried.
    if (handle->abortFlag.load() != 0) return UPD_ERR_INTERRUPTED_BY_USER;
    if (EndsRotation(r)) return r;
    if (proxy) {
      // Behind a proxy, a host-not-found or connect failure ends the rotation unless a direct
      // connection is allowed as a fallback.
      if ((r == kNetErrHostNotFound || r == kNetErrConnect) && params->proxyFallbackDirect == 0) {
        return r;
      }
      if (firstFailed < 0) firstFailed = chosen;
    }
    if (chosen < 0) return r;
    // Removing the failed server's weight makes the next draw skip it. For example, sums 3,5
    // failing at index 0 become 0,2, then index 1 is drawn. After that also fails they become 0,0,
    // the draw gives -1, and the fallback is asked last.
    RemoveWeight(&servers, chosen);
  }
}

int32_t CVerFileState::FinishFetch(CUpdaterContext* handle, const char* newPath, uint32_t kind,
                                   bool notModified, const std::string& cachePath) {
  char base[kUpdaterPathSize];
  StrCopy(base, sizeof base, handle->downloadUrl());
  if (char* slash = std::strrchr(base, '/')) slash[1] = '\0';
  SplitServerRoot(base, sizeof base, nullptr, 0);
  StrCopy(handle->verFileBaseUrl(), kUpdaterPathSize, base);
  // Dropped so that VerFileLacksContent parses the file just written.
  IniCacheDrop(newPath);
  if (VerFileLacksContent(newPath, kind)) {
    // The next run must fetch the list in full, not be told it is unchanged.
    DeleteCachePath(handle, cachePath);
    return UPD_ERR_UPDATE_INFO_EMPTY;
  }
  // unchanged reflects only this fetch; DownloadVerFile derives newFile from it.
  unchanged = notModified;
  return 0;
}

int32_t CVerFileState::FollowRedirect(CUpdaterContext* handle, const char* newPath,
                                      const char* subFolder, uint32_t kind, bool rotation) {
  std::vector<char> value(kUpdaterPathSize, '\0');
  (void)IniProfileGetString("VER", "ver", "", value.data(), static_cast<uint32_t>(value.size()),
                            newPath);
  // A list without a "ver" key in "VER" is not redirected.
  if (value[0] == '\0') return 0;
  handle->downloadManager->CloseConnections();
  const UPDATER_PARAMS* params = handle->params;
  if (StrICmp(value.data(), "auto") != 0) {
    // The redirect target is checked against the base URL of the list that names it.
    if (!IsListEntryAllowed(handle->verFileBaseUrl(), value.data())) return kVerErrBadLink;
    // The redirected list overwrites newPath. Its own "VER" key is not followed, because
    // FetchVerFile does not call FollowRedirect.
    return FetchVerFile(handle, newPath, subFolder, kind, rotation, value.data());
  }

  // LoadFromVerFile gives own weights, and the loop below turns them into the running sums Pick
  // needs. For example, own weights 2,0,5 become 2,2,7.
  CServerRoulette roulette;
  (void)roulette.LoadFromVerFile(newPath, params->languageId, nullptr, handle->verFileBaseUrl(),
                                 params->settingsPath, params->settingsSection);
  uint64_t sum = 0;
  for (int64_t i = 0; i < roulette.GetCount(); ++i) {
    sum += roulette[i].weight;
    roulette[i].weight = sum;
  }
  while (const _DEF_SERVER* picked = roulette.Pick()) {
    char server[sizeof picked->url];
    StrCopy(server, sizeof server, picked->url);
    // The first server that delivers wins. Any failure other than an abort moves on to the next
    // pick, and running out of picks yields kVerErrNoAutoServer instead of the last failure's
    // code.
    if (FetchVerFile(handle, newPath, subFolder, kind, rotation, server) == 0) return 0;
    if (handle->abortFlag.load() != 0) return UPD_ERR_INTERRUPTED_BY_USER;
  }
  return kVerErrNoAutoServer;
}

bool VerFileLacksContent(const char* path, uint32_t kind) {
  // The INI lock is held for the whole read of the cached file.
  IniLock lock;
  const CIniFile* file = IniCacheFind(path);
  if (file == nullptr || !file->IsLoaded()) return false;
  // A list without sections lacks content, whatever its kind.
  if (file->SectionCount() == 0) return true;
  // A kind without a category name skips the search, and only a section "LB" then counts as
  // content.
  const std::optional<const char*> category = GetCategoryName(kind);
  if (category) {
    for (uint32_t i = 0; i < file->SectionCount(); ++i) {
      const char* value = file->SectionAt(i)->GetValue("category", nullptr);
      if (value != nullptr && StrICmp(value, *category) == 0) return false;
    }
  }
  return file->FindSection("LB") == nullptr;
}

int32_t DownloadVerFileForHandle(CUpdaterContext* handle, UPDATER_PARAMS* params, int attempts) {
  if (handle == nullptr || handle->verState == nullptr || handle->downloadManager == nullptr) {
    return UPD_ERR_NOT_INITIALIZED;
  }
  if (params == nullptr) return UPD_ERR_NO_PARAMS;
  // Another call holds the handle: its retrieval answers for this one.
  const bool busy = handle->operation.load() != 0;
  // Held by a guard: a retrieval that throws must not leave the handle locked
  // for every later call, nor pointing at the caller's parameters.
  OsMutexGuard lock(handle->mutex);
  if (busy) return static_cast<int32_t>(handle->lastVerFileResult);
  if (handle->stopFlag.load() != 0) return UPD_ERR_INTERRUPTED_BY_USER;
  // Declared after the lock guard, so it is destroyed first. The handle's own params are put back
  // on every return or throw while the mutex is still held.
  struct RestoreParams {
    CUpdaterContext* handle;
    UPDATER_PARAMS* previous;
    ~RestoreParams() { handle->params = previous; }
  } restore{handle, handle->params};
  handle->params = params;
  handle->downloadManager->Reset(false);
  // The main list with rotation, under the caller's params.
  return handle->verState->DownloadUpdateVer(handle, true, attempts);
}

int32_t FetchReferencedVerFiles(CUpdaterContext* handle) {
  if (handle == nullptr || handle->downloadManager == nullptr) return UPD_ERR_NOT_INITIALIZED;
  if (handle->params == nullptr) return UPD_ERR_NO_PARAMS;
  CUpdateListSet* lists = handle->lists;
  // A handle without a list set has no fragments to fetch.
  if (lists == nullptr) return 0;
  ApplyLocalSourceRule(handle, true);
  std::string pattern = std::string(handle->updFilesFolder()) + "upd%08X.ver";
  char temp[kUpdaterPathSize];
  // One temporary file in the update-files folder is reused for every fragment.
  if (!CreateUniqueFile(pattern.c_str(), temp, sizeof temp)) return kVerErrFragmentTemp;

  const bool spreadControl = IsSpreadControlEnabled(handle->params, kDownloadUpdateServer);
  const char* newPath = handle->updVerPath;
  const char* keptPath = handle->lastUpdVerPath;
  std::vector<std::string> fetched;
  for (;;) {
    // Each URL is fetched at most once. If its fragment leaves the references in place, the next
    // pass finds the URL in `fetched` and drops them, so the loop ends.
    const int64_t index = lists->updateList.FindFirstReference();
    if (index < 0) break;
    const std::string url = lists->updateList[index].file;
    bool seen = false;
    for (const std::string& done : fetched) seen = seen || PathsEqualNoCase(done.c_str(), url.c_str());
    // A fragment that did not hold the entries pointing at it is not asked
    // for again, and a list from the network may only point at the network.
    if (seen || !IsListEntryAllowed(handle->verFileBaseUrl(), url.c_str())) {
      DropReferences(lists, url.c_str());
      continue;
    }
    fetched.push_back(url);

    // Fragments are fetched in full, without a conditional request or cache copy.
    const int32_t r = DownloadListFile(handle, url.c_str(), temp, nullptr, false, spreadControl, nullptr);
    // An abort drops every remaining reference, so no entry is left pointing at a fragment.
    if (r == UPD_ERR_INTERRUPTED_BY_USER) {
      (void)OsFileDelete(temp);
      DropReferences(lists, nullptr);
      return r;
    }
    // Any other failure ends the loop. The remaining references are dropped after it, and the
    // result is still 0.
    if (r != 0) break;
    IniCacheDrop(newPath);
    // newPath is reused to hold the fragment; the accumulated list lives in keptPath.
    if (!CopyFileCreatingDirs(temp, newPath, kOsFileReplace, false)) break;
    (void)OsFileDelete(temp);

    char folderUrl[kUpdaterPathSize];
    StrCopy(folderUrl, sizeof folderUrl, url.c_str());
    StrReplaceChar(folderUrl, '\\', '/');
    if (char* slash = std::strrchr(folderUrl, '/')) slash[1] = '\0';
    CListBase* runLists[] = {&lists->updateList, &lists->continuousList, &lists->preliminaryList,
                             &lists->reverseList};
    for (CListBase* list : runLists) {
      // Each list re-reads its entries for this URL from the fragment, then resolves relative
      // files against the fragment's folder.
      list->ReloadReferencedEntries(newPath, url.c_str(), keptPath);
      list->ResolveFileUrls(folderUrl);
    }
    (void)OsFileCopyContents(newPath, keptPath, kOsFileAppend);
    // Dropped after the append, so the next reader sees the kept copy with the fragment added.
    IniCacheDrop(keptPath);
  }
  (void)OsFileDelete(temp);
  // Entries that still point at a fragment name no package.
  DropReferences(lists, nullptr);
  return 0;
}
