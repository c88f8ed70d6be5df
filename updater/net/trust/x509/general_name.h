// General names (e-mail, DNS, URI and IP address forms), lists of them, and host-name pattern matching.
#pragma once

#include <cstdint>

#include "common/crypto/bytes/no_throw_array.h"

class ASN1;

// Name forms that are read; every other form fails its decode.
enum : int32_t {
  kGeneralNameNone = -1,
  kGeneralNameRfc822 = 1,
  kGeneralNameDns = 2,
  kGeneralNameUri = 6,
  kGeneralNameIpAddress = 7,
};

// One GeneralName as text.
class GeneralName {
 public:
  GeneralName() noexcept = default;
  GeneralName(const GeneralName&) = delete;
  GeneralName& operator=(const GeneralName&) = delete;
  ~GeneralName();

  // Reads an rfc822Name [1], dNSName [2], uniformResourceIdentifier [6] or
  // iPAddress [7]. The type is set for these four tags even when the decode
  // then fails. False for empty contents, an address of a length other than
  // 4 or 16, any other form, or no memory. A zero octet ends the text, and
  // the name then matches no host.
  bool Decode(const ASN1& element) noexcept;

  // For a dNSName MatchHostName(host, text); for the other forms the texts
  // must be equal byte for byte (an address matches only the same text form).
  // False for a name that holds a zero octet.
  bool Matches(const char* host) const noexcept;

  int32_t GetType() const noexcept { return type_; }
  // The text; null before a successful decode.
  const char* GetText() const noexcept { return text_; }

 private:
  // 4 octets as dotted decimal, 16 octets as eight four-digit lower-case
  // hexadecimal groups (no zero compression).
  bool SetIpAddress(const unsigned char* octets, int64_t length) noexcept;
  bool SetText(const char* text, int64_t length) noexcept;

  int32_t type_ = kGeneralNameNone;
  char* text_ = nullptr;
  bool holdsZero_ = false;
};

// A list of general names: a CRL distribution point's full name, or the
// subject alternative names of a certificate. Owns its names.
class DistributionPoint {
 public:
  DistributionPoint() noexcept = default;
  DistributionPoint(const DistributionPoint&) = delete;
  DistributionPoint& operator=(const DistributionPoint&) = delete;
  ~DistributionPoint();

  // Reads every fullName [0] inside every distributionPoint [0] of a
  // DistributionPoint element; the answer is that of the last list read,
  // false when there is none.
  bool Decode(const ASN1& element) noexcept;

  // Appends the names of a GeneralNames element in order. False for empty
  // contents or at the first name that does not decode (names read before it
  // stay).
  bool ReadGeneralNames(const ASN1& element) noexcept;

  const CArrayNoThrow<GeneralName*>& GetNames() const noexcept { return names_; }

 private:
  CArrayNoThrow<GeneralName*> names_;
};

// True when `pattern` can match host names: not empty, no empty label, a dot
// after the first label, and a star only as the whole first label ("*.b.c").
bool IsValidHostPattern(const char* pattern) noexcept;

// Matches a host name against a certificate name or pattern. Host names are
// compared ignoring ASCII case; a leading star label takes one or more
// characters of the host's first label. False for null arguments and invalid
// patterns.
bool MatchHostName(const char* host, const char* pattern) noexcept;
