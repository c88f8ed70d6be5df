// Reading the host's lists and strings of an application-update request.
#include "updater/repository/app_request_entries.h"

#include <cstddef>
#include <cstring>

namespace {

// The bytes of an aligned ApiString (inline up to capacity 15, else behind
// the heap pointer) and their count; a null heap pointer gives no bytes, and
// an inline text is never longer than its buffer.
const char* TextOf(const ApiString& s, uint64_t* length) {
  // A capacity of 15 or less means the inline buffer holds the text; the length is clamped, so
  // capacity 15 with length 20 reads 15 bytes.
  if (s.capacity <= 15) {
    *length = s.length > 15 ? 15 : s.length;
    return s.text.inlineText;
  }
  *length = s.text.heapText == nullptr ? 0 : s.length;
  return s.text.heapText;
}

}  // namespace

ApiString CopyApiStringAt(const void* at) {
  ApiString copy;
  // memcpy reads byte by byte, so the source may sit on a boundary too small for a direct
  // ApiString read.
  std::memcpy(&copy, at, sizeof copy);
  return copy;
}

std::string ReadApiStringAt(const void* at) {
  const ApiString copy = CopyApiStringAt(at);
  uint64_t length = 0;
  const char* text = TextOf(copy, &length);
  // Empty text returns at once, which also covers a null heap pointer.
  if (length == 0) return {};
  // The copy's inline bytes live in `copy`: take them before it goes.
  return std::string(text, static_cast<size_t>(length));
}

int ApiStringCompare(const ApiString& left, const char* right) {
  uint64_t leftLength = 0;
  const char* text = TextOf(left, &leftLength);
  const size_t rightLength = right == nullptr ? 0 : std::strlen(right);
  const size_t common = leftLength < rightLength ? static_cast<size_t>(leftLength) : rightLength;
  for (size_t i = 0; i < common; ++i) {
    // Bytes compare as signed chars, so 0x80 is negative and "\x80" sorts before "a".
    const auto a = static_cast<signed char>(text[i]);
    const auto b = static_cast<signed char>(right[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  // On an equal common prefix the shorter text is smaller: "ab" against "abc" gives -1.
  if (leftLength == rightLength) return 0;
  return leftLength < rightLength ? -1 : 1;
}

ProductRequest ReadProductRequest(const ApiVector& products, uint64_t index) {
  return ReadProductRequest(ApiListEntry<APP_COMPONENT>(products, index));
}

ProductRequest ReadProductRequest(const APP_COMPONENT& record) {
  // Fields are reached by byte offset and copied out, never read through members of the possibly
  // misaligned record.
  const auto* entry = reinterpret_cast<const uint8_t*>(&record);
  ProductRequest product;
  product.appId = ReadApiStringAt(entry + offsetof(APP_COMPONENT, id));
  std::memcpy(&product.format, entry + offsetof(APP_COMPONENT, format), sizeof product.format);
  product.installedVersion = ReadApiStringAt(entry + offsetof(APP_COMPONENT, version));
  return product;
}

AcceptedEula ReadAcceptedEula(const ApiVector& acceptedEulas, uint64_t index) {
  return ReadAcceptedEula(ApiListEntry<APP_EULA_STATE>(acceptedEulas, index));
}

AcceptedEula ReadAcceptedEula(const APP_EULA_STATE& record) {
  const auto* entry = reinterpret_cast<const uint8_t*>(&record);
  AcceptedEula eula;
  // The `reserved` area holds two ApiStrings back to back: the collection hash, then the document
  // hash.
  eula.collectionHash = ReadApiStringAt(entry + offsetof(APP_EULA_STATE, reserved));
  eula.documentHash = ReadApiStringAt(entry + offsetof(APP_EULA_STATE, reserved) + sizeof(ApiString));
  eula.tag = ReadApiStringAt(entry + offsetof(APP_EULA_STATE, tag));
  eula.version = ReadApiStringAt(entry + offsetof(APP_EULA_STATE, version));
  return eula;
}

EulaDocumentSlot ReadEulaDocumentSlot(const ApiVector& eulaSlots, uint64_t index) {
  return ReadEulaDocumentSlot(ApiListEntry<APP_EULA_TARGET>(eulaSlots, index));
}

EulaDocumentSlot ReadEulaDocumentSlot(const APP_EULA_TARGET& record) {
  const auto* entry = reinterpret_cast<const uint8_t*>(&record);
  EulaDocumentSlot slot;
  std::memcpy(&slot.documentFormat, entry + offsetof(APP_EULA_TARGET, documentFormat),
              sizeof slot.documentFormat);
  slot.path = ReadApiStringAt(entry + offsetof(APP_EULA_TARGET, targetPath));
  slot.tag = ReadApiStringAt(entry + offsetof(APP_EULA_TARGET, tag));
  slot.version = ReadApiStringAt(entry + offsetof(APP_EULA_TARGET, version));
  slot.language = ReadApiStringAt(entry + offsetof(APP_EULA_TARGET, language));
  return slot;
}

bool LanguageCodesEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    // Both sides are folded, so "en-US" and "en_us" compare equal; bytes other than A-Z and '-'
    // must match exactly.
    if (c == '-') return '_';
    return c;
  };
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}
