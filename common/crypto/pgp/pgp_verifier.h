// OpenPGP message check: signer selection over one-pass, key-certificate, literal and signature packets.
#pragma once

#include <cstdint>

#include "common/crypto/bytes/input_stream.h"
#include "common/crypto/pgp/pgp_packets.h"

// Outcome of the last key-certificate packet (tag 15).
struct PgpKeyStatus {
  // 9 not certified, 0 certified, 18 revoked, 19 created too early, 20 user
  // ID missing or not the required one.
  int32_t status = kPgpNoVerdict;
  int64_t created = 0;  // the packet's key's creation time (with 0, 18, 19, 20)
  uint64_t keyId = 0;   // its 8-byte key ID, big-endian (with 0, 18, 19, 20)
};

// What the caller trusts and refuses; every pointer may be null.
struct PgpTrustParameters {
  int32_t locateOnly = 0;
  const PgpKeyList* certifierKeys = nullptr;
  const PgpKeyList* signerKeys = nullptr;
  const PgpKeyIdList* revokedKeyIds = nullptr;
  const PgpUserId* requiredUserId = nullptr;
  const int64_t* minKeyCreated = nullptr;
};

// Where the signer came from, as handed back to the caller.
enum : int64_t {
  kPgpSignerNone = -1,
  kPgpSignerEmbedded = -2,  // the certified key of a key-certificate packet
};

// The state of one check. A key read from a key-certificate packet is held
// apart until a trusted certifier has certified it; only then does it become
// the certified key that may sign the content, and no later packet can swap
// an uncertified key in its place.
class PgpVerifier {
 public:
  PgpVerifier() = default;
  PgpVerifier(const PgpVerifier&) = delete;
  PgpVerifier& operator=(const PgpVerifier&) = delete;
  ~PgpVerifier();

  // Runs the packet loop over `stream` (positioned at the first packet). The
  // selected signer's position (-2 for the certified key) goes to
  // *signerIndex and its creation time to *signerCreated where given. Returns
  // the check's code (see PgpVerifySignature).
  [[nodiscard]] int32_t ReadPackets(IBinaryInputStream* stream, const PgpTrustParameters& trust,
                                    int64_t* signerIndex, int64_t* signerCreated);

  // The located literal content: offset from the first packet and length.
  // Returns 0; 11 for a null pointer; 15 when no literal content was located.
  [[nodiscard]] int32_t GetContentRange(uint64_t* offset, uint64_t* length) const;

  // Reads the body of a key-certificate packet from `stream` (a stream over
  // exactly that body) and fills *status. Returns 0 or the code of the step
  // that stopped it; the packet loop looks only at *status.
  int32_t ReadKeyCertificate(IBinaryInputStream* stream, const PgpPacketHeader* header,
                             const PgpTrustParameters& trust, PgpKeyStatus* status);

  // Checks the certification `sig` of the pending key and `userId` by one of
  // `certifierKeys`. Sets status 9 at once and 0 on success. Returns 0 or the
  // code that stopped it.
  int32_t VerifyCertification(const PgpKeyList* certifierKeys, const uint8_t* userId,
                              uint32_t userIdLength, const PgpSignature* sig, PgpKeyStatus* status);

  // The key certified by the last key-certificate packet that certified one;
  // null when none did.
  const PgpEmbeddedKey* CertifiedKey() const { return certified_ ? &embeddedKey_ : nullptr; }

 private:
  int32_t ReadKeyCertificateBody(IBinaryInputStream* stream, const PgpPacketHeader* header,
                                 const PgpTrustParameters& trust, PgpKeyStatus* status);
  void ApplyCertificationRules(const PgpTrustParameters& trust, const uint8_t* userId,
                               uint32_t userIdLength, const PgpSignature* sig, PgpKeyStatus* status);
  int32_t ReadOnePass(PgpBodyStream* body, const PgpPacketHeader& header, uint64_t offset,
                      const PgpTrustParameters& trust, const PgpKeyStatus& keyStatus);
  int32_t ReadLiteral(PgpBodyStream* body, const PgpPacketHeader& header, uint64_t offset,
                      const PgpTrustParameters& trust, CountedPtr<IHashAlgorithm>* hash);

  // The selected one-pass packet: header, 13-byte body, offset (-1: none).
  PgpPacketHeader onePassHeader_;
  uint8_t onePass_[13] = {};
  int64_t onePassOffset_ = -1;

  // The last literal packet.
  PgpPacketHeader literalHeader_;
  int64_t literalOffset_ = -1;
  bool literalSeen_ = false;
  uint8_t literalFormat_ = 0;
  uint8_t literalNameLength_ = 0;
  uint8_t literalDate_[4] = {};
  char literalName_[256] = {};

  int64_t selection_ = kPgpSignerNone;
  uint8_t* buffer_ = nullptr;  // 256 KiB for the literal content

  PgpEmbeddedKey pendingKey_;   // read from the current key-certificate packet
  PgpEmbeddedKey embeddedKey_;  // certified; valid while certified_
  bool certified_ = false;
};

// Checks an OpenPGP message read from `stream`.
//
// Takes: the stream at the first packet; locateOnly 1 to only locate the
// content; the keys that may certify a key-certificate packet's key and the
// keys that may sign directly (at least one list; each given list non-empty
// with complete keys); key IDs to refuse; the user ID a certified key must
// carry; the earliest creation time of a certified key (0 or null: any).
// contentOffset and contentLength (required) are set to 0 first and receive
// the literal content's place (counted from the first packet) on 0 or 9.
// signerIndex and signerCreated (optional) receive the signer's position in
// signerKeys (-2 for the certified key) and its creation time.
//
// Returns 0 valid; 1 bad data; 2 no trusted signer; 3 signature mismatch; 5
// hash algorithm; 6 public-key algorithm; 8 memory; 9 no verdict (data ended,
// content located); 10 no issuer; 11 argument; 12 key list; 15 malformed; 16
// version; 18, 19, 20 key certificate refused. Only 0 means the content is
// signed by a trusted key.
[[nodiscard]] int32_t PgpVerifySignature(IBinaryInputStream* stream, int32_t locateOnly,
                                         const PgpKeyList* certifierKeys, const PgpKeyList* signerKeys,
                                         const PgpKeyIdList* revokedKeyIds,
                                         const PgpUserId* requiredUserId, const int64_t* minKeyCreated,
                                         uint64_t* contentOffset, uint64_t* contentLength,
                                         int64_t* signerIndex, int64_t* signerCreated);
