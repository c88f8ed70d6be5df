// The metadata3 processor's queries: decision trees, result filters, EULA and dependency fetches.
#include "skerry/repository/metadata/metadata_processor_v3.h"

#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/thread/thread.hpp>
#include <spdlog/logger.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>

#include "skerry/net/shown_url.h"
#include "skerry/repository/metadata/condition_text.h"
#include "skerry/repository/metadata/condition_translation.h"
#include "skerry/repository/metadata/product_info_builder.h"

namespace Orm::Common::Repository::v3 {

namespace {

using Library::GetFile::ShownText;
using Library::GetFile::ShownUrl;
namespace Keys = ConditionKeys;

// Downloads of EULA files and dependency documents are tried this often.
constexpr int kFetchAttempts = 4;

// Removes, keeping the order of the others, every product that excluded names.
template <typename Predicate>
void RemoveProducts(ProductInfoList& products, Predicate excluded) {
  // std::remove_if only moves the kept products forward and returns the new end; the erase drops
  // the leftover tail, so the list shrinks by the number removed.
  products.erase(std::remove_if(products.begin(), products.end(), excluded), products.end());
}

// The condition's JSON text for a log line.
std::string ShownCondition(const CProductCondition& condition) {
  std::string text;
  ConditionToJson(condition, text);
  return ShownText(text);
}

void FilterByRequestedVersion(const std::string& requested, ProductInfoList& products) {
  // Both texts are parsed for every product: a text that is no version fails
  // the query rather than silently keeping or dropping products.
  RemoveProducts(products, [&](const ProductInfoPtr& product) {
    return ParseVersionString(product->Get<std::string>(Slot::Version)) !=
           ParseVersionString(requested);
  });
}

void FilterByInstallationType(const std::string& installationType, ProductInfoList& products) {
  RemoveProducts(products, [&](const ProductInfoPtr& product) {
    // Exact, case-sensitive equality: only products whose PackageType is the requested text stay.
    return product->Get<std::string>(Slot::PackageType) != installationType;
  });
}

// Whether a product's OS requirements rule out the condition's OS type and version.
bool IsExcludedByOsDependencies(const std::string& osType, uint64_t osVersion,
                                CProductInfo& product) {
  const auto& dependencies = product.Get<std::vector<OsDependency>>(Slot::OsDependencies);
  std::map<std::string, const OsDependency*> byType;
  // A repeated OS type, even one other than osType, makes the function return false at once, so
  // such a product stays; a product with no requirement at all also stays.
  for (const OsDependency& dependency : dependencies) {
    // Two requirements of one OS type (say, two Linux distributions with
    // their own ranges) are not compared with one version: such a product stays.
    if (!byType.emplace(OsTypeName(dependency.type), &dependency).second) return false;
  }
  // The bounds are signed, so an osVersion with its top bit set turns negative here and falls
  // below any lower bound of zero or more.
  const int64_t version = static_cast<int64_t>(osVersion);
  for (const auto& [type, dependency] : byType) {
    if (type != osType) continue;
    // Both bounds are inclusive and a missing bound is open: with versionFrom 10 and versionTo 20,
    // versions 10 and 20 stay while 9 and 21 exclude the product.
    if (dependency->versionFrom.has_value() && version < *dependency->versionFrom) return true;
    if (dependency->versionTo.has_value() && *dependency->versionTo < version) return true;
  }
  return false;
}

void FilterByOsDependencies(const std::string& osType, uint64_t osVersion,
                            ProductInfoList& products) {
  RemoveProducts(products, [&](const ProductInfoPtr& product) {
    return IsExcludedByOsDependencies(osType, osVersion, *product);
  });
}

}  // namespace

uint64_t ParseVersionString(const std::string& text) {
  std::vector<std::string> pieces;
  // Empty pieces are kept, so "7..1" or "7.1." holds an empty piece, which lexical_cast rejects.
  boost::split(pieces, text, [](char c) { return c == '.'; });
  if (pieces.empty()) throw std::invalid_argument("Bad format of version string '" + text + "'");
  uint64_t result = 0;
  for (size_t i = 0; i < pieces.size() && i < 4; ++i) {
    const int64_t value = boost::lexical_cast<int64_t>(pieces[i]);
    result |= static_cast<uint64_t>(value) << (48 - 16 * i);
  }
  return result;
}

void CMetadataProcessorV3::QueryProductInfos(const CProductCondition& condition,
                                             ProductInfoList& result) {
  QueryRepository(condition, false, result);
}

void CMetadataProcessorV3::QueryRepository(const CProductCondition& condition, bool discard,
                                           ProductInfoList& result) {
  // A pending boost interruption request ends the query here with boost::thread_interrupted; it is
  // no std::exception, so the catch blocks below let it through, also at the check inside the
  // record loop.
  boost::this_thread::interruption_point();

  std::vector<PackageCondition> packageConditions;
  try {
    packageConditions = TranslateConditionToMetadata3(condition, m_productIds);
  } catch (const std::exception& e) {
    if (m_logger) {
      m_logger->error("CMetadataProcessorV3: Condition is not valid because: {}",
                      ShownText(e.what()));
    }
    // An untranslatable condition leaves result unchanged and throws nothing.
    return;
  }

  std::vector<std::string> identifiers;
  // A ProductID narrows the search to that one document; an identifier with no stored document is
  // skipped below, giving an empty answer rather than an error.
  if (const std::string* productId = Attributes::GetAttribute(condition, Keys::kProductId)) {
    identifiers.push_back(*productId);
  } else {
    for (const auto& [identifier, entry] : m_metadata) identifiers.push_back(identifier);
  }

  // The settings may have changed since the client was made.
  PushUserAgent();
  m_getFile.SetSpreadControl(m_spreadControl);

  int64_t eulaDownloads = 0;
  // The callables capture eulaDownloads and packageConditions by reference, so the context is
  // usable only during this call.
  const ProductInfoBuildContext context{
      m_repositoryUrl,
      [this, &eulaDownloads](const std::string& url) { return FetchEulaFile(url, eulaDownloads); },
      [this, &packageConditions](const std::string& url) {
        return ResolveDependency(url, packageConditions);
      },
      m_productIds};

  ProductInfoList found;
  for (const std::string& identifier : identifiers) {
    const auto entry = m_metadata.find(identifier);
    if (entry == m_metadata.end()) continue;
    const std::shared_ptr<const ::Repository::PackageSelector> selector = entry->second.selector;
    for (const PackageCondition& packageCondition : packageConditions) {
      for (const ApplicationInfo& record : selector->GetResources(packageCondition)) {
        boost::this_thread::interruption_point();
        try {
          // A build that throws drops only this record, after logging. With discard the build
          // still runs, filling the EULA cache, but its products are not kept.
          ProductInfoList infos = BuildProductInfos(context, identifier, record, packageCondition,
                                                    *m_eulaCache, m_processEulas, discard);
          if (!discard) found.insert(found.end(), infos.begin(), infos.end());
        } catch (const std::exception& e) {
          if (m_logger) {
            m_logger->error("CMetadataProcessorV3: Package is filtered because of {}",
                            ShownText(e.what()));
          }
        }
      }
    }
  }

  // A version text that ParseVersionString rejects throws out of this method before anything
  // reaches result.
  if (const std::string* requested = Attributes::GetAttribute(condition, Keys::kRequestedVersion))
    FilterByRequestedVersion(*requested, found);
  if (const std::string* type = Attributes::GetAttribute(condition, Keys::kInstallationType))
    FilterByInstallationType(*type, found);
  if (const auto* os = Attributes::GetAttribute(condition, Keys::kOs)) {
    const std::string* osType = Attributes::GetAttribute(*os, Keys::kOsType);
    const uint64_t* osVersion = Attributes::GetAttribute(*os, Keys::kOsVersion);
    if (osType != nullptr && osVersion != nullptr)
      FilterByOsDependencies(*osType, *osVersion, found);
  }

  // Appends: products already in result stay ahead of the new ones.
  result.insert(result.end(), found.begin(), found.end());

  if (m_logger) {
    if (discard) {
      m_logger->info(
          "CMetadataProcessorV3: Resulting product infos for condition: {} were discarded.",
          ShownCondition(condition));
    } else {
      // result.size() also counts products the list held before this call.
      m_logger->info("CMetadataProcessorV3: Found {} product infos for condition: {}",
                     result.size(), ShownCondition(condition));
    }
    m_logger->info("CMetadataProcessorV3: Number of eulas files downloaded is {}", eulaDownloads);
  }
}

std::string CMetadataProcessorV3::FetchEulaFile(const std::string& url, int64_t& counter) {
  // With EULA downloads off, nothing is fetched or counted.
  if (!m_downloadEulas) return std::string();
  // Four attempts at most, with a pause after each of the first three failures; counter grows only
  // when the download returns without throwing.
  for (int attempt = 1;; ++attempt) {
    try {
      std::string etag;
      std::string content;
      std::map<std::string, std::string> headers;
      m_eulaDownload(m_getFile, url, etag, content, headers);
      ++counter;
      return content;
    } catch (const std::exception& e) {
      if (attempt < kFetchAttempts) {
        Pause();
        continue;
      }
      if (m_logger) {
        m_logger->error("CMetadataProcessorV3: Downloading file from {} has failed 3 times.",
                        ShownUrl(url));
      }
      // A manifest that could not be fetched is not a manifest without
      // documents: the caller caches nothing and the failure is listed.
      m_syncFailures.push_back(SyncFailure{url, e.what()});
      // The bare throw passes the caught exception itself on, keeping its type and text.
      throw;
    }
  }
}

std::vector<ApplicationInfo> CMetadataProcessorV3::ResolveDependency(
    const std::string& url, const std::vector<PackageCondition>& conditions) {
  for (int attempt = 1;; ++attempt) {
    try {
      std::vector<ApplicationInfo> answer;
      // The set is emptied by each synchronisation, so a dependency document is downloaded at most
      // once per synchronisation; when the download callable returns false the stored entry stays
      // as it was.
      if (m_attemptedDependencies.count(url) == 0) {
        SyncMetadataFile(m_dependencyMetadata, url, url);
        m_attemptedDependencies.insert(url);
      }
      // operator[] makes an empty entry for a URL never stored, and its null selector gives the
      // empty answer below.
      const MetadataEntry& entry = m_dependencyMetadata[url];
      if (!entry.selector) return answer;
      // If selecting throws after a successful fetch, the retry skips the download, since the URL
      // is already marked, and selects again.
      for (const PackageCondition& condition : conditions) {
        std::vector<ApplicationInfo> records = entry.selector->GetResources(condition);
        boost::this_thread::interruption_point();
        std::move(records.begin(), records.end(), std::back_inserter(answer));
      }
      return answer;
    } catch (const std::exception& e) {
      if (attempt < kFetchAttempts) {
        Pause();
        continue;
      }
      if (m_logger) {
        m_logger->error(
            "CMetadataProcessorV3: Downloading file from {} has failed 3 times with: {}",
            ShownUrl(url), ShownText(e.what()));
      }
      // Not tried again before the next synchronisation; listed, since the
      // packages that need it lack their licence facts.
      m_attemptedDependencies.insert(url);
      m_syncFailures.push_back(SyncFailure{url, e.what()});
      // Later calls for this URL in the same synchronisation skip the download and answer from
      // whatever entry is stored: an earlier synchronisation's selector, or none.
      return {};
    }
  }
}

}  // namespace Orm::Common::Repository::v3
