// Distinguished names: X.501 Names and attribute values as wide text, and attribute comparison for pins.
#pragma once

#include <cstddef>
#include <cstdint>

class ASN1;

// One expected attribute of a Name pin: the short name of the attribute
// ("CN", "O", ...) or, for a type without a short name, its dotted OID text,
// and the value text. Both are borrowed.
struct CertPinNameEntry {
  const wchar_t* name;
  const wchar_t* value;
};

// Name pins (pin kinds 2 and 3): `count` entries follow the count, naturally
// aligned. Callers allocate the record with room for their entries.
struct CertPinNameList {
  uint32_t count;
  CertPinNameEntry entries[];
};

// Results of NameMatchAttributes.
enum : int32_t {
  kNameMatchNothingToCompare = 1,  // null Name or list, no entries, or no RDNs
  kNameMatchMalformed = 2,         // a malformed RDN, type or value
  kNameMatchNoMemory = 3,
  kNameMatchDiffers = 4,           // a listed attribute is missing or has another value
  kNameMatchWithOthers = 6,        // all listed attributes match; the Name has more
  kNameMatchExactly = 7,           // all listed attributes match and nothing else is there
};

// Every text function below appends to the wide text in `buffer` (capacity in
// characters, the terminating zero included). An append that does not fit
// fails and leaves the text written before it; nothing is logged.

// Appends the text of one attribute value: a BMPString as UCS-2 (never
// quoted), a TeletexString through the locale's multibyte conversion, every
// other string type as UTF-8. An empty non-BMP value appends two double
// quotes. With `quote`, a value holding one of , + " \ < > ; or starting or
// ending with a space is put between double quotes (inner quotes are not
// escaped). False when the value cannot be converted or does not fit.
bool NameValueToText(const ASN1& value, wchar_t* buffer, size_t capacity, bool quote) noexcept;

// Appends one RDN: "NAME=value" for each attribute of at least two elements,
// joined by ", ". Types outside the attribute table print as "OID.Unknown".
bool RdnToText(wchar_t* buffer, size_t capacity, const ASN1& rdn, bool quote) noexcept;

// Writes the whole Name (RDNs joined by ", ", in encoding order or reversed)
// into `buffer`, replacing its text; values are quoted where needed. False for
// a null Name or buffer, a capacity of 0, or a text that does not fit.
bool NameToText(const ASN1* name, wchar_t* buffer, size_t capacity, bool reverse) noexcept;

// NameToText into a new malloc'ed buffer of 256, 512, ... 4096 characters,
// the first that holds the text. *text (freed first, whatever it held) then
// owns the new buffer; it is null after an allocation failure. True once a
// buffer was made, even when 4096 characters were not enough (the text is
// then cut); false for a null Name or pointer and on allocation failure.
bool NameToNewText(const ASN1* name, wchar_t** text, bool reverse) noexcept;

// Compares the first attribute of each RDN of `name` with the listed
// (attribute, value) pairs; the kNameMatch codes above. The list is borrowed.
int32_t NameMatchAttributes(const ASN1* name, const CertPinNameList* list) noexcept;
