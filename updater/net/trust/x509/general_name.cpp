// General names, general-name lists and host-name patterns.
#include "updater/net/trust/x509/general_name.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/crypto/asn1/asn1.h"
#include "common/platform/text/strings.h"

namespace {

// Context-specific tags of the GeneralName choices read here; a distributionPoint and a fullName
// are both [0] constructed, so the two share one value and are told apart only by how deep they
// are nested.
enum : uint8_t {
  kTagRfc822Name = 0x81,
  kTagDnsName = 0x82,
  kTagUri = 0x86,
  kTagIpAddress = 0x87,
  kTagDistributionPoint = 0xA0,
  kTagFullName = 0xA0,
};

// Folds only A to Z, so bytes outside ASCII compare exactly whatever the locale.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

GeneralName::~GeneralName() { std::free(text_); }

// The old text is freed only after the new copy exists, so on no memory the name keeps its
// previous text.
bool GeneralName::SetText(const char* text, int64_t length) noexcept {
  char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (copy == nullptr) return false;
  StrCopyCount(copy, static_cast<size_t>(length) + 1, text, static_cast<size_t>(length));
  std::free(text_);
  text_ = copy;
  return true;
}

bool GeneralName::SetIpAddress(const unsigned char* octets, int64_t length) noexcept {
  char printed[40];
  if (length == 4) {
    std::snprintf(printed, sizeof(printed), "%u.%u.%u.%u", octets[0], octets[1], octets[2],
                  octets[3]);
  } else if (length == 16) {
    unsigned groups[8];
    // Each group joins two octets high byte first, so 0x20 0x01 prints as "2001".
    for (int i = 0; i < 8; ++i) groups[i] = (octets[2 * i] << 8) | octets[2 * i + 1];
    std::snprintf(printed, sizeof(printed), "%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x", groups[0],
                  groups[1], groups[2], groups[3], groups[4], groups[5], groups[6], groups[7]);
  } else {
    return false;
  }
  return SetText(printed, static_cast<int64_t>(std::strlen(printed)));
}

bool GeneralName::Decode(const ASN1& element) noexcept {
  switch (element.GetTag()) {
    case kTagRfc822Name: type_ = kGeneralNameRfc822; break;
    case kTagDnsName: type_ = kGeneralNameDns; break;
    case kTagUri: type_ = kGeneralNameUri; break;
    case kTagIpAddress: type_ = kGeneralNameIpAddress; break;
    default: return false;
  }
  const ByteArray& contents = element.GetValue();
  if (contents.IsEmpty()) return false;
  const auto* bytes = reinterpret_cast<const char*>(contents.GetData());
  if (type_ == kGeneralNameIpAddress) {
    return SetIpAddress(contents.GetData(), contents.GetLength());
  }
  // A zero octet would cut the text short ("a.example\0.b.test" would read
  // as "a.example"): such a name is kept for display but matches nothing.
  holdsZero_ = std::memchr(bytes, 0, static_cast<size_t>(contents.GetLength())) != nullptr;
  return SetText(bytes, contents.GetLength());
}

bool GeneralName::Matches(const char* host) const noexcept {
  if (host == nullptr || text_ == nullptr || holdsZero_) return false;
  if (type_ == kGeneralNameDns) return MatchHostName(host, text_);
  return std::strcmp(host, text_) == 0;
}

DistributionPoint::~DistributionPoint() {
  for (GeneralName* name : names_) delete name;
}

bool DistributionPoint::ReadGeneralNames(const ASN1& element) noexcept {
  if (element.GetValueLength() == 0) return false;
  const int64_t count = element.GetChildCount();
  for (int64_t i = 0; i < count; ++i) {
    auto* name = new (std::nothrow) GeneralName();
    if (name == nullptr) return false;
    // A name that fails to decode or to be added is freed here; names added before it stay in the
    // list and the destructor frees them.
    if (!name->Decode(element[i]) || names_.Add(name) == 0) {
      delete name;
      return false;
    }
  }
  return true;
}

bool DistributionPoint::Decode(const ASN1& element) noexcept {
  bool result = false;
  const int64_t count = element.GetChildCount();
  for (int64_t i = 0; i < count; ++i) {
    const ASN1& point = element[i];
    if (point.GetTag() != kTagDistributionPoint) continue;
    const int64_t inner = point.GetChildCount();
    for (int64_t j = 0; j < inner; ++j) {
      if (point[j].GetTag() == kTagFullName) result = ReadGeneralNames(point[j]);
    }
  }
  return result;
}

bool IsValidHostPattern(const char* pattern) noexcept {
  if (pattern == nullptr || pattern[0] == '\0' || pattern[0] == '.') return false;
  // Scanning starts after the first character, or after "*." for a star pattern, and that dot is
  // not counted: "*.com" has no counted dot and is rejected, while "*.b.c" passes.
  const char* scan = pattern + 1;
  bool previousDot = false;
  if (pattern[0] == '*') {
    if (pattern[1] != '.') return false;
    scan = pattern + 2;
    previousDot = true;
  }
  int dots = 0;
  // For a one-character pattern such as "a" the loop never runs and last is 'a', so it fails only
  // for having no dot.
  char last = scan[-1];
  for (; *scan != '\0'; ++scan) {
    if (*scan == '*') return false;
    if (*scan == '.') {
      if (previousDot) return false;
      ++dots;
      previousDot = true;
    } else {
      previousDot = false;
    }
    last = *scan;
  }
  return dots > 0 && last != '.';
}

bool MatchHostName(const char* host, const char* pattern) noexcept {
  if (host == nullptr || pattern == nullptr || !IsValidHostPattern(pattern)) return false;
  const char* h = host;
  const char* p = pattern;
  // When the host is empty or starts with '.' or '*', the wildcard step is skipped and the star is
  // compared as an ordinary character.
  if (p[0] == '*' && h[0] != '.' && h[0] != '*' && h[0] != '\0') {
    // The star takes the whole first label of the host, at least one character.
    ++p;
    ++h;
    while (*h != '\0' && *h != '.') ++h;
    // A one-label host cannot match, because p still points at the pattern's dot. For "x.b.c"
    // against "*.b.c", h and p both reach ".b.c" and the rest is compared.
    if (*h == '\0') return *p == '\0';
  }
  while (*h != '\0' && *p != '\0') {
    if (AsciiLower(*h) != AsciiLower(*p)) return false;
    ++h;
    ++p;
  }
  // Both strings must end together, so a host that is a prefix of the pattern, or the reverse,
  // fails.
  return *h == '\0' && *p == '\0';
}
