// CRepositoryClient: the updater's client of the application repository: its base URL, repository URLs, the signed metadata3 and licence-manifest downloads, application package selection and download, licence documents and the support-policy evaluation.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/metadata/application_info.h"
#include "updater/interface/updater_api.h"
#include "updater/repository/application_formats.h"
#include "updater/repository/support_policy.h"

class PackageCondition;
namespace Repository {
class ILoggable;
}
struct CUpdaterContext;
class CDownloadManager;

// The most a package download takes when its record gives no size (none, 0
// or below): past it the download fails with 0x1004 and keeps nothing. Real
// installers stay well below 4 GiB, the most the host's consent event can
// even express; 16 GiB leaves any of them room four times over and still
// ends a body that would never end.
inline constexpr uint64_t kSizelessPackageCeiling = uint64_t{16} << 30;

// The package size a record gives, or 0 when it gives none: "size" is
// optional (absent or not an integer it reads as 0), and a size of 0 or
// below names no size either.
inline uint64_t GivenPackageSize(const ApplicationInfo& application) {
  return application.size > 0 ? static_cast<uint64_t>(application.size) : 0;
}

// FindApplicationEula's answers other than a failure code.
inline constexpr int kEulaNothingToShow = 0;
inline constexpr int kEulaToShow = 1;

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
  // file; 0x1016 / 0x1013 when the cached copy cannot be opened or read (a
  // copy past 64 MiB is deleted); 0x1004 (4100) when the document would grow
  // past 64 MiB (the transfer stops there and nothing is kept);
  // 0x1203 for a URL that is refused or whose cache path would leave the
  // update-files folder; otherwise the download's or the move's code. After
  // an error `text` may hold part of the file.
  [[nodiscard]] int32_t DownloadMetadata3(const std::string& name, std::string& text);
  // Fetches the licence manifest ("manifest.qmf") of the licence collection
  // in `collectionOwner.eula` (which must be present) the same way, without a
  // signature check (the manifest is not signed). Results as above, except
  // that every download failure is passed on as it is, and that an answer
  // that is not a manifest (empty, not JSON, cut JSON, a root that is
  // neither an array nor an object, or one with elements or members none of
  // which holds a "document" object) gives 0x2102 with `text` empty and no
  // copy kept: it is a failure to fetch, never a manifest without documents.
  // An empty array or object is a manifest that lists nothing.
  [[nodiscard]] int32_t DownloadEulaManifest(const ApplicationInfo& collectionOwner, std::string& text);

  const std::string& ServerUrl() const { return serverUrl_; }
  const std::string& AppId() const { return appId_; }
  uint32_t AppCode() const { return appCode_; }
  const std::vector<uint32_t>& AcceptedFormats() const { return acceptedFormats_; }

  // ---- Application package selection ----------------------------------
  // Lists and strings are the host's (APP_UPDATE_REQUEST): lists of
  // APP_COMPONENT (additional products), APP_EULA_STATE (accepted licences)
  // and APP_EULA_TARGET (licence document slots); a list with entries but no
  // storage reads as empty. The caller passes them aligned.

  // Downloads this product's metadata3 document and lets its decision tree
  // choose for this machine (language, platform, the host's OS answers and
  // deal identifier): allApplications = everything offered (replaced);
  // candidates += update packages (format 9 with a level) and installers of
  // an accepted format newer than the installed product; productUpdates =
  // the newest package of each additional product (replaced);
  // eulaCollections[0] = the newest licence collection newer than the
  // accepted version, [1] = the accepted one when a document slot is not
  // current for it (version_id 0: none); supportPolicies = the document's
  // policies (replaced). Returns 0 when anything was found, 0x500C when
  // nothing was (also when the product has no document), or the metadata
  // download's error, with no output changed. Every record a document gives
  // must carry the identifier it was fetched for: a product document that
  // does not is refused with 0x1101 (its cached copy deleted), and another
  // product's or the licence application's such document counts as not
  // fetched.
  [[nodiscard]] int SelectApplicationPackages(
      const ApiVector& products, const ApiVector& acceptedEulas, const ApiString& eulaAppId,
      const ApiString& eulaTag, const ApiVector& eulaSlots, std::vector<ApplicationInfo>& candidates,
      std::vector<ApplicationInfo>& productUpdates, ApplicationInfo eulaCollections[2],
      std::vector<ApplicationInfo>& allApplications, std::vector<SupportPolicy>& supportPolicies);
  // productUpdates = for each product whose document can be fetched, its
  // package of the wanted format with the greatest version_id above the
  // installed version (the first of equals). 0 when any, else 0x500C.
  int SelectProductUpdates(const ApiVector& products, PackageCondition& condition,
                           Repository::ILoggable* logger,
                           std::vector<ApplicationInfo>& productUpdates);
  // The licence collections of eulaAppId's document tagged eulaTag (see
  // above). 0 when either record was set, else 0x500C.
  int SelectEulaCollections(const ApiVector& acceptedEulas, const ApiString& eulaAppId,
                            const ApiString& eulaTag, const ApiVector& eulaSlots,
                            PackageCondition& condition, Repository::ILoggable* logger,
                            ApplicationInfo eulaCollections[2]);
  // Whether the slot holds the current document of the collection: one of
  // its tags, a version not older, the product language (A-Z as a-z, '-' as
  // '_').
  bool MatchApplicationRecord(const APP_EULA_TARGET& slot, const ApplicationInfo& collection) const;
  // The collection data of a licence collection record (for its eula member).
  static CollectionInfo MakeCollectionInfo(const ApplicationInfo& collection);
  // The host's OS type ("linux" when empty); "linux" is offered as "other_linux".
  static std::string GetOsTypeName(const OsInfoRecord& info);
  // 2 for an update package (format 9), 1 for an accepted format, else 0.
  int GetFormatSupport(const ApplicationInfo& application) const;

  // ---- Application choice and package download ------------------------
  // SelectApplicationPackages (its code when not 0), then the newest update
  // package of level 1, of level 0 and the newest installer (version_id 0:
  // none; of equals the first). 0 when anything was found, else 0x500C.
  [[nodiscard]] int FindNewestApplications(
      const ApiVector& products, const ApiVector& acceptedEulas, const ApiString& eulaAppId,
      const ApiString& eulaTag, const ApiVector& eulaSlots, ApplicationInfo& newestLevel1,
      ApplicationInfo& newestLevel0, ApplicationInfo& newestInstaller,
      std::vector<ApplicationInfo>& productUpdates, ApplicationInfo eulaCollections[2],
      std::vector<ApplicationInfo>& allApplications, std::vector<SupportPolicy>& supportPolicies);
  // As FindNewestApplications, for the packages whose version_id is
  // versionText ("a.b.c.d") and whose severity is `severity` (of several,
  // the last).
  [[nodiscard]] int FindApplicationsForVersion(
      const ApiVector& products, const ApiVector& acceptedEulas, const ApiString& eulaAppId,
      const ApiString& eulaTag, const ApiVector& eulaSlots, const ApiString& versionText,
      uint64_t severity, ApplicationInfo& level1, ApplicationInfo& level0,
      ApplicationInfo& installer, std::vector<ApplicationInfo>& productUpdates,
      ApplicationInfo eulaCollections[2], std::vector<ApplicationInfo>& allApplications,
      std::vector<SupportPolicy>& supportPolicies);
  // A copy of the record with the greatest version_id (of equals the earlier argument).
  static ApplicationInfo SelectNewestApplication(const ApplicationInfo& first,
                                                 const ApplicationInfo& second,
                                                 const ApplicationInfo& third);
  // Downloads the package into targetPath (a relative path below appId's
  // repository folder), after the host agreed to its whole size. A body
  // longer than the record's size fails with 0x1004; a record without a size
  // (GivenPackageSize 0: the host is told 0 bytes, never asked about) is
  // held to the sizeless-package ceiling instead. Nothing past either bound is
  // written or kept to be continued. Returns 0, 0x2107 when the host refused
  // (nothing requested), 0x500C when the server is unavailable, or the
  // download's code. A failed download leaves targetPath to the caller.
  [[nodiscard]] int DownloadApplicationPackage(const char* appId, const ApplicationInfo& application,
                                               const char* targetPath);
  // The bound of a package download whose record gives no size
  // (kSizelessPackageCeiling unless set otherwise).
  void SetSizelessPackageCeiling(uint64_t bytes) { sizelessPackageCeiling_ = bytes; }

  // ---- Licence documents and changelog ---------------------------------
  // The changelog's URL, or empty without a changelog.
  std::string GetChangelogUrl(const ApplicationInfo& application) const;
  // Downloads the first manifest document of type 15, the given format and
  // the product language (with a path) of the application's licence
  // collection into targetPath. 0x2301 without a usable collection or such a
  // document, 0x500C when unavailable, else the manifest's or download's code.
  [[nodiscard]] int DownloadEula(const ApplicationInfo& application, int format,
                                 const char* targetPath);
  // kEulaToShow when a licence document must be shown, with its texts
  // filled: the first manifest document of format 136 or 129 in the product
  // language, with a path, not accepted yet. kEulaNothingToShow when none
  // must be (no usable collection, accepted already, no such document). The
  // manifest download's code (never 0 or 1) when the manifest cannot be
  // fetched (404, 503, a cut connection, ...) or what came is not a manifest
  // (0x2102): whether a document must be shown is then not known. *level is written once the collection is
  // usable: 1 to 4, see GetEulaAcceptanceLevel.
  int FindApplicationEula(const ApplicationInfo& application, const ApiVector& acceptedEulas,
                          std::string& tag, std::string& version, std::string& collectionHash,
                          std::string& documentHash, std::string& documentUrl,
                          std::string& effectiveDate, int* level);
  // 1 when an accepted licence with one of the tags is not older than
  // `version`; else 2, 3 or 4 as the best one is older in its third, second
  // or first part (4 also when none carries a tag).
  static int GetEulaAcceptanceLevel(const std::set<std::string>& tags, const char* version,
                                    const ApiVector& acceptedEulas);
  // Which of an accepted licence's two hashes (APP_EULA_STATE::reserved) to
  // compare: the collection's or the document's.
  enum class EulaHash : size_t { kCollection = 0, kDocument = 1 };
  // Whether an accepted licence has this hash of that kind, byte for byte.
  static bool IsEulaHashAccepted(const char* hash, EulaHash kind, const ApiVector& acceptedEulas);

  // ---- Support policy --------------------------------------------------
  // Fills `info` for the product version (major in bits 48-63, minor in
  // bits 32-47): the policy of its line (FillSupportPolicyInfo), whether an
  // application of a usable format needs a newer OS than the host's (the
  // process-wide OS version, asked once), and the earliest dates of newer
  // builds of the same line, split by severity above 5. Never fails.
  void EvaluateSupportPolicy(const std::vector<ApplicationInfo>& applications,
                             const std::vector<SupportPolicy>& policies, int64_t productVersion,
                             SUPPORT_STATUS* info);
  // The variables of the first selection pass: the product language
  // (normalised), platform, the OS texts and type of `osInfo`, "base" and
  // "os.version" null, and "deal_id" when `dealId` is given.
  void SetMachineVariables(PackageCondition& condition, const char* dealId,
                           const OsInfoRecord& osInfo) const;

 private:
  bool IsAcceptedFormat(int32_t format) const;
  // params' product language, read no further than its field.
  std::string ProductLanguage() const;
  // A metadata3 document of `name` whose records answer for another
  // application is handled as one with a refused signature: its cached copy
  // is deleted and the result is 0x1101.
  int32_t RefuseMismatchedDocument(const std::string& name);
  // The common steps of both downloads: temporary file, conditional download
  // into the update-files folder, the read of the cached copy, (when
  // `signerName` is given) the signature check and (when `isReadable` is
  // given) the check that the text is the document asked for.
  int32_t DownloadDocument(const std::string& url, const char* tempPrefix, const char* signerName,
                           bool missingIsNoDocument, bool (*isReadable)(const std::string&),
                           std::string& text);

  CUpdaterContext* handle_;
  bool spreadControlDisabled_;
  uint32_t appCode_ = 0;
  std::string serverUrl_;
  std::string appId_;
  CDownloadManager* downloadManager_;
  std::vector<uint32_t> acceptedFormats_;
  bool previousLocalSources_ = false;
  uint64_t sizelessPackageCeiling_ = kSizelessPackageCeiling;
};
