// The repository client: base URL choice, repository URLs, and the metadata3 and licence-manifest downloads into the update-files folder.
#include "updater/repository/repository_client.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/metadata/application_info.h"
#include "common/platform/json/json_document.h"
#include "common/platform/os/os_file.h"
#include "common/platform/os/os_process.h"
#include "common/platform/os/safe_path.h"
#include "common/platform/text/strings.h"
#include "common/crypto/pgp/pgp_certifier.h"
#include "updater/engine/support/engine_texts.h"
#include "updater/engine/support/pgp_signature.h"
#include "updater/engine/support/updater_context.h"
#include "updater/net/download/download_manager.h"
#include "updater/net/transport/http/file_helpers.h"
#include "updater/net/transport/connection/net_result.h"
#include "updater/net/transport/http/url_text.h"
#include "updater/net/trust/engine/maker_values.h"
#include "updater/repository/repository_utils.h"

namespace {

// Documents are read whole into memory; a cached copy larger than this is
// refused rather than read.
constexpr uint64_t kMaxDocumentSize = 64ull << 20;

constexpr uint8_t kByteOrderMark[] = {0xEF, 0xBB, 0xBF};

// A licence manifest is JSON whose root lists the collection's documents: an
// array or an object whose elements or members each hold a "document"
// object, possibly with none of them. An empty answer, an error page of a
// proxy or portal, or JSON cut off on the way is not a manifest; nor is JSON
// that lists something without a single document in it (a gateway's
// {"error": ..., "status": 403}, [1, 2, 3], or one document object standing
// alone as the root): read as a manifest, it would say that no licence needs
// to be shown.
bool IsLicenceManifest(const std::string& text) {
  const CJsonValue root = CJsonValue::Parse(text.c_str(), text.size(), 0, kJsonDefaultDepthLimit);
  if (!root.IsArray() && !root.IsObject()) return false;
  CJsonMemberIterator end;
  end.InitEnd();
  CJsonMemberIterator it;
  bool listsSomething = false;
  for (it.Begin(root); it.NotEqual(end); it.Next()) {
    if (it.Value().GetMember("document").IsObject()) return true;
    listsSomething = true;
  }
  return !listsSomething;
}

// True for a base that names local files: "FILE:" texts, share paths in
// either spelling, and drive paths.
bool IsFilePathUrl(const std::string& url) {
  if (StrNICmp(url.c_str(), "FILE:", 5) == 0) return true;
  const auto separator = [](char c) { return c == '/' || c == '\\'; };
  if (url.size() >= 2 && separator(url[0]) && separator(url[1])) return true;
  return url.size() >= 3 && url[1] == ':' && separator(url[2]);
}

void RemoveByteOrderMark(std::string& text) {
  if (text.size() >= sizeof kByteOrderMark &&
      std::memcmp(text.data(), kByteOrderMark, sizeof kByteOrderMark) == 0) {
    text.erase(0, sizeof kByteOrderMark);
  }
}

// Reads the whole file at `path` into `text`: 0, 0x1016 when it cannot be
// opened, 0x1013 when its size cannot be read, it is too large (the copy is
// deleted: kept, it would be asked for and refused on every call) or fewer
// bytes arrive.
int32_t ReadCachedCopy(const char* path, std::string& text) {
  OsFile* file = OpenFileCreatingDirs(path, kOsFileRead | kOsFileLock, kOsFileOpenExisting,
                                      kOpenRetryWithoutLock);
  if (file == nullptr) return kFileErrOpen;
  uint64_t size = 0;
  int32_t result = 0;
  if (OsFileGetInfo(file, nullptr, &size, nullptr) != 0) {
    result = kFileErrRead;
  } else if (size > kMaxDocumentSize) {
    (void)OsFileClose(file);
    (void)OsFileDelete(path);
    return kFileErrRead;
  } else {
    text.assign(static_cast<size_t>(size), '\0');
    if (size != 0 && OsFileReadFull(file, text.data(), static_cast<size_t>(size)) !=
                         static_cast<int64_t>(size)) {
      result = kFileErrRead;
    }
  }
  (void)OsFileClose(file);
  return result;
}

}  // namespace

CRepositoryClient::CRepositoryClient(CUpdaterContext* handle, bool spreadControlDisabled,
                                     const ApiArrayView& formats)
    : handle_(handle), spreadControlDisabled_(spreadControlDisabled) {
  const UPDATER_PARAMS* params = handle_->params;
  appCode_ = params->appCode;
  const size_t serverLength = strnlen(params->server, sizeof params->server);
  if (serverLength == sizeof params->server) {
    // A server text without its terminator is no URL at all: no base.
    serverUrl_.clear();
  } else if (serverLength != 0 && StrICmp(params->server, "AUTOSELECT") != 0) {
    serverUrl_ = params->server;
  } else if (!UpdaterRepositoryBaseUrl(params->channel == UPD_CHANNEL_PRERELEASE,
                                       params->useCdn != 0, &serverUrl_)) {
    // An unusable override leaves no base: every download then fails as a
    // URL that is not understood, rather than going to a default host.
    serverUrl_.clear();
  }
  appId_.assign(params->applicationId, strnlen(params->applicationId, sizeof params->applicationId));
  downloadManager_ = handle_->downloadManager;
  downloadManager_->Reset(false);
  downloadManager_->SetFlags(0);
  // Paths in a document fetched from a server must not make the updater read
  // local files; a repository that is itself a folder may name them.
  previousLocalSources_ = downloadManager_->LocalSourcesAllowed();
  downloadManager_->SetLocalSourcesAllowed(IsFilePathUrl(serverUrl_));
  try {
    const auto* items = static_cast<const uint32_t*>(formats.items);
    if (items != nullptr && formats.count != 0) {
      acceptedFormats_.assign(items, items + formats.count);
    } else {
      acceptedFormats_.assign(std::begin(kDefaultFormats), std::end(kDefaultFormats));
    }
  } catch (...) {
    downloadManager_->CloseConnections();
    downloadManager_->SetLocalSourcesAllowed(previousLocalSources_);
    throw;
  }
}

CRepositoryClient::~CRepositoryClient() {
  downloadManager_->ExpireCache();
  downloadManager_->CloseConnections();
  downloadManager_->SetLocalSourcesAllowed(previousLocalSources_);
}

std::string CRepositoryClient::BuildRepositoryUrl(const char* name, const char* leaf) const {
  std::string path = name != nullptr ? name : "";
  std::replace(path.begin(), path.end(), '.', '/');
  return JoinUrlPath(JoinUrlPath(serverUrl_, path), leaf != nullptr ? leaf : "");
}

std::string CRepositoryClient::MakeAbsoluteUrl(const char* path, bool protocolRelative) const {
  const std::string text = path != nullptr ? path : "";
  if (!protocolRelative) return text;
  const SchemePrefix known = downloadManager_->GetSchemePrefix();
  std::string prefix = known.present && known.text != nullptr ? known.text : "http://";
  if (EndsWith(prefix, "//", true)) prefix.resize(prefix.size() - 2);
  return prefix + text;
}

std::string CRepositoryClient::ResolveDocumentUrl(const char* name, const char* basePath,
                                                  const char* documentPath) const {
  const RemotePathKind document = IsRemotePath(documentPath);
  if (document.remote) return MakeAbsoluteUrl(documentPath, document.protocolRelative);
  const RemotePathKind base = IsRemotePath(basePath);
  const std::string joined =
      JoinUrlPath(basePath != nullptr ? basePath : "", documentPath != nullptr ? documentPath : "");
  if (base.remote) return MakeAbsoluteUrl(joined.c_str(), base.protocolRelative);
  return BuildRepositoryUrl(name, joined.c_str());
}

int32_t CRepositoryClient::DownloadMetadata3(const std::string& name, std::string& text) {
  return DownloadDocument(BuildRepositoryUrl(name.c_str(), "metadata3"), "REP",
                          kPgpRepositorySignerName, true, nullptr, text);
}

int32_t CRepositoryClient::RefuseMismatchedDocument(const std::string& name) {
  const std::string url = BuildRepositoryUrl(name.c_str(), "metadata3");
  const char* folder = handle_->updFilesFolder();
  char cachePath[kUpdaterPathSize];
  if (UrlToCachePath(folder, url.c_str(), nullptr, cachePath, sizeof cachePath) &&
      PathIsInside(folder, cachePath) && FileExists(cachePath)) {
    (void)OsFileDelete(cachePath);
  }
  return UPD_ERR_SIGNATURE;
}

int32_t CRepositoryClient::DownloadEulaManifest(const ApplicationInfo& collectionOwner,
                                                std::string& text) {
  const std::string& path = collectionOwner.eula->path;
  const RemotePathKind kind = IsRemotePath(path.c_str());
  const std::string relative = JoinUrlPath(path, "manifest.qmf");
  const std::string url = kind.remote
                              ? MakeAbsoluteUrl(relative.c_str(), kind.protocolRelative)
                              : BuildRepositoryUrl(collectionOwner.id.c_str(), relative.c_str());
  return DownloadDocument(url, "QMF", nullptr, false, IsLicenceManifest, text);
}

int32_t CRepositoryClient::DownloadDocument(const std::string& url, const char* tempPrefix,
                                            const char* signerName, bool missingIsNoDocument,
                                            bool (*isReadable)(const std::string&),
                                            std::string& text) {
  char temporary[kUpdaterPathSize];
  temporary[0] = '\0';
  if (OsCreateTempFile(tempPrefix, temporary, sizeof temporary, nullptr) != 0 ||
      temporary[0] == '\0') {
    return UPD_ERR_TEMP_FILE_NAME;
  }
  const char* folder = handle_->updFilesFolder();
  downloadManager_->SetFlags(downloadManager_->Flags() | kManagerReportStart);
  std::string cachePath;
  // Documents are read whole: the transfer stops at the size they may have.
  int32_t result = downloadManager_->Download(
      url.c_str(), temporary, handle_->params, 1, true, folder, nullptr, nullptr,
      !spreadControlDisabled_, true, GetRepositoryChannelName(handle_->params), &cachePath,
      kMaxDocumentSize);

  bool read = false;
  if (result == kNetOk || result == kNetErrNotModified) {
    // The copy is kept below the update-files folder and nowhere else.
    if (!PathIsInside(folder, cachePath.c_str())) {
      result = kNetErrBadUrl;
    } else if (result == kNetOk) {
      result = MoveFileWithOptions(temporary, cachePath.c_str(),
                                   kMoveReplace | kMoveCopyFallback | kMoveCreateFolder |
                                       kMoveNoFlushSource);
      if (result != 0) {
        (void)OsFileDelete(cachePath.c_str());
      } else {
        read = true;
      }
    } else {
      result = 0;
      read = true;
    }
  } else if (missingIsNoDocument &&
             (result == kNetErrNotFound || result == kNetErrUnavailable)) {
    result = kRepoNothingFound;
  }

  if (read) {
    result = ReadCachedCopy(cachePath.c_str(), text);
    if (result == 0 && signerName != nullptr) {
      uint64_t offset = 0;
      uint64_t length = 0;
      if (!VerifyPgpSignature(text.data(), text.size(), &offset, &length, signerName) ||
          offset > text.size() ||
          length > text.size() - offset) {
        (void)OsFileDelete(cachePath.c_str());
        result = UPD_ERR_SIGNATURE;
      } else {
        text = text.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
      }
    }
    if (result == 0) RemoveByteOrderMark(text);
    if (result == 0 && isReadable != nullptr && !isReadable(text)) {
      // An answer that is not the document counts as one that never came:
      // its copy is not kept, so the next call fetches it whole again.
      (void)OsFileDelete(cachePath.c_str());
      text.clear();
      result = kNetErrBadResponse;
    }
  }

  downloadManager_->SetFlags(downloadManager_->Flags() & ~kManagerReportStart);
  if (FileExists(temporary)) (void)OsFileDelete(temporary);
  return result;
}
