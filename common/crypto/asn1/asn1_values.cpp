// Typed ASN.1 values: small integers and object identifiers.
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "common/crypto/asn1/asn1.h"
#include "common/crypto/bytes/byte_cursor.h"
#include "common/crypto/bytes/string_buffer.h"
#include "common/platform/text/strings.h"

namespace {

// GetContents re-encodes an element whose contents are empty and which is marked modified, so the
// cursor may read freshly written bytes; it views those bytes in place, without copying them.
ByteCursor ContentsOf(const ASN1& element) {
  const ByteArray& v = element.GetContents();
  return ByteCursor(v.GetData(), static_cast<size_t>(v.GetLength()));
}

// The first two arcs, both packed into the first contents octet.
void FirstArcs(uint8_t first, unsigned* a, unsigned* b) {
  // The first octet holds 40 * a + b. Below 120 a division gives the pair: 0x2A (42) gives 1.2,
  // and 85 gives 2.5. From 120 on, the first arc stays 2 and the rest becomes the second arc: 136
  // gives 2.56.
  if (first < 120) {
    *a = first / 40u;
    *b = first % 40u;
  } else {
    *a = 2;
    *b = first - 80u;
  }
}

// Value of one digit character in bases up to 36; 99 for anything else.
int DigitValue(char ch) {
  // 99 is above every accepted base, so the scanner's `DigitValue(*p) < base` test stops at any
  // other character, including the terminating NUL.
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'Z') return ch - 'A' + 10;
  return 99;
}

// Shared body of the two scanners: scans into a magnitude bounded by
// `limitPositive` / `limitNegative` (as magnitudes).
int ScanSigned(const char* text, const char** end, int base, uint64_t limitPositive,
               uint64_t limitNegative, bool* negative, uint64_t* magnitude) {
  *negative = false;
  *magnitude = 0;
  // *end is set before any check, so every failure, and text without digits, reports that nothing
  // was consumed.
  if (end != nullptr) *end = text;
  // Base 0 picks the base from the text; base 1, negative bases and bases above 36 read nothing
  // and return 0.
  if (text == nullptr || base < 0 || base == 1 || base > 36) return 0;
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '+' || *p == '-') {
    *negative = *p == '-';
    ++p;
  }
  // The 0x prefix counts only when a hex digit follows it. With base 0, "0x" alone is read as
  // octal "0", and *end stops at the 'x'.
  const bool hexPrefix = p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && DigitValue(p[2]) < 16;
  if (base == 0) {
    base = hexPrefix ? 16 : (p[0] == '0' ? 8 : 10);
  }
  if (base == 16 && hexPrefix) p += 2;
  // The negative limit is one larger, so the most negative value of the type can be reached.
  const uint64_t limit = *negative ? limitNegative : limitPositive;
  bool any = false, overflow = false;
  uint64_t value = 0;
  for (; DigitValue(*p) < base; ++p) {
    any = true;
    const uint64_t d = static_cast<uint64_t>(DigitValue(*p));
    if (!overflow) {
      // This tests value * base + d > limit without overflowing. With the int32 limit 2147483647
      // in base 10, value 214748364 plus digit 8 overflows, since (2147483647 - 8) / 10 =
      // 214748363, while digit 7 gives exactly 2147483647. After an overflow the remaining digits
      // are still consumed, so *end lands behind them.
      if (value > (limit - d) / static_cast<uint64_t>(base)) {
        overflow = true;
        value = limit;
      } else {
        value = value * static_cast<uint64_t>(base) + d;
      }
    }
  }
  // Without digits the sign is dropped, the magnitude stays 0 and *end keeps pointing at the text.
  if (!any) {
    *negative = false;
    return 0;
  }
  if (end != nullptr) *end = p;
  *magnitude = value;
  // On overflow the magnitude is clamped to the limit of the sign that was read.
  return overflow ? 34 : 0;
}

// One arc as a 64-bit number (base 10). Text without leading digits reads as
// 0; characters after the digits are ignored. False on overflow.
bool OidArcToInt64(const char* text, int64_t* value) {
  // With a null end, characters after the digits are ignored, so "12abc" gives 12 and "abc" gives
  // 0.
  return OidScanInt64(text, nullptr, 10, value) == 0;
}

// One of the first two arcs: 0-255.
bool OidArcToByte(const char* text, uint8_t* value) {
  int32_t v = 0;
  if (OidScanInt32(text, nullptr, 10, &v) != 0 || v < 0 || v > 255) return false;
  *value = static_cast<uint8_t>(v);
  return true;
}

}  // namespace

int OidScanInt64(const char* text, const char** end, int base, int64_t* value) {
  bool negative = false;
  uint64_t m = 0;
  // The unsigned 0 - m wraps to the two's-complement pattern, so m = 2^63 with a minus sign
  // becomes INT64_MIN.
  const int r = ScanSigned(text, end, base, static_cast<uint64_t>(INT64_MAX),
                           static_cast<uint64_t>(INT64_MAX) + 1, &negative, &m);
  if (value != nullptr) {
    *value = negative ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m);
  }
  return r;
}

int OidScanInt32(const char* text, const char** end, int base, int32_t* value) {
  bool negative = false;
  uint64_t m = 0;
  const int r = ScanSigned(text, end, base, static_cast<uint64_t>(INT32_MAX),
                           static_cast<uint64_t>(INT32_MAX) + 1, &negative, &m);
  if (value != nullptr) {
    *value = negative ? static_cast<int32_t>(static_cast<int64_t>(0) - static_cast<int64_t>(m))
                      : static_cast<int32_t>(m);
  }
  return r;
}

int ASN1::GetInteger(int32_t* out) const noexcept {
  // Contents octets are shifted in from the right, so only the last four count: 01 00 00 00 05
  // gives 5. No sign is extended, and empty contents give 0 with a result of 1.
  if (tag_ != 2 || out == nullptr) return 0;
  ByteCursor c = ContentsOf(*this);
  uint32_t v = 0;
  uint8_t b = 0;
  while (c.ReadU8(&b)) v = (v << 8) | b;
  *out = static_cast<int32_t>(v);
  return 1;
}

// The first mode measures the text and the second writes it. `room` counts the bytes still free,
// including the one needed for the NUL. For contents 2A 86 48 the text is "1.2", then 0x86 starts
// an arc of 6 that continues, and 0x48 ends it with 6 * 128 + 72 = 840, giving "1.2.840".
int ASN1::FormatOid(char* buffer, size_t* size) const noexcept {
  if (size == nullptr) return 0;
  ByteCursor c = ContentsOf(*this);
  uint8_t first = 0;
  if (!c.ReadU8(&first)) return 0;
  unsigned a = 0, b = 0;
  FirstArcs(first, &a, &b);
  char work[100];
  if (StrFormat(work, sizeof work, "%u.%u", a, b) >= sizeof work - 1) return 0;
  size_t length = std::strlen(work);
  size_t room = 0;
  if (buffer != nullptr) {
    // The text and its NUL need length + 1 bytes.
    if (length >= *size) return 0;
    StrCopy(buffer, *size, work);
    room = *size - length;
  }
  uint32_t arc = 0;
  bool inside = false;
  uint8_t octet = 0;
  while (c.ReadU8(&octet)) {
    if (arc > 0x1FFFFFF) return 0;            // seven more bits would pass 32
    if (!inside && octet == 0x80) return 0;  // non-minimal arc
    arc = (arc << 7) | (octet & 0x7Fu);
    inside = true;
    if ((octet & 0x80) != 0) continue;
    const size_t n = static_cast<size_t>(StrFormat(work, sizeof work, ".%u", arc));
    if (buffer != nullptr) {
      if (n >= room) return 0;
      StrAppend(buffer, *size, work);
      room -= n;
    } else {
      length += n;
    }
    arc = 0;
    inside = false;
  }
  // Contents whose last octet still has the continuation bit set leave an unfinished arc.
  if (inside) return 0;
  // In writing mode *size is left as the caller gave it.
  if (buffer == nullptr) *size = length;
  return 1;
}

int ASN1::FormatOidWide(wchar_t* buffer, size_t* size) const noexcept {
  if (size == nullptr) return 0;
  ByteCursor c = ContentsOf(*this);
  uint8_t first = 0;
  if (!c.ReadU8(&first)) return 0;
  unsigned a = 0, b = 0;
  FirstArcs(first, &a, &b);
  wchar_t work[100];
  WStrFormat(work, 100, L"%u.%u", a, b);
  size_t length = std::wcslen(work);
  size_t room = 0;
  if (buffer != nullptr) {
    if (length >= *size) return 0;
    WStrCopy(buffer, *size, work);
    room = *size - length;
  }
  uint32_t arc = 0;
  uint8_t octet = 0;
  while (c.ReadU8(&octet)) {
    arc = (arc << 7) | (octet & 0x7Fu);
    if ((octet & 0x80) != 0) continue;
    WStrFormat(work, 100, L".%u", arc);
    const size_t n = std::wcslen(work);
    if (buffer != nullptr) {
      if (n >= room) return 0;
      WStrAppend(buffer, *size, work);
      room -= n;
    } else {
      length += n;
    }
    arc = 0;
  }
  if (buffer == nullptr) *size = length;
  return 1;
}

// The text is measured first and written second. Writing uses the reserved capacity, which is at
// least length + 1.
int ASN1::GetOid(StringBuffer& out) const noexcept {
  size_t length = 0;
  if (FormatOid(nullptr, &length) == 0) return 0;
  if (out.Reserve(length + 1) == 0) return 0;
  size_t size = out.GetCapacity();
  return FormatOid(out.GetData(), &size);
}

int ASN1::GetOidWide(wchar_t** text) const noexcept {
  if (text == nullptr) return 0;
  size_t length = 0;
  // The measuring pass and the writing pass read the same contents, so length + 1 wide characters
  // hold the text and its NUL.
  if (FormatOidWide(nullptr, &length) == 0) return 0;
  auto* fresh = static_cast<wchar_t*>(std::malloc((length + 1) * sizeof(wchar_t)));
  if (fresh == nullptr) return 0;
  size_t size = length + 1;
  if (FormatOidWide(fresh, &size) == 0) {
    std::free(fresh);
    return 0;
  }
  std::free(*text);
  *text = fresh;
  return 1;
}

int EncodeOidText(const char* text, ByteArray& out) {
  if (text == nullptr) return 0;
  const size_t textLength = std::strlen(text);
  // Texts of one or two characters cannot hold two arcs and a dot.
  if (textLength <= 2) return 0;
  char* work = static_cast<char*>(std::malloc(textLength + 1));
  if (work == nullptr) return 0;
  std::memcpy(work, text, textLength + 1);

  // The contents octets, gathered behind the identifier and length octet.
  auto* bytes = new (std::nothrow) ByteStore();
  // Two header octets come first: identifier and length. The contents follow from index 2.
  int ok = bytes != nullptr && bytes->SetSize(static_cast<int64_t>(textLength) + 2) != 0;
  int64_t used = 2;
  int pieces = 0;
  uint8_t firstArc = 0;
  char* cursor = nullptr;
  for (char* piece = StrTokenize(work, ".", &cursor); ok && piece != nullptr;
       piece = StrTokenize(nullptr, ".", &cursor)) {
    ++pieces;
    if (pieces == 1) {
      ok = OidArcToByte(piece, &firstArc);
      continue;
    }
    if (pieces == 2) {
      uint8_t second = 0;
      ok = OidArcToByte(piece, &second);
      (*bytes)[used++] = static_cast<uint8_t>(firstArc * 40 + second);
      continue;
    }
    int64_t arc = 0;
    // A negative arc would be written as garbage octets: refused.
    if (!OidArcToInt64(piece, &arc) || arc < 0 || arc > 0x7FFFFFFF) {
      ok = 0;
      break;
    }
    // The arc is written in base 128, most significant group first, with the high bit set on every
    // octet but the last. 113549 = 6 * 16384 + 119 * 128 + 13 gives 86 F7 0D. Five octets hold the
    // 31 bits allowed.
    uint8_t digits[5];
    int n = 0;
    do {
      digits[n++] = static_cast<uint8_t>(arc & 0x7F);
      arc >>= 7;
    } while (arc != 0);
    uint8_t encoded[5];
    for (int i = 0; i < n; ++i) {
      encoded[i] = static_cast<uint8_t>(digits[n - 1 - i] | (i + 1 < n ? 0x80 : 0));
    }
    ByteStore arcBytes;
    if (arcBytes.SetSize(n) == 0) {
      ok = 0;
      break;
    }
    std::memcpy(arcBytes.Data(), encoded, static_cast<size_t>(n));
    // The array grows when a short text holds long arcs.
    if (used >= bytes->Count()) ok = bytes->SetSize(used + 1);
    ok = ok && arcBytes.CopyTo(0, *bytes, used, n);
    used += n;
  }
  std::free(work);
  // `used` includes both header octets, so one short-form length octet always suffices.
  if (!ok || pieces < 2 || used > 127) {
    delete bytes;
    return 0;
  }
  (*bytes)[0] = 0x06;
  (*bytes)[1] = static_cast<uint8_t>(used - 2);
  // Trimming the store makes the attached view span exactly the element.
  if (bytes->SetSize(used) == 0) {
    delete bytes;
    return 0;
  }
  ByteArray result;
  if (result.Attach(bytes) == 0) return 0;  // Attach frees the array on failure
  // `out` is replaced only after every step has succeeded.
  out = result;
  return 1;
}
