// Product information from metadata3 application records: slots, EULA documents per language, OS
// and platform lists.
#include "skerry/repository/metadata/product_info_builder.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <limits>
#include <set>

#include "common/metadata/json_members.h"
#include "skerry/repository/metadata/maker_values.h"
#include "skerry/repository/metadata/product_data.h"
#include "skerry/repository/metadata/repository_url.h"

namespace Orm::Common::Repository {

namespace {

namespace Data = Skerry::ProductData;
using DocumentMapPtr = v3::CEulaCache::DocumentMapPtr;
using EULADocument = v3::CEulaCache::EULADocument;

constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";
// The language of a record that names none, and the document that stands in
// when a manifest has none for the language asked for.
constexpr const char* kDefaultLanguage = "en_US";
// This key is looked up in the document map exactly as written, without going through
// NormalizeLanguage, so it must already be spelled the way the map's keys are.
constexpr const char* kFallbackDocumentLanguage = "en-us";

using Data::Platform;
using Data::Os;
using Data::Package;
using Data::S;

// Stage codes count from 1 into kStages: 1 gives "ALPHA" and 5 gives "RELEASE". Zero, negatives
// and anything above 5 give an empty text, which SetScalarSlots treats as no stage.
std::string StageName(int32_t code) {
  if (code < 1 || static_cast<size_t>(code) > Data::kStages.size()) return {};
  return std::string(Data::kStages[static_cast<size_t>(code) - 1]);
}

// The codes are not contiguous. 11 to 15, 19 to 319 and 322 have no name and give an empty text,
// so the PackageType slot stays unset. Package() stops the build for any text that is not in
// kPackageTypes.
std::string PackageTypeName(int32_t code) {
  switch (code) {
    case 1: return S(Package("msi"));
    case 2: return S(Package("sh"));
    case 3: return S(Package("dmg"));
    case 4: return S(Package("deb"));
    case 5: return S(Package("rpm"));
    case 6: return S(Package("war"));
    case 7: return S(Package("apk"));
    case 8: return S(Package("kup"));
    case 9: return S(Package("upcu"));
    case 10: return S(Package("pkg"));
    case 16: return S(Package("rpm.bin"));
    case 17: return S(Package("deb.bin"));
    case 18: return S(Package("full.msi"));
    case 320: return S(Package("iso"));
    case 321: return S(Package("zip"));
    case 323: return S(Package("tgz.bin"));
    default: return {};
  }
}

// "a.b.c" gives "a/b/c/".
std::string ApplicationFolder(const std::string& appId) {
  // Unlike AppIdToMetadataPath, this ends with '/', so callers append a record's relative path
  // directly: "a.b" and "x.msi" give "a/b/x.msi".
  std::string folder = appId;
  std::replace(folder.begin(), folder.end(), '.', '/');
  return folder + '/';
}

// The texts come out in the set's sorted order without duplicates, separated by ", ". For example,
// {"linux", "unix"} gives "linux, unix", and an empty set gives an empty text.
std::string Join(const std::set<std::string>& texts) {
  std::string joined;
  bool first = true;
  for (const std::string& text : texts) {
    if (!first) joined += ", ";
    joined += text;
    first = false;
  }
  return joined;
}

// Where the EULA documents of a record come from.
struct EulaCollection {
  // folder is repository-relative and url is absolute; ApplyDocument appends "/" and a document
  // path to each. documents stays null when no collection was opened, and BuildProductInfos then
  // sets no EULA document slots.
  std::string folder;
  std::string url;
  DocumentMapPtr documents;
};

// The collection at folder (relative to the repository), its manifest read
// once per hash and folder for the life of the cache.
EulaCollection OpenCollection(const ProductInfoBuildContext& context, v3::CEulaCache& eulaCache,
                              const std::string& folder, const std::string& hash) {
  // The key is the hash followed directly by the folder, so a new hash for the same folder reads
  // the manifest again.
  EulaCollection collection{folder, context.ComposeUrl(folder), {}};
  const std::string key = hash + folder;
  collection.documents = eulaCache.Find(key);
  // On a cache miss the manifest is downloaded through context.content and the result is stored,
  // so later records with the same key reuse it.
  if (!collection.documents) {
    collection.documents = v3::ReadEulaManifest(context.content, collection.url, hash);
    eulaCache.Insert(key, collection.documents);
  }
  return collection;
}

// The language's document, else the only one, else the English one.
const EULADocument* ChooseDocument(const v3::CEulaCache::DocumentMap& documents,
                                   const std::string& language) {
  // The requested language is normalized before the lookup. A manifest with a single document
  // serves every language. A null result leaves that copy's EULA document slots unset.
  auto found = documents.find(v3::NormalizeLanguage(language));
  if (found != documents.end()) return &found->second;
  if (documents.size() == 1) return &documents.begin()->second;
  found = documents.find(kFallbackDocumentLanguage);
  return found != documents.end() ? &found->second : nullptr;
}

void ApplyDocument(CProductInfo& info, const EulaCollection& collection,
                   const EULADocument& document, bool processEulas) {
  // Eula gets the repository-relative path and EulaURL the absolute one; only the URL is upgraded
  // to https. The display name and hash are written only when the manifest gives them.
  info.Get<std::string>(Slot::Eula) = collection.folder + "/" + document.path;
  const std::string url = collection.url + "/" + document.path;
  info.Get<std::string>(Slot::EulaURL) = processEulas ? UpgradeUrlScheme(url) : url;
  if (!document.displayName.empty())
    info.Get<std::string>(Slot::EulaDisplayName) = document.displayName;
  if (!document.documentHash.empty())
    info.Get<std::string>(Slot::EulaDocumentHash) = document.documentHash;
}

void SetScalarSlots(CProductInfo& info, const ProductInfoBuildContext& context,
                    const std::string& folder, const ApplicationInfo& record) {
  // Each member is written only when present and nonzero or nonempty. A zero version_id, date,
  // size or severity therefore leaves the slot absent rather than holding 0, and Has() reports
  // false for it.
  if (!record.version.empty()) info.Get<std::string>(Slot::Version) = record.version;
  if (record.version_id != 0)
    info.Get<std::string>(Slot::VersionID) = std::to_string(record.version_id);
  if (record.date != 0) info.Get<int>(Slot::Date) = static_cast<int>(record.date);
  if (!record.hash.empty()) info.Get<std::string>(Slot::Hash) = record.hash;
  if (record.hash_sha256 && !record.hash_sha256->empty())
    info.Get<std::string>(Slot::Hash256) = *record.hash_sha256;
  // A size past the attribute's range is left out, not wrapped: downloads
  // stop at the size, and a wrapped one would cut a sound package short.
  if (record.size != 0 && record.size >= std::numeric_limits<int>::min() &&
      record.size <= std::numeric_limits<int>::max())
    info.Get<int>(Slot::Size) = static_cast<int>(record.size);
  if (record.severity != 0) info.Get<int>(Slot::Severity) = static_cast<int>(record.severity);
  // For example, appId "a.b" with path "x.msi" gives the Path "a/b/x.msi", and the URL is that
  // path composed onto the repository URL.
  if (!record.path.empty()) {
    const std::string path = folder + record.path;
    info.Get<std::string>(Slot::Path) = path;
    info.Get<std::string>(Slot::URL) = context.ComposeUrl(path);
  }
  if (!record.display_name.empty()) info.Get<std::string>(Slot::DisplayName) = record.display_name;
  if (record.description) info.Get<std::string>(Slot::Description) = *record.description;
  // Only the value 1 means true; any other value that is present stores false.
  if (record.legacy) info.Get<bool>(Slot::Legacy) = *record.legacy == 1;
  if (!record.tags.empty()) info.Get<std::vector<std::string>>(Slot::Tags) = record.tags;
  if (record.update && record.update->level)
    info.Get<int>(Slot::UpdateLevel) = static_cast<int>(*record.update->level);
  if (record.dev_stage) {
    const std::string stage = StageName(*record.dev_stage);
    if (!stage.empty()) info.Get<std::string>(Slot::DevStage) = stage;
  }
  // record.format is converted every time; a code without a name leaves PackageType unset.
  const std::string packageType = PackageTypeName(record.format);
  if (!packageType.empty()) info.Get<std::string>(Slot::PackageType) = packageType;
}

// The newest record of the EULA package the dependencies name, when it is one
// of the maker's own and has a path; its collection replaces the record's own.
bool ReadEulaPackage(CProductInfo& info, const ProductInfoBuildContext& context,
                     v3::CEulaCache& eulaCache, const DependencyInfo& dependencies,
                     EulaCollection& collection) {
  // The function returns false, leaving info and collection untouched, when no package is named,
  // when its name lacks the maker's prefix, when the query finds no records, or when the newest
  // record has no path.
  if (!dependencies.eula || !dependencies.eula->package) return false;
  // The package's version range does not restrict the choice: the newest wins.
  const std::string& name = dependencies.eula->package->name;
  if (!name.starts_with(Skerry::kOwnApplicationPrefix)) return false;

  // The package's own metadata3 document is fetched through queryApplications, and whatever that
  // function throws passes out of BuildProductInfos.
  std::vector<ApplicationInfo> records =
      context.queryApplications(context.ComposeUrl(AppIdToMetadataPath(name)));
  if (records.empty()) return false;
  // The sort is stable and descending by version_id, so among equal ids the record the query
  // returned first wins.
  std::stable_sort(records.begin(), records.end(),
                   [](const ApplicationInfo& a, const ApplicationInfo& b) {
                     return a.version_id > b.version_id;
                   });
  const ApplicationInfo& newest = records.front();
  if (newest.path.empty()) return false;

  // These overwrite the EULA version, id, tags and hash taken from the record's own eula member,
  // but only where the package gives a value.
  if (!newest.version.empty()) info.Get<std::string>(Slot::EulaVersion) = newest.version;
  if (newest.version_id != 0)
    info.Get<std::string>(Slot::EulaVersionID) = std::to_string(newest.version_id);
  if (!newest.tags.empty()) info.Get<std::vector<std::string>>(Slot::EulaTags) = newest.tags;
  if (!newest.hash.empty()) info.Get<std::string>(Slot::EulaCollectionHash) = newest.hash;
  // The folder comes from the package record's own id, not from the queried application's appId.
  collection =
      OpenCollection(context, eulaCache, ApplicationFolder(newest.id) + newest.path, newest.hash);
  return true;
}

}  // namespace

std::string ProductInfoBuildContext::ComposeUrl(const std::string& path) const {
  return ComposeRepositoryUrl(repositoryUrl, path);
}

std::string UpgradeUrlScheme(const std::string& url) {
  if (!url.starts_with(kHttp)) return url;
  return std::string(kHttps) + url.substr(kHttp.size());
}

// Codes 7, 9 and 11 map to unix. Codes 4, 5, 6, 8, 10 and 12 to 19 map to linux. Zero, negatives
// and 20 or above give an empty text.
std::string OsTypeName(int32_t code) {
  switch (code) {
    case 1: return S(Os("windows"));
    case 2: return S(Os("mac"));
    case 3: return S(Os("android"));
    case 7:
    case 9:
    case 11: return S(Os("unix"));
    case 4:
    case 5:
    case 6:
    case 8:
    case 10: return S(Os("linux"));
    default: return code >= 12 && code <= 19 ? S(Os("linux")) : std::string();
  }
}

// Codes 3, 4, 5 and 7 all map to arm32, and 6 and 8 map to arm64. The kPlatforms texts "32", "64"
// and "arm" are never produced here.
std::string PlatformName(int32_t code) {
  switch (code) {
    case 1: return S(Platform("x86"));
    case 2: return S(Platform("x64"));
    case 3:
    case 4:
    case 5:
    case 7: return S(Platform("arm32"));
    case 6:
    case 8: return S(Platform("arm64"));
    default: return {};
  }
}

v3::OsDependency MakeOsDependency(const OsRequirement& requirement) {
  v3::OsDependency dependency;
  dependency.type = requirement.type;
  dependency.family = requirement.family;
  dependency.edition = requirement.edition;
  dependency.versionFrom = requirement.version_from;
  dependency.versionTo = requirement.version_to;
  dependency.bits = requirement.bits;
  dependency.name = requirement.name;
  return dependency;
}

std::vector<std::string> SelectLanguages(const ApplicationInfo& record,
                                         const PackageCondition& condition) {
  if (record.language.empty()) return {kDefaultLanguage};
  const CJsonValue wanted = condition.GetValue("language");
  // No filter applies when the variable is not an array, is an empty array, or has a null first
  // element.
  if (!wanted.IsArray() || wanted.Size() == 0 || wanted.At(0).IsNull()) return record.language;

  std::vector<std::string> names;
  for (uint32_t i = 0; i < wanted.Size(); ++i) {
    std::string name;
    // Elements that ReadStringMember cannot read as text are skipped.
    if (ReadStringMember(wanted.At(i), name)) names.push_back(std::move(name));
  }
  std::vector<std::string> selected;
  // The result follows the record's order, not the condition's, and may be empty. In that case
  // BuildProductInfos returns no records.
  for (const std::string& language : record.language)
    if (std::find(names.begin(), names.end(), language) != names.end())
      selected.push_back(language);
  return selected;
}

ProductInfoList BuildProductInfos(const ProductInfoBuildContext& context, const std::string& appId,
                                  const ApplicationInfo& record, const PackageCondition& condition,
                                  v3::CEulaCache& eulaCache, bool processEulas, bool discard) {
  // info gathers everything shared by all languages; each language below gets its own copy of it.
  CProductInfo info;
  const std::string folder = ApplicationFolder(appId);
  info.Get<std::string>(Slot::ProductID) = appId;
  // An appId missing from the table gives an empty SoftwareFamily text rather than an absent slot,
  // and the miss is logged.
  info.Get<std::string>(Slot::SoftwareFamily) = context.productIds.GetSoftwareFamilyName(appId);
  SetScalarSlots(info, context, folder, record);

  if (record.changelog && !record.changelog->path.empty()) {
    const std::string path = folder + record.changelog->path;
    info.Get<std::string>(Slot::Changelog) = path;
    const std::string url = context.ComposeUrl(path);
    info.Get<std::string>(Slot::ChangelogURL) = processEulas ? UpgradeUrlScheme(url) : url;
  }

  EulaCollection collection;
  // The record's own EULA collection is opened first, and a EULA package named in the dependencies
  // may replace it below.
  if (record.eula) {
    const CollectionInfo& eula = *record.eula;
    if (eula.version && !eula.version->empty())
      info.Get<std::string>(Slot::EulaVersion) = *eula.version;
    if (eula.version_id)
      info.Get<std::string>(Slot::EulaVersionID) = std::to_string(*eula.version_id);
    if (!eula.tags.empty()) info.Get<std::vector<std::string>>(Slot::EulaTags) = eula.tags;
    if (!eula.hash.empty()) info.Get<std::string>(Slot::EulaCollectionHash) = eula.hash;
    if (!eula.path.empty())
      collection = OpenCollection(context, eulaCache, folder + eula.path, eula.hash);
  }

  std::set<std::string> osTypes;
  std::set<std::string> osNames;
  std::set<std::string> platforms;
  std::set<int> platformCodes;
  std::vector<v3::OsDependency> dependencies;
  bool skipped = false;
  if (record.dependencies) {
    const DependencyInfo& needs = *record.dependencies;
    // Every OS requirement goes into osNames and dependencies, even one whose type has no name;
    // only osTypes drops unknown codes.
    for (const OsRequirement& requirement : needs.os) {
      std::string type = OsTypeName(requirement.type);
      if (!type.empty()) osTypes.insert(std::move(type));
      osNames.insert(requirement.name);
      dependencies.push_back(MakeOsDependency(requirement));
    }
    // platformCodes keeps every code, including those PlatformName cannot name.
    for (const ::Repository::HwPlatform platform : needs.platform) {
      const auto code = static_cast<int32_t>(platform);
      std::string name = PlatformName(code);
      if (!name.empty()) platforms.insert(std::move(name));
      platformCodes.insert(code);
    }
    // Requirements this program cannot name rule the package out.
    skipped =
        (!needs.os.empty() && osTypes.empty()) || (!needs.platform.empty() && platforms.empty());
    // This is called even when skipped is set, so the package's manifest still reaches the cache.
    // The return value is not needed, because collection changes only on success.
    ReadEulaPackage(info, context, eulaCache, needs, collection);
  }
  // A record that names no platform counts as x86 with code 1. A list of only unknown codes leaves
  // platformCodes nonempty, so it gets no default and is already skipped.
  if (platforms.empty() && platformCodes.empty()) {
    platforms.insert(S(Platform("x86")));
    platformCodes.insert(1);
  }
  // This return comes after every manifest has been read, so discard mode still fills eulaCache.
  if (discard || skipped) return {};

  const std::string osTypeText = Join(osTypes);
  const std::string osNameText = Join(osNames);
  const std::string platformText = Join(platforms);
  const std::vector<int> codes(platformCodes.begin(), platformCodes.end());
  // This flag follows the record's own language list, not the filtered one. A record listing
  // "en_US" and "de_DE" that is filtered down to one language still gets true.
  const bool multiLanguage = record.language.size() > 1;

  ProductInfoList result;
  for (const std::string& language : SelectLanguages(record, condition)) {
    // Each language gets a separate copy, and boost::any copies its held values, so per-language
    // slots and the chosen document do not leak between records.
    auto copy = boost::make_shared<CProductInfo>(info);
    copy->Get<std::string>(Slot::OSType) = osTypeText;
    copy->Get<std::string>(Slot::OSNames) = osNameText;
    copy->Get<std::string>(Slot::Platforms) = platformText;
    copy->Get<std::string>(Slot::Language) = language;
    copy->Get<std::vector<int>>(Slot::PlatformCodes) = codes;
    copy->Get<std::vector<v3::OsDependency>>(Slot::OsDependencies) = dependencies;
    copy->Get<bool>(Slot::MultiLanguage) = multiLanguage;
    // Without a collection or a fitting document, the copy keeps the shared EULA version and hash
    // slots but has no Eula or EulaURL.
    if (collection.documents) {
      if (const EULADocument* document = ChooseDocument(*collection.documents, language))
        ApplyDocument(*copy, collection, *document, processEulas);
    }
    result.push_back(std::move(copy));
  }
  return result;
}

}  // namespace Orm::Common::Repository
