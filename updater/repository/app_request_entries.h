// The host's lists and strings of an application-update request, read safely: entries of the product, accepted-licence and document-slot lists, and byte comparison of API strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "updater/interface/updater_api.h"

// The text of the ApiString stored at `at`, which may sit on a 4-byte
// boundary inside a packed record: copied out whole (embedded NUL bytes
// included). A string whose heap pointer is null reads as empty.
std::string ReadApiStringAt(const void* at);

// An aligned copy of the ApiString stored at `at`; the copy shares the
// original's text (nothing is allocated), so it is only read, never changed.
ApiString CopyApiStringAt(const void* at);

// Compares the text of `left` with the NUL-terminated `right` as
// std::string::compare does over bytes taken as signed characters: the first
// differing byte decides, else the shorter text is the smaller. Negative, 0
// or positive. A null `right` counts as the empty text.
int ApiStringCompare(const ApiString& left, const char* right);

// How many entries a host list holds; a list with entries but no storage
// reads as empty.
inline uint64_t ApiListCount(const ApiVector& list) { return list.items == nullptr ? 0 : list.count; }

// Entry `index` of a list of `T` (entries follow each other at sizeof(T),
// on 4-byte boundaries; their strings are read through copies).
template <typename T>
const T& ApiListEntry(const ApiVector& list, uint64_t index) {
  return static_cast<const T*>(list.items)[index];
}

// One additional product (APP_COMPONENT): repository application id,
// wanted package format and installed version text.
struct ProductRequest {
  std::string appId;
  int32_t format = 0;
  std::string installedVersion;
};
ProductRequest ReadProductRequest(const APP_COMPONENT& entry);
ProductRequest ReadProductRequest(const ApiVector& products, uint64_t index);

// One licence the user has accepted (APP_EULA_STATE): the hashes of the
// collection and of the document, the licence tag and the version. The two
// hashes are the record's first two strings.
struct AcceptedEula {
  std::string collectionHash;
  std::string documentHash;
  std::string tag;
  std::string version;
};
AcceptedEula ReadAcceptedEula(const APP_EULA_STATE& entry);
AcceptedEula ReadAcceptedEula(const ApiVector& acceptedEulas, uint64_t index);

// One licence document the host keeps (APP_EULA_TARGET).
struct EulaDocumentSlot {
  uint32_t documentFormat = 0;
  std::string path;
  std::string tag;
  std::string version;
  std::string language;
};
EulaDocumentSlot ReadEulaDocumentSlot(const APP_EULA_TARGET& entry);
EulaDocumentSlot ReadEulaDocumentSlot(const ApiVector& eulaSlots, uint64_t index);

// Language codes equal: same length, and every pair of bytes equal where
// A-Z equal their lower-case forms and '-' equals '_'.
bool LanguageCodesEqual(const std::string& a, const std::string& b);
