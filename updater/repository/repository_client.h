// CRepositoryClient: the updater's client of the application repository: its base URL, repository URLs, and the signed metadata3 and licence-manifest downloads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "updater/api/updater_api.h"

struct ApplicationInfo;
struct CUpdaterContext;
class CDownloadManager;

// Result of DownloadMetadata3 when the repository has no such document.
inline constexpr int32_t kRepositoryNoDocument = 0x500C;

// One client per application-update call, made on the stack with the
// handle whose mutex the call holds, and destroyed before the call returns.
// Files are fetched with the handle's download manager and kept in the
// handle's update-files folder (the cache of conditional downloads).
class CRepositoryClient {
 public:
  // Package formats accepted when the caller names none.
  static constexpr uint32_t kDefaultFormats[] = {8, 323, 10};

  // `handle` (not owned) must have its parameter record and download manager
  // set. Chooses the base URL (the params' server, or the default repository
  // of the channel and CDN switch), copies the accepted formats (`formats`:
  // u32 entries, copied; the defaults above when empty), resets the download
  // manager and clears its flags. Local files ("FILE:", share and drive
  // paths) may be read only when the base URL is itself such a path.
  CRepositoryClient(CUpdaterContext* handle, bool spreadControlDisabled, const ApiArrayView& formats);
  // Expires old download-cache entries, closes the kept-alive connections and
  // gives the manager's local-source switch back its earlier value.
  ~CRepositoryClient();
  CRepositoryClient(const CRepositoryClient&) = delete;
  CRepositoryClient& operator=(const CRepositoryClient&) = delete;

  // The base URL, `name` with every '.' turned into '/', and `leaf`, joined
  // with one '/' at each seam ("<base>a/b/c/metadata3").
  std::string BuildRepositoryUrl(const char* name, const char* leaf) const;
  // `path` as it stands unless `protocolRelative`; otherwise the scheme of the
  // URL the download manager handled last ("HTTPS:"), or "http:" when it
  // knows none, before the path.
  std::string MakeAbsoluteUrl(const char* path, bool protocolRelative) const;
  // The URL of a document of the application `name`: the document path when
  // it is remote, else joined to the base path, which is made absolute when
  // remote and otherwise placed below the application's repository folder.
  std::string ResolveDocumentUrl(const char* name, const char* basePath,
                                 const char* documentPath) const;

  // Fetches the metadata3 document of the application `name` (conditionally:
  // a current cached copy is used again) and checks its signature by the
  // repository signer. Returns 0 with the signed content, a leading UTF-8
  // byte-order mark removed, in `text`; 0x1101 for a refused signature (the
  // cached copy is deleted); 0x500C when the server does not have the
  // document (404, 410) or is unavailable (503); 0x1015 without a temporary
  // file; 0x1016 / 0x1013 when the cached copy cannot be opened or read;
  // 0x1203 for a URL that is refused or whose cache path would leave the
  // update-files folder; otherwise the download's or the move's code. After
  // an error `text` may hold part of the file.
  [[nodiscard]] int32_t DownloadMetadata3(const std::string& name, std::string& text);
  // Fetches the licence manifest ("manifest.qmf") of the licence collection
  // in `collectionOwner.eula` (which must be present) the same way, without a
  // signature check (the manifest is not signed). Results as above, except
  // that every download failure is passed on as it is.
  [[nodiscard]] int32_t DownloadEulaManifest(const ApplicationInfo& collectionOwner, std::string& text);

  const std::string& ServerUrl() const { return serverUrl_; }
  const std::string& AppId() const { return appId_; }
  uint32_t AppCode() const { return appCode_; }
  const std::vector<uint32_t>& AcceptedFormats() const { return acceptedFormats_; }

 private:
  // The common steps of both downloads: temporary file, conditional download
  // into the update-files folder, the read of the cached copy, and (when
  // `signerName` is given) the signature check.
  int32_t DownloadDocument(const std::string& url, const char* tempPrefix, const char* signerName,
                           bool missingIsNoDocument, std::string& text);

  CUpdaterContext* handle_;
  bool spreadControlDisabled_;
  uint32_t appCode_ = 0;
  std::string serverUrl_;
  std::string appId_;
  CDownloadManager* downloadManager_;
  std::vector<uint32_t> acceptedFormats_;
  bool previousLocalSources_ = false;
};
