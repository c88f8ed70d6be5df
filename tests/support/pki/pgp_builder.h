// Test-only OpenPGP writer: keys made with libcrypto, packets, signatures, key-certificate packets, whole messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/crypto/pgp/pgp_packets.h"

namespace pgptest {

using Bytes = std::vector<uint8_t>;

// Creation time written into keys and signatures unless a test asks for another.
inline constexpr uint32_t kDefaultCreated = 1700000000;

// How a packet header states its length.
enum class LengthForm {
  kAuto,           // new format, shortest length form
  kNewOneOctet,    // new format, one octet (body below 192)
  kNewTwoOctet,    // new format, two octets (body 192..8383)
  kNewFiveOctet,   // new format, 255 and four octets
  kNewPartial,     // new format, a partial length octet (224 + power of two) for the whole body
  kOldOneOctet,    // old format, length type 0
  kOldTwoOctet,    // old format, length type 1
  kOldFourOctet,   // old format, length type 2
  kOldIndeterminate,  // old format, length type 3 (no length)
};

// A packet: header in the chosen form, then the body.
Bytes Packet(uint8_t tag, const Bytes& body, LengthForm form = LengthForm::kAuto);

// An MPI of a big-endian number (leading zero bytes dropped, exact bit count).
Bytes Mpi(const Bytes& number);

// A signature subpacket: length, type, data.
Bytes Subpacket(uint8_t type, const Bytes& data);

// Digest of `data` for an OpenPGP hash number (1 MD5, 2 SHA-1, 8 SHA-256,
// 9 SHA-384, 10 SHA-512, 11 SHA-224); aborts for any other number.
Bytes Digest(uint8_t pgpHash, const Bytes& data);

// A key pair made with libcrypto, kept in the test build folder so that the
// slow key (and DSA parameter) generation runs once per build, not once per
// test process.
class TestKey {
 public:
  // An RSA key of `bits`; `name` tells cached keys apart.
  static TestKey Rsa(const std::string& name, int bits, uint32_t created = kDefaultCreated);
  // The same, cached in `folder` instead of the test's build folder; *made
  // (when given) tells whether the key was made now rather than read back.
  static TestKey RsaIn(const std::string& folder, const std::string& name, int bits,
                       uint32_t created = kDefaultCreated, bool* made = nullptr);
  // A DSA key with a p of pBits and a q of qBits.
  static TestKey Dsa(const std::string& name, int pBits, int qBits, uint32_t created = kDefaultCreated);

  TestKey(TestKey&& other) noexcept;
  TestKey& operator=(TestKey&& other) noexcept;
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;
  ~TestKey();

  uint8_t Algorithm() const { return algorithm_; }  // 1 RSA, 17 DSA
  uint32_t Created() const { return created_; }
  // The version 4 public-key packet body and the packet.
  const Bytes& PublicBody() const { return publicBody_; }
  Bytes PublicPacket() const { return Packet(kPgpTagPublicKey, publicBody_); }
  const Bytes& Fingerprint() const { return fingerprint_; }
  // The last 8 bytes of the fingerprint.
  Bytes KeyId() const { return Bytes(fingerprint_.end() - 8, fingerprint_.end()); }
  // The public numbers, big-endian: n, e for RSA; p, q, g, y for DSA.
  const std::vector<Bytes>& Numbers() const { return numbers_; }

  // Signs a finished digest: RSA PKCS #1 v1.5 with the DigestInfo of the
  // hash; DSA (the digest cut to q's size). Returns the signature's MPI
  // values: s for RSA, r and s for DSA.
  std::vector<Bytes> SignDigest(uint8_t pgpHash, const Bytes& digest) const;

  // Fills a PgpPublicKey that borrows this object's bytes (which must
  // outlive it).
  void FillPublicKey(PgpPublicKey* key) const;

 private:
  TestKey() = default;
  void Describe(uint32_t created);

  void* pkey_ = nullptr;  // EVP_PKEY
  uint8_t algorithm_ = 0;
  uint32_t created_ = 0;
  std::vector<Bytes> numbers_;
  Bytes publicBody_;
  Bytes fingerprint_;
  Bytes keyId_;
};

// Where the issuer subpacket goes.
enum class IssuerPlace { kUnhashed, kHashed, kNone, kCriticalHashed };

// What a signature packet looks like; every field has the ordinary value by
// default, and each broken variant is one field away.
struct SignatureSpec {
  uint8_t version = 4;        // 3 or 4 are signed; others are only written
  uint8_t sigType = 0x00;
  uint8_t hashAlgorithm = 8;  // SHA-256
  std::optional<uint8_t> pkAlgorithm;  // written instead of the key's algorithm
  uint32_t created = kDefaultCreated;
  IssuerPlace issuer = IssuerPlace::kUnhashed;
  std::optional<Bytes> issuerKeyId;    // written instead of the key's ID
  Bytes extraHashed;                   // subpackets added to the hashed area
  Bytes extraUnhashed;                 // subpackets added to the unhashed area
  bool creationSubpacket = true;       // a version 4 signature's creation-time subpacket
  bool flipQuickCheck = false;
  std::optional<Bytes> rawMpis;        // encoded MPIs written instead of the real signature
};

// A signature packet body by `key` over `signedData` (the bytes that come
// before the trailer: the literal content, or the certification data).
Bytes SignatureBody(const TestKey& key, const Bytes& signedData, const SignatureSpec& spec = {});

// A one-pass signature packet body naming `keyId`.
Bytes OnePassBody(const Bytes& keyId, uint8_t hashAlgorithm = 8, uint8_t pkAlgorithm = 1,
                  uint8_t sigType = 0x00, uint8_t nested = 1);

// A literal data packet body: format, name, date, content.
Bytes LiteralBody(const Bytes& content, const std::string& name = "update.ver", uint8_t format = 'b',
                  uint32_t date = kDefaultCreated);

// The bytes a certification covers: 0x99, 2-byte length, key body, 0xB4,
// 4-byte length, user ID.
Bytes CertificationData(const Bytes& keyBody, const std::string& userId);

// The ordinary certification: a positive certification (0x13), SHA-256.
SignatureSpec CertificationSpec();

// A certification signature packet (whole packet) of `key` and `userId` by `certifier`.
Bytes Certification(const TestKey& certifier, const TestKey& key, const std::string& userId,
                     const SignatureSpec& spec = CertificationSpec());

// A key-certificate packet body: format byte, then the nested packets.
Bytes KeyCertificateBody(const std::vector<Bytes>& nestedPackets, uint8_t format = 1);
// The ordinary key-certificate packet (whole packet): `key`, `userId` and a
// positive certification (0x13) by `certifier`.
Bytes KeyCertificate(const TestKey& certifier, const TestKey& key, const std::string& userId);

// A message in parts, so that a test can replace or drop one of them. Join
// puts them in stream order: the key-certificate packet comes first, since
// a one-pass packet can only name a key that is certified by then.
struct Message {
  Bytes keyCertificate;
  Bytes onePass;
  Bytes literal;
  Bytes signature;
  Bytes Join() const;
};

// Key-certificate packet certifying `signer` for `userId` by `certifier`,
// one-pass packet naming `signer`, literal packet of `content`, signature by
// `signer`.
Message CertifiedMessage(const TestKey& certifier, const TestKey& signer, const std::string& userId,
                         const Bytes& content, const SignatureSpec& spec = {});

// One-pass packet, literal packet and signature by `signer` alone.
Message SignedMessage(const TestKey& signer, const Bytes& content, const SignatureSpec& spec = {});

Bytes ToBytes(const std::string& text);

}  // namespace pgptest
