// Product information built from the metadata3 application records a decision tree selects.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/metadata/application_info.h"
#include "common/metadata/optional.h"
#include "common/metadata/package_condition.h"
#include "skerry/repository/metadata/eula_cache.h"
#include "skerry/repository/metadata/product_id_static_info.h"
#include "skerry/repository/metadata/product_info.h"

namespace Orm::Common::Repository {

namespace v3 {

// One operating-system requirement of an application, as the product
// information keeps it (slot OsDependencies).
struct OsDependency {
  int32_t type = 0;
  int32_t family = 0;
  int32_t edition = 0;
  xstd::optional<int64_t> versionFrom;
  xstd::optional<int64_t> versionTo;
  xstd::optional<int64_t> bits;
  std::string name;

  friend bool operator==(const OsDependency&, const OsDependency&) = default;
};

}  // namespace v3

// Fetches the metadata3 document at a URL and returns the application records
// its decision tree selects for the query's package conditions.
using ApplicationQueryFunction =
    std::function<std::vector<ApplicationInfo>(const std::string& url)>;

// What one query lends the builder. Calling an empty function throws
// std::bad_function_call; whatever a function throws passes through.
struct ProductInfoBuildContext {
  // Base URL of the repository.
  std::string repositoryUrl;
  // Document text by URL (EULA manifests).
  v3::EulaContentFunction content;
  // Application records by metadata3 URL (EULA packages).
  ApplicationQueryFunction queryApplications;
  // Not owned; outlives the context.
  const CProductIdStaticInfo& productIds;

  // ComposeRepositoryUrl of repositoryUrl and path.
  std::string ComposeUrl(const std::string& path) const;
};

// The product information of one application record: one record per
// language that SelectLanguages keeps, with package path and URL, hashes,
// changelog, the EULA document of that language, OS and platform lists.
// appId is the key under which the query found record; condition the package
// condition the tree was evaluated with. EULA manifests are read through
// eulaCache (one download per collection); processEulas upgrades changelog
// and EULA URLs from "http://" to "https://". Returns an empty list in
// discard mode (the cache is still filled) and for a record whose OS types or
// platforms are all unknown. Server texts (paths, URLs) are passed on
// unchecked: whoever makes a file path of them checks them first.
// Throws what the context's functions throw, and std::out_of_range for a
// manifest text without '{'.
ProductInfoList BuildProductInfos(const ProductInfoBuildContext& context, const std::string& appId,
                                  const ApplicationInfo& record, const PackageCondition& condition,
                                  v3::CEulaCache& eulaCache, bool processEulas, bool discard);

// The record's languages that the condition's "language" variable names (all
// of them when it is absent or its first element is null), in the record's
// order; "en_US" alone when the record lists none.
std::vector<std::string> SelectLanguages(const ApplicationInfo& record,
                                         const PackageCondition& condition);

// url with a leading "http://" (exact case) replaced by "https://"; any
// other text unchanged.
std::string UpgradeUrlScheme(const std::string& url);

// The OS-type text of a metadata3 OS code ("windows", "mac", "android",
// "unix", "linux"); empty for an unknown code.
std::string OsTypeName(int32_t code);
// The platform text of a metadata3 platform code ("x86", "x64", "arm32",
// "arm64"); empty for an unknown code.
std::string PlatformName(int32_t code);

// The dependency of one requirement, field by field (optional numbers keep
// their presence).
v3::OsDependency MakeOsDependency(const OsRequirement& requirement);

}  // namespace Orm::Common::Repository
