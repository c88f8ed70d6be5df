// Licence documents and changelog: whether the user must see a licence, which document to show, the document download and the changelog's URL.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/metadata/application_info.h"
#include "common/metadata/json_members.h"
#include "common/platform/json/json_document.h"
#include "updater/net/download/download_manager.h"
#include "updater/net/transport/connection/net_result.h"
#include "updater/engine/support/updater_context.h"
#include "updater/repository/app_request_entries.h"
#include "updater/repository/application_formats.h"
#include "updater/repository/repository_client.h"
#include "updater/repository/repository_utils.h"

namespace {

// One "document" of a licence manifest, as the client reads it.
struct ManifestDocument {
  int32_t type = 0;
  int32_t format = 0;
  std::vector<std::string> languages;
  std::string path;
  std::string hash;
  // Passed to the caller by FindApplicationEula; DownloadEula does not use it.
  std::string effectiveDate;
};

// The "document" of every member of the manifest's root, in document order
// (the download has made sure the text is a manifest).
std::vector<ManifestDocument> ReadManifestDocuments(const std::string& text) {
  // Each root member yields one entry in document order, whatever its key. The document found
  // first in the manifest is therefore the first that DownloadEula and FindApplicationEula try.
  std::vector<ManifestDocument> documents;
  const CJsonValue root = CJsonValue::Parse(text.c_str(), text.size(), 0, 500, nullptr);
  CJsonMemberIterator end;
  end.InitEnd();
  CJsonMemberIterator it;
  for (it.Begin(root); it.NotEqual(end); it.Next()) {
    const CJsonValue document = it.Value().GetMember("document");
    ManifestDocument entry;
    entry.type = document.GetMember("type").AsInt32(0);
    entry.format = document.GetMember("format").AsInt32(0);
    ReadStringList(document.GetMember("language"), entry.languages);
    entry.path = JsonText(document.GetMember("path"), "");
    entry.hash = JsonText(document.GetMember("hash"), "");
    entry.effectiveDate = JsonText(document.GetMember("effective_date"), "");
    documents.push_back(std::move(entry));
  }
  return documents;
}

// True when any listed language matches by LanguageCodesEqual; a document listing no languages
// matches none.
bool HasLanguage(const ManifestDocument& document, const std::string& language) {
  for (const std::string& l : document.languages) {
    if (LanguageCodesEqual(l, language)) return true;
  }
  return false;
}

// A licence collection the client can work with: present, of the licence
// format, with a folder.
bool HasUsableEula(const ApplicationInfo& application) {
  return application.eula.has_value() && application.eula->format == kLicenceCollectionFormat &&
         !application.eula->path.empty();
}

}  // namespace

// This is the language a document must list in both document searches.
std::string CRepositoryClient::ProductLanguage() const {
  const UPDATER_PARAMS* params = handle_->params;
  return std::string(params->language, strnlen(params->language, sizeof params->language));
}

// Empty when the application has no changelog. A remote path is made absolute, protocol-relative
// ones too. Any other path is resolved in the repository of this client's application, not of
// application.id.
std::string CRepositoryClient::GetChangelogUrl(const ApplicationInfo& application) const {
  if (!application.changelog.has_value()) return {};
  const std::string& path = application.changelog->path;
  const RemotePathKind kind = IsRemotePath(path.c_str());
  if (kind.remote) return MakeAbsoluteUrl(path.c_str(), kind.protocolRelative);
  return BuildRepositoryUrl(appId_.c_str(), path.c_str());
}

// Downloads into targetPath the first manifest document that has the licence-document type, the
// requested format and the product language, and has a path. Returns UPD_ERR_VALUE for an unusable
// collection or when no document qualifies; a manifest failure is returned as it is.
int CRepositoryClient::DownloadEula(const ApplicationInfo& application, int format,
                                    const char* targetPath) {
  if (!HasUsableEula(application)) return UPD_ERR_VALUE;
  std::string text;
  const int manifest = DownloadEulaManifest(application, text);
  if (manifest != 0) return manifest;

  const std::string language = ProductLanguage();
  for (const ManifestDocument& document : ReadManifestDocuments(text)) {
    if (document.type != kEulaDocumentType || document.format != format) continue;
    if (!HasLanguage(document, language) || document.path.empty()) continue;
    // A document without a hash gets no cache key.
    const std::string cacheKey = document.hash.empty() ? std::string() : "eula-" + document.hash;
    const std::string url = ResolveDocumentUrl(application.id.c_str(),
                                               application.eula->path.c_str(),
                                               document.path.c_str());
    const UPDATER_PARAMS* params = handle_->params;
    // The start-reporting flag is set only around this one download and cleared right after,
    // whatever its result, so the manager's other downloads keep their flags. An unavailable
    // answer is returned as kRepoNothingFound.
    downloadManager_->SetFlags(downloadManager_->Flags() | kManagerReportStart);
    const int32_t result = downloadManager_->DownloadFile(
        1, url.c_str(), targetPath, params, nullptr, handle_->updFilesFolder(), cacheKey.c_str(),
        !spreadControlDisabled_, true, GetRepositoryChannelName(params));
    downloadManager_->SetFlags(downloadManager_->Flags() & ~kManagerReportStart);
    // Only the first matching document is tried.
    return result == kNetErrUnavailable ? kRepoNothingFound : result;
  }
  return UPD_ERR_VALUE;
}

// Returns kEulaToShow with the string outputs filled when the user has to see a document, the
// manifest failure as it is, and kEulaNothingToShow otherwise. level is written only once the
// collection is usable, and the strings only for kEulaToShow.
int CRepositoryClient::FindApplicationEula(const ApplicationInfo& application,
                                           const ApiVector& acceptedEulas, std::string& tag,
                                           std::string& version, std::string& collectionHash,
                                           std::string& documentHash, std::string& documentUrl,
                                           std::string& effectiveDate, int* level) {
  if (!HasUsableEula(application)) return kEulaNothingToShow;
  const CollectionInfo& eula = *application.eula;
  const std::set<std::string> tags(eula.tags.begin(), eula.tags.end());
  const std::string collectionVersion = eula.version.has_value() ? *eula.version : std::string();

  *level = GetEulaAcceptanceLevel(tags, collectionVersion.c_str(), acceptedEulas);
  // Level 1: an accepted licence of one of the collection's tags reads at least as new as the
  // collection.
  if (*level == 1) return kEulaNothingToShow;
  // A collection whose hash the user already accepted needs nothing, whatever its version.
  if (IsEulaHashAccepted(eula.hash.c_str(), EulaHash::kCollection, acceptedEulas)) {
    return kEulaNothingToShow;
  }

  // A manifest that cannot be fetched, or an answer that is no manifest,
  // says nothing about the licence: it is a failure of its own, never
  // "nothing to show" (the caller would go on without the user's agreement).
  std::string text;
  const int manifest = DownloadEulaManifest(application, text);
  if (manifest != 0) return manifest;

  const std::string language = ProductLanguage();
  for (const ManifestDocument& document : ReadManifestDocuments(text)) {
    // Only the two text formats count here, of any document type, in the product language. A
    // document whose hash was accepted, or that has no path, is passed over for the next one.
    if (document.format != kEulaTextFormatA && document.format != kEulaTextFormatB) continue;
    if (!HasLanguage(document, language)) continue;
    if (IsEulaHashAccepted(document.hash.c_str(), EulaHash::kDocument, acceptedEulas) ||
        document.path.empty()) {
      continue;
    }
    // std::set keeps the tags sorted, so the reported tag is the lowest in byte order.
    tag = tags.empty() ? std::string() : *tags.begin();
    version = collectionVersion;
    collectionHash = eula.hash;
    documentHash = document.hash;
    effectiveDate = document.effectiveDate;
    documentUrl = ResolveDocumentUrl(application.id.c_str(), eula.path.c_str(),
                                     document.path.c_str());
    return kEulaToShow;
  }
  return kEulaNothingToShow;
}

// Starts at 4, meaning no accepted licence shares a tag, and keeps the lowest level over the
// entries that do. With the parsed version split into 16-bit fields: 1 when the accepted version
// is not lower, 4 when the field above bit 48 is lower, 3 when that field is equal and bits 32 to
// 47 are lower, and 2 when only the lower bits are lower.
int CRepositoryClient::GetEulaAcceptanceLevel(const std::set<std::string>& tags,
                                              const char* version,
                                              const ApiVector& acceptedEulas) {
  int level = 4;
  const uint64_t collection = ParseVersion3(version);
  const uint64_t count = ApiListCount(acceptedEulas);
  for (uint64_t i = 0; i < count; ++i) {
    const AcceptedEula entry = ReadAcceptedEula(acceptedEulas, i);
    if (tags.count(entry.tag) == 0) continue;
    const uint64_t accepted = ParseVersion3(entry.version.c_str());
    int entryLevel;
    if (accepted >= collection) {
      entryLevel = 1;
    } else if ((accepted >> 48) < (collection >> 48)) {
      entryLevel = 4;
    } else if (((accepted >> 32) & 0xFFFF) < ((collection >> 32) & 0xFFFF)) {
      entryLevel = 3;
    } else {
      entryLevel = 2;
    }
    if (entryLevel < level) level = entryLevel;
  }
  return level;
}

bool CRepositoryClient::IsEulaHashAccepted(const char* hash, EulaHash kind,
                                           const ApiVector& acceptedEulas) {
  // kind picks which ApiString after reserved holds the stored hash; the offset grows by one
  // ApiString per step of kind.
  const size_t offset =
      offsetof(APP_EULA_STATE, reserved) + static_cast<size_t>(kind) * sizeof(ApiString);
  const uint64_t count = ApiListCount(acceptedEulas);
  for (uint64_t i = 0; i < count; ++i) {
    const APP_EULA_STATE& entry = ApiListEntry<APP_EULA_STATE>(acceptedEulas, i);
    const ApiString stored = CopyApiStringAt(reinterpret_cast<const uint8_t*>(&entry) + offset);
    // Any entry storing an equal hash is enough; an empty list accepts none.
    if (ApiStringCompare(stored, hash) == 0) return true;
  }
  return false;
}
