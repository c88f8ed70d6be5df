// EULA manifest reader and cache.
#include "skerry/repository/metadata/eula_cache.h"

#include <boost/make_shared.hpp>

#include <cctype>

#include "common/platform/json/json_document.h"

namespace Orm::Common::Repository::v3 {

namespace {

// Used when the "format" lookup falls back; 131 has no case in FormatRank, so such a document
// ranks 9 and loses to any listed format.
constexpr int32_t kDefaultFormat = 131;

// Lower is preferred when two documents claim one language.
int FormatRank(int32_t format) {
  // Worked ranks: 136 beats 130, which beats 128; 133 and 135 share rank 6, no format has rank 7,
  // and every unlisted format ties at 9.
  switch (format) {
    case 136: return 1;
    case 130: return 2;
    case 128: return 3;
    case 129: return 4;
    case 132: return 5;
    case 133:
    case 135: return 6;
    case 134: return 8;
    default: return 9;
  }
}

// Null bytes from NarrowLength give an empty text instead of building a string from a null
// pointer.
std::string TextOf(const CJsonValue& value, const char* fallback) {
  CJsonString text = value.AsString(fallback);
  const auto [length, bytes] = text.NarrowLength();
  return bytes == nullptr ? std::string() : std::string(bytes, static_cast<size_t>(length));
}

// The text of a string value; empty for any other value.
std::string StringOf(const CJsonValue& value) {
  return value.IsString() ? TextOf(value, "") : std::string();
}

// Adds one entry per element of the "language" array, all sharing the document's path, hash and
// format; a document without such an array adds nothing. The display name is looked up by the
// language as written, while the entry is keyed by its normalized form.
void AddDocuments(const CJsonValue& document, const std::string& collectionHash,
                  CEulaCache::DocumentMap& documents) {
  const CJsonValue languages = document.GetMember("language");
  if (!languages.IsArray()) return;
  const std::string path = StringOf(document.GetMember("path"));
  const std::string hash = StringOf(document.GetMember("hash"));
  const CJsonValue displayNames = document.GetMember("display_name");
  const int32_t format = document.GetMember("format").AsInt32(kDefaultFormat);

  CJsonMemberIterator language;
  for (language.Begin(languages); !language.AtEnd(); language.Next()) {
    const std::string written = TextOf(language.Value(), "");
    CEulaCache::EULADocument candidate{path,
                                       NormalizeLanguage(written),
                                       StringOf(displayNames.GetMember(written.c_str())),
                                       collectionHash,
                                       hash,
                                       format};
    // Keys are normalized, so "en_US" and "EN-us" collide. Example: a format-130 document (rank 2)
    // read first is replaced by a later format-136 one (rank 1), but not by a later format-128 one
    // (rank 3).
    const auto [stored, inserted] = documents.emplace(candidate.language, candidate);
    // On equal ranks the document read first stays.
    if (!inserted && FormatRank(candidate.format) < FormatRank(stored->second.format))
      stored->second = std::move(candidate);
  }
}

}  // namespace

// An absent key gives an empty pointer.
CEulaCache::DocumentMapPtr CEulaCache::Find(const std::string& key) const {
  const auto found = m_entries.find(key);
  return found == m_entries.end() ? DocumentMapPtr() : found->second;
}

// A key already present keeps its first map, and false is returned.
bool CEulaCache::Insert(const std::string& key, DocumentMapPtr documents) {
  return m_entries.emplace(key, std::move(documents)).second;
}

// Example: "EN_us" becomes "en-us"; std::tolower follows the current C locale.
std::string NormalizeLanguage(const std::string& language) {
  std::string normal = language;
  for (char& c : normal) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '_') c = '-';
  }
  return normal;
}

CEulaCache::DocumentMapPtr ReadEulaManifest(const EulaContentFunction& content,
                                            const std::string& collectionUrl,
                                            const std::string& collectionHash) {
  auto documents = boost::make_shared<CEulaCache::DocumentMap>();
  // An empty text gives an empty map, not a null pointer.
  const std::string text = content(collectionUrl + "/manifest.qmf");
  if (text.empty()) return documents;

  // Header lines may stand before the JSON. A text without any '{' throws
  // std::out_of_range here: the caller skips that record and caches nothing.
  const std::string json = text.substr(text.find('{'));
  // A text that does not parse is an undefined value: no entries.
  const CJsonValue root = CJsonValue::Parse(json.c_str(), json.size(), 0, kJsonDefaultDepthLimit);
  // Each top-level member is tried; members that are not objects, or whose "document" is not an
  // object, add nothing.
  CJsonMemberIterator entry;
  for (entry.Begin(root); !entry.AtEnd(); entry.Next()) {
    if (!entry.Value().IsObject()) continue;
    const CJsonValue document = entry.Value().GetMember("document");
    if (document.IsObject()) AddDocuments(document, collectionHash, *documents);
  }
  return documents;
}

}  // namespace Orm::Common::Repository::v3
