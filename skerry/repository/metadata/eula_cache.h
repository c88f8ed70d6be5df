// EULA manifests reduced to one document per language, and the cache that keeps them for a processor's life.
#pragma once

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace Orm::Common::Repository::v3 {

// Keeps the document maps of EULA collections under the key the builder
// forms (collection hash followed by collection folder). Only grows; an
// entry, once stored, is never replaced. No lock: one thread at a time.
class CEulaCache {
 public:
  struct EULADocument {
    std::string path;            // relative to the collection folder
    std::string language;        // NormalizeLanguage of the manifest's language
    std::string displayName;     // may be empty
    std::string collectionHash;  // the same for every document of one manifest
    std::string documentHash;    // may be empty
    int32_t format = 0;          // resource-format code
  };
  // Normalised language -> its one document.
  using DocumentMap = std::map<std::string, EULADocument>;
  using DocumentMapPtr = boost::shared_ptr<const DocumentMap>;

  // The map stored under key, or an empty pointer.
  DocumentMapPtr Find(const std::string& key) const;
  // Stores documents under key unless key is present; true when it stored.
  bool Insert(const std::string& key, DocumentMapPtr documents);

 private:
  std::map<std::string, DocumentMapPtr> m_entries;
};

// Lower case by the process locale's classification, then '_' -> '-' ("en_US" gives "en-us").
std::string NormalizeLanguage(const std::string& language);

// Fetches a document's text by URL.
using EulaContentFunction = std::function<std::string(const std::string& url)>;

// Reads collectionUrl + "/manifest.qmf" through content (once) and keeps one
// document per language, preferring the better-ranked format; every document
// carries collectionHash. An empty text, text that does not parse, and
// entries of the wrong shape give no documents. A non-empty text without '{'
// throws std::out_of_range; an empty content function std::bad_function_call;
// failures of content pass through.
CEulaCache::DocumentMapPtr ReadEulaManifest(const EulaContentFunction& content,
                                            const std::string& collectionUrl,
                                            const std::string& collectionHash);

}  // namespace Orm::Common::Repository::v3
