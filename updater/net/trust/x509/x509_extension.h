// X.509 extensions: the generic extension and its collection, and the typed readers of the extensions trust decisions use.
#pragma once

#include <cstdint>

#include "common/crypto/asn1/asn1.h"
#include "common/crypto/bytes/byte_array.h"
#include "common/crypto/bytes/no_throw_array.h"
#include "common/crypto/bytes/refcount.h"
#include "common/crypto/bytes/string_buffer.h"
#include "updater/net/trust/x509/general_name.h"

// Extension OIDs as dotted text.
inline constexpr const char kOidSubjectKeyIdentifier[] = "2.5.29.14";
inline constexpr const char kOidKeyUsage[] = "2.5.29.15";
inline constexpr const char kOidSubjectAltName[] = "2.5.29.17";
inline constexpr const char kOidBasicConstraints[] = "2.5.29.19";
inline constexpr const char kOidCrlDistributionPoints[] = "2.5.29.31";
inline constexpr const char kOidAuthorityKeyIdentifier[] = "2.5.29.35";
inline constexpr const char kOidExtendedKeyUsage[] = "2.5.29.37";

// Key usage bits: the first octet of the named bits in the high byte.
enum : uint16_t {
  kKeyUsageDigitalSignature = 0x8000,
  kKeyUsageKeyCertSign = 0x0400,
  kKeyUsageCrlSign = 0x0200,
  kKeyUsageDecipherOnly = 0x0080,
};

// Indexes of ExtendedKeyUsageExtension::HasUsage: purpose 1.3.6.1.5.5.7.3.(n + 1).
enum : int32_t {
  kUsageServerAuth = 0,
  kUsageClientAuth = 1,
  kUsageCodeSigning = 2,
  kUsageEmailProtection = 3,
  kUsageIpsecEndSystem = 4,
  kUsageIpsecTunnel = 5,
  kUsageIpsecUser = 6,
  kUsageTimeStamping = 7,
  kUsageOcspSigning = 8,
};

// One extension: its OID text, the critical flag and the extnValue OCTET
// STRING, to which the DER element read from its contents is added as the
// only child. Typed readers are built from a generic extension and read that
// element again. Shared read-only through CountedPtr once made.
class X509Extension {
 public:
  X509Extension() noexcept = default;
  X509Extension(const X509Extension&) = delete;
  X509Extension& operator=(const X509Extension&) = delete;
  virtual ~X509Extension() = default;

  // A new extension read from an Extension SEQUENCE; empty when the element
  // is malformed (see Decode) or memory runs out.
  static CountedPtr<X509Extension> Create(const ASN1& element) noexcept;

  // Reads {extnID, critical BOOLEAN (00 or FF only), extnValue}: the value
  // must be a non-empty OCTET STRING whose contents are exactly one DER
  // element. Then runs DecodeValue.
  bool Decode(const ASN1& element) noexcept;

  // Reads the typed contents; the generic extension has none to read.
  virtual bool DecodeValue() noexcept { return true; }
  // Rebuilds the value element when it is not valid; nothing needs it here.
  virtual bool EncodeValue() const noexcept { return true; }

  // The OID text; null when the extension has none.
  const char* GetOid() const noexcept { return oid_.GetData(); }
  bool IsCritical() const noexcept { return critical_; }
  // The extnValue element (its only child is the parsed contents).
  const ASN1& GetValue() const noexcept;

 protected:
  // Copies OID, critical flag and value element of `source` when its value is
  // an OCTET STRING with its parsed contents as the one child; otherwise this
  // keeps an empty OID, so the typed OID checks fail.
  void InitFrom(const X509Extension& source) noexcept;
  // Parses the value's contents anew into `out` (all levels decoded).
  bool ParseContents(ASN1& out) const noexcept;

  ASN1 value_;
  StringBuffer oid_;
  bool critical_ = false;
};

// The extensions of one certificate, in certificate order; duplicates stay and
// lookups find the first.
class X509ExtensionCollection {
 public:
  X509ExtensionCollection() noexcept = default;
  X509ExtensionCollection(const X509ExtensionCollection&) = delete;
  X509ExtensionCollection& operator=(const X509ExtensionCollection&) = delete;

  // A new collection read from an Extensions SEQUENCE; empty when it is not a
  // SEQUENCE, an extension fails to decode, or memory runs out.
  static CountedPtr<X509ExtensionCollection> Create(const ASN1& element) noexcept;

  bool Decode(const ASN1& element) noexcept;

  // Index of the first extension with exactly this OID text; -1 when none or
  // for a null text.
  int64_t IndexOf(const char* oid) const noexcept;
  bool Contains(const char* oid) const noexcept { return IndexOf(oid) >= 0; }
  // The first extension with this OID; empty when absent.
  CountedPtr<X509Extension> Get(const char* oid) const noexcept;

  // Stores at `index`, growing the list (new slots empty). False for a
  // negative index or no memory.
  bool SetAt(int64_t index, const CountedPtr<X509Extension>& extension) noexcept;
  // Replaces the first extension with this OID, or appends. An empty pointer
  // changes nothing (true).
  bool Set(const char* oid, const CountedPtr<X509Extension>& extension) noexcept;

  int64_t GetCount() const noexcept { return elements_.Count(); }
  // The extension at `index` (below GetCount); may be empty.
  CountedPtr<X509Extension> GetAt(int64_t index) const noexcept { return elements_[index]; }

 private:
  CArrayNoThrow<CountedPtr<X509Extension>> elements_;
};

// State bits of the key identifier readers.
enum : uint32_t {
  kKeyIdPresent = 0x1,
  kKeyIdInvalid = 0x80000000u,
};

// Subject key identifier (2.5.29.14): an OCTET STRING.
class SubjectKeyIdentifierExtension final : public X509Extension {
 public:
  // Reads at once; Decoded() gives the result.
  explicit SubjectKeyIdentifierExtension(const X509Extension& source) noexcept;
  bool DecodeValue() noexcept override;
  bool Decoded() const noexcept { return decoded_; }
  // True with the identifier when it was read.
  bool GetKeyIdentifier(ByteArray& out) const noexcept;

 private:
  ByteArray keyIdentifier_;
  uint32_t state_ = 0;
  bool decoded_ = false;
};

// Authority key identifier (2.5.29.35): keyIdentifier [0] is read;
// authorityCertIssuer [1] and authorityCertSerialNumber [2] are passed over.
class AuthorityKeyIdentifierExtension final : public X509Extension {
 public:
  explicit AuthorityKeyIdentifierExtension(const X509Extension& source) noexcept;
  bool DecodeValue() noexcept override;
  bool Decoded() const noexcept { return decoded_; }
  bool GetKeyIdentifier(ByteArray& out) const noexcept;

 private:
  ByteArray keyIdentifier_;
  uint32_t state_ = 0;
  bool decoded_ = false;
};

// Basic constraints (2.5.29.19). Construct, then DecodeValue.
class BasicConstraintsExtension final : public X509Extension {
 public:
  explicit BasicConstraintsExtension(const X509Extension& source) noexcept;
  // cA is true only for the BOOLEAN FF; a path length must be the last
  // element.
  bool DecodeValue() noexcept override;
  bool IsCa() const noexcept { return ca_; }
  // -1 when absent.
  int32_t GetPathLength() const noexcept { return pathLength_; }

 private:
  bool ca_ = false;
  int32_t pathLength_ = -1;
};

// Key usage (2.5.29.15). Construct (Initialized() tells whether the OID text
// could be set), then DecodeValue.
class KeyUsageExtension final : public X509Extension {
 public:
  explicit KeyUsageExtension(const X509Extension& source) noexcept;
  // A BIT STRING of one to three octets; in the third octet only
  // decipherOnly may be set.
  bool DecodeValue() noexcept override;
  bool Initialized() const noexcept { return initialized_; }
  uint16_t GetUsage() const noexcept { return usage_; }

 private:
  uint16_t usage_ = 0;
  bool initialized_ = false;
};

// Extended key usage (2.5.29.37). Construct, then DecodeValue.
class ExtendedKeyUsageExtension final : public X509Extension {
 public:
  explicit ExtendedKeyUsageExtension(const X509Extension& source) noexcept;
  // Reads the KeyPurposeId list; purposes read before a bad entry stay.
  bool DecodeValue() noexcept override;
  // Index 0 to 8 (kUsage...): that purpose or anyExtendedKeyUsage is listed.
  // Any other index: anyExtendedKeyUsage is listed.
  bool HasUsage(int32_t index) const noexcept;

 private:
  CArrayNoThrow<ASN1> purposes_;
};

// CRL distribution points (2.5.29.31): the full names of each point.
class CRLDistributionPointsExtension final : public X509Extension {
 public:
  // Reads at once; Decoded() gives the result.
  explicit CRLDistributionPointsExtension(const X509Extension& source) noexcept;
  CRLDistributionPointsExtension(const CRLDistributionPointsExtension&) = delete;
  CRLDistributionPointsExtension& operator=(const CRLDistributionPointsExtension&) = delete;
  ~CRLDistributionPointsExtension() override;
  bool DecodeValue() noexcept override;
  bool Decoded() const noexcept { return decoded_; }
  // The points in order; a slot whose point failed to decode is null.
  const CArrayNoThrow<DistributionPoint*>& GetPoints() const noexcept { return points_; }

 private:
  CArrayNoThrow<DistributionPoint*> points_;
  bool decoded_ = false;
};
