// Distinguished names as wide text, and the attribute comparison behind Name pins.
#include "updater/net/trust/x509/x509_name.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "common/crypto/asn1/asn1.h"
#include "common/platform/text/charset.h"

namespace {

// Universal tags of the two string types not read as UTF-8: the BMPString is decoded from byte
// pairs and the TeletexString goes through the locale's multibyte conversion.
enum : uint8_t {
  kTagTeletexString = 0x14,
  kTagBmpString = 0x1E,
};

// One row of the attribute table; a type matches when its contents octets equal the first
// `oidLength` bytes of `oid`.
struct AttributeName {
  uint8_t oid[10];  // DER contents octets of the attribute type
  uint8_t oidLength;
  const wchar_t* name;
};

// Looked up in this order; the first match wins.
constexpr AttributeName kAttributeNames[] = {
    {{0x55, 0x04, 0x03}, 3, L"CN"},
    {{0x55, 0x04, 0x07}, 3, L"L"},
    {{0x55, 0x04, 0x0A}, 3, L"O"},
    {{0x55, 0x04, 0x0B}, 3, L"OU"},
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01}, 9, L"E"},
    {{0x55, 0x04, 0x06}, 3, L"C"},
    {{0x55, 0x04, 0x08}, 3, L"S"},
    {{0x55, 0x04, 0x09}, 3, L"STREET"},
    {{0x55, 0x04, 0x0C}, 3, L"T"},
    {{0x55, 0x04, 0x2A}, 3, L"G"},
    {{0x55, 0x04, 0x2B}, 3, L"I"},
    {{0x55, 0x04, 0x04}, 3, L"SN"},
    {{0x55, 0x04, 0x05}, 3, L"SERIALNUMBER"},
    {{0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x19}, 10, L"DC"},
    {{0x55, 0x04, 0x0D}, 3, L"Description"},
    {{0x55, 0x04, 0x11}, 3, L"PostalCode"},
    {{0x55, 0x04, 0x12}, 3, L"POBox"},
    {{0x55, 0x04, 0x14}, 3, L"Phone"},
    {{0x55, 0x04, 0x18}, 3, L"X21Address"},
    {{0x55, 0x04, 0x2E}, 3, L"dnQualifier"},
    {{0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x01}, 10, L"UID"},
};

constexpr const wchar_t* kUnknownAttribute = L"OID.Unknown";
// Room for one value's text in NameMatchAttributes, in wide characters with the terminating zero;
// a longer value makes the match fail as malformed.
constexpr size_t kMatchValueCapacity = 512;

// The short name of an attribute type element, or null.
const wchar_t* AttributeShortName(const ASN1& type) {
  // A linear scan over the contents octets; a type that matches no row yields null, which
  // RdnToText prints as OID.Unknown and NameMatchAttributes replaces with the dotted text.
  for (const AttributeName& row : kAttributeNames) {
    if (type.ValueEquals(row.oidLength, row.oid)) return row.name;
  }
  return nullptr;
}

// Appends `count` characters of `piece` when the text, the piece and the
// terminating zero fit.
bool AppendChars(wchar_t* buffer, size_t capacity, const wchar_t* piece, size_t count) {
  const size_t used = std::wcslen(buffer);
  // Fails when the text already fills the buffer or lacks room for `count` characters plus the
  // zero; with capacity 10 and 6 used, 4 slots remain, so at most 3 characters fit.
  if (used >= capacity || capacity - used < count + 1) return false;
  std::wmemcpy(buffer + used, piece, count);
  buffer[used + count] = L'\0';
  return true;
}

bool Append(wchar_t* buffer, size_t capacity, const wchar_t* piece) {
  return AppendChars(buffer, capacity, piece, std::wcslen(piece));
}

bool NeedsQuotes(const wchar_t* text, size_t length) {
  if (length == 0) return false;
  // A leading or trailing space forces quotes; otherwise any of the listed separators anywhere in
  // the zero-terminated text does.
  if (text[0] == L' ' || text[length - 1] == L' ') return true;
  return std::wcspbrk(text, L",+\"\\<>;") != nullptr;
}

// The value's contents as a new zero-terminated byte string (a zero octet
// inside ends it early).
char* ContentsAsCString(const ByteArray& contents) {
  const int64_t length = contents.GetLength();
  // One byte more than the contents for the terminating zero, so an empty value still gets a
  // one-byte empty string.
  char* text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (text == nullptr) return nullptr;
  if (length > 0) std::memcpy(text, contents.GetData(), static_cast<size_t>(length));
  text[length] = '\0';
  return text;
}

bool AppendBmpString(const ByteArray& contents, wchar_t* buffer, size_t capacity) {
  // Two bytes per character, high byte first; an odd trailing byte is dropped, so 5 bytes give 2
  // characters.
  const int64_t characters = contents.GetLength() / 2;
  // An empty BMPString appends nothing, unlike other empty strings, which append two quotes.
  if (characters == 0) return true;
  auto* text = static_cast<wchar_t*>(std::malloc(static_cast<size_t>(characters) * sizeof(wchar_t)));
  if (text == nullptr) return false;
  const unsigned char* bytes = contents.GetData();
  for (int64_t i = 0; i < characters; ++i) {
    text[i] = static_cast<wchar_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  }
  const bool ok = AppendChars(buffer, capacity, text, static_cast<size_t>(characters));
  std::free(text);
  return ok;
}

}  // namespace

bool NameValueToText(const ASN1& value, wchar_t* buffer, size_t capacity, bool quote) noexcept {
  if (buffer == nullptr) return false;
  const ByteArray& contents = value.GetValue();
  // The BMPString is checked first, so it never takes the quoting path.
  if (value.GetTag() == kTagBmpString) return AppendBmpString(contents, buffer, capacity);
  if (contents.IsEmpty()) return Append(buffer, capacity, L"\"\"");

  char* bytes = ContentsAsCString(contents);
  if (bytes == nullptr) return false;
  // Each converted character takes at least one byte.
  const size_t units = static_cast<size_t>(contents.GetLength()) + 1;
  // Room equal to the byte count plus one: a 5-byte value gives at most 5 wide characters and the
  // zero, so 6 units.
  auto* wide = static_cast<wchar_t*>(std::malloc(units * sizeof(wchar_t)));
  bool ok = wide != nullptr;
  if (ok) {
    wide[0] = L'\0';
    if (value.GetTag() == kTagTeletexString) {
      MultiByteToWide(bytes, wide, units);
      // The conversion answers with an empty text when it fails.
      ok = bytes[0] == '\0' || wide[0] != L'\0';
    } else {
      // A zero from the conversion counts as failure, and nothing is appended.
      ok = Utf8ToWide(bytes, wide, units) != 0;
    }
  }
  if (ok) {
    const size_t length = std::wcslen(wide);
    // Quoting takes three appends; if the closing quote does not fit, the opening quote and the
    // value stay in the buffer.
    if (quote && NeedsQuotes(wide, length)) {
      ok = Append(buffer, capacity, L"\"") && AppendChars(buffer, capacity, wide, length) &&
           Append(buffer, capacity, L"\"");
    } else {
      ok = AppendChars(buffer, capacity, wide, length);
    }
  }
  // Both temporaries are released on every path after `bytes` was made; freeing a null `wide` does
  // nothing.
  std::free(wide);
  std::free(bytes);
  return ok;
}

bool RdnToText(wchar_t* buffer, size_t capacity, const ASN1& rdn, bool quote) noexcept {
  if (buffer == nullptr) return false;
  const int64_t count = rdn.GetChildCount();
  for (int64_t i = 0; i < count; ++i) {
    const ASN1& attribute = rdn[i];
    // Attributes without both a type and a value are skipped, not treated as errors.
    if (attribute.GetChildCount() < 2) continue;
    const wchar_t* name = AttributeShortName(attribute[0]);
    if (!Append(buffer, capacity, name != nullptr ? name : kUnknownAttribute) ||
        !Append(buffer, capacity, L"=") ||
        !NameValueToText(attribute[1], buffer, capacity, quote)) {
      return false;
    }
    if (i + 1 < count && !Append(buffer, capacity, L", ")) return false;
  }
  return true;
}

bool NameToText(const ASN1* name, wchar_t* buffer, size_t capacity, bool reverse) noexcept {
  if (name == nullptr || buffer == nullptr || capacity == 0) return false;
  // The text is reset here, so NameToText replaces the buffer's text instead of appending like the
  // other text functions.
  buffer[0] = L'\0';
  const int64_t count = name->GetChildCount();
  for (int64_t n = 0; n < count; ++n) {
    // With `reverse`, the last RDN of the encoding is printed first; for three RDNs the order is
    // 2, 1, 0.
    const ASN1& rdn = (*name)[reverse ? count - 1 - n : n];
    if (!RdnToText(buffer, capacity, rdn, true)) return false;
    if (n + 1 < count && !Append(buffer, capacity, L", ")) return false;
  }
  return true;
}

bool NameToNewText(const ASN1* name, wchar_t** text, bool reverse) noexcept {
  if (name == nullptr || text == nullptr) return false;
  // Sizes tried are 256, 512, 1024, 2048 and 4096; after a failed 4096 attempt the loop ends and
  // the cut text is kept.
  for (size_t capacity = 256; capacity <= 4096; capacity *= 2) {
    // Frees the previous attempt, or the caller's old text, before each allocation, so only one
    // buffer is held at a time.
    std::free(*text);
    *text = static_cast<wchar_t*>(std::malloc(capacity * sizeof(wchar_t)));
    if (*text == nullptr) return false;
    if (NameToText(name, *text, capacity, reverse)) break;
  }
  return true;
}

int32_t NameMatchAttributes(const ASN1* name, const CertPinNameList* list) noexcept {
  if (name == nullptr || list == nullptr || list->count == 0) return kNameMatchNothingToCompare;
  const int64_t rdnCount = name->GetChildCount();
  if (rdnCount == 0) return kNameMatchNothingToCompare;

  // calloc leaves every state 0, which is none of the kNameMatch codes, so an entry never set
  // counts as unmatched in the final check.
  auto* states = static_cast<int32_t*>(std::calloc(list->count, sizeof(int32_t)));
  auto* value = static_cast<wchar_t*>(std::malloc(kMatchValueCapacity * sizeof(wchar_t)));
  wchar_t* oidText = nullptr;
  int32_t result = 0;
  bool extra = false;
  // After a failed allocation the result is already non-zero, so the RDN loop is skipped and the
  // frees below still run.
  if (states == nullptr || value == nullptr) result = kNameMatchNoMemory;

  for (int64_t r = 0; result == 0 && r < rdnCount; ++r) {
    const ASN1& rdn = (*name)[r];
    // Only the first attribute of a multi-valued RDN is looked at.
    if (rdn.GetChildCount() < 1 || rdn[0].GetChildCount() < 2) {
      result = kNameMatchMalformed;
      break;
    }
    const ASN1& attribute = rdn[0];
    const wchar_t* attributeName = AttributeShortName(attribute[0]);
    if (attributeName == nullptr) {
      // A type outside the table is compared by its dotted OID text, held in oidText and freed at
      // the end.
      if (attribute[0].GetOidWide(&oidText) == 0 || oidText == nullptr || oidText[0] == L'\0') {
        result = kNameMatchMalformed;
        break;
      }
      attributeName = oidText;
    }
    // Cleared for each RDN because NameValueToText appends.
    value[0] = L'\0';
    if (!NameValueToText(attribute[1], value, kMatchValueCapacity, false)) {
      result = kNameMatchMalformed;
      break;
    }
    bool listed = false;
    // Only the first entry with this attribute name is updated, so a later entry with the same
    // name is never set and forces kNameMatchDiffers; a later RDN with the same name overwrites
    // the state.
    for (uint32_t e = 0; e < list->count; ++e) {
      const CertPinNameEntry& entry = list->entries[e];
      if (entry.name == nullptr || std::wcscmp(entry.name, attributeName) != 0) continue;
      const bool same = entry.value != nullptr && std::wcscmp(entry.value, value) == 0;
      states[e] = same ? kNameMatchExactly : kNameMatchDiffers;
      listed = true;
      break;
    }
    // An RDN whose attribute no entry names turns an exact match into kNameMatchWithOthers.
    if (!listed) extra = true;
  }

  // For example, the entries CN=a and O=b against a Name CN=a, O=b, OU=c give states 7 and 7 with
  // `extra` set, so 6; were O=x, its state 4 would make the result 4.
  if (result == 0) {
    result = extra ? kNameMatchWithOthers : kNameMatchExactly;
    for (uint32_t e = 0; e < list->count; ++e) {
      if (states[e] != kNameMatchExactly) {
        result = kNameMatchDiffers;
        break;
      }
    }
  }
  std::free(oidText);
  std::free(value);
  std::free(states);
  return result;
}
