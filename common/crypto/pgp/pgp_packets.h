// OpenPGP packet records and readers: headers, MPIs, public keys, key lists, signatures, issuer search.
#pragma once

#include <cstdint>

#include "common/crypto/hash/hash_algorithm.h"
#include "common/crypto/bytes/input_stream.h"
#include "common/crypto/bytes/refcount.h"

// Result codes of the OpenPGP readers and of the whole check. Nothing in the
// OpenPGP code throws or logs; every step answers one of these.
enum : int32_t {
  kPgpOk = 0,
  kPgpBadData = 1,            // a field cannot be read; a one-pass or literal packet is short or inconsistent
  kPgpNoTrustedSigner = 2,    // no selected signer and no certified key
  kPgpMismatch = 3,           // quick check or signature mismatch
  kPgpHashAlgorithm = 5,      // unsupported hash algorithm
  kPgpPublicKeyAlgorithm = 6, // unsupported public-key algorithm
  kPgpNoMemory = 8,
  kPgpNoVerdict = 9,          // data ended before a signature was checked; "not certified" as a key status
  kPgpNoIssuer = 10,          // no issuer key ID
  kPgpArgument = 11,          // null argument; a signature before any hashed content
  kPgpKeyList = 12,           // an empty key list or an incomplete key in it
  kPgpLengthForm = 13,        // unsupported packet length form
  kPgpNotPacket = 14,         // bit 7 of the tag byte is clear
  kPgpMalformed = 15,         // malformed or truncated
  kPgpVersion = 16,           // unsupported version
  kPgpKeyRevoked = 18,        // certified key is in the revoked list
  kPgpKeyTooOld = 19,         // certified key was created before the minimum time
  kPgpUserIdMismatch = 20,    // certified key's user ID is missing or not the required one
};

// Public-key algorithm numbers and key kinds.
enum : uint8_t {
  kPgpAlgorithmRsa = 1,
  kPgpAlgorithmRsaEncryptOnly = 2,
  kPgpAlgorithmRsaSignOnly = 3,
  kPgpAlgorithmElgamal = 16,
  kPgpAlgorithmDsa = 17,
};
enum : int32_t {
  kPgpKeyKindDsa = 1,
  kPgpKeyKindRsa = 2,
};

// Packet tags the check looks at.
enum : uint8_t {
  kPgpTagSignature = 2,
  kPgpTagOnePass = 4,
  kPgpTagPublicKey = 6,
  kPgpTagLiteral = 11,
  kPgpTagUserId = 13,
  kPgpTagKeyCertificate = 15,
};

struct PgpPacketHeader {
  uint8_t tag = 0;
  uint8_t isNewFormat = 0;
  uint32_t bodyLength = 0;
  uint32_t headerSize = 0;  // 2, 3, 5 or 6
};

// Reads one packet header. Returns 0; 11 for a null stream or header; 1 when
// the tag byte cannot be read; 14 when its bit 7 is clear; 13 for an
// indeterminate or partial length; 15 when a length octet is missing.
[[nodiscard]] int32_t PgpReadPacketHeader(PgpPacketHeader* header, IBinaryInputStream* stream);

// A multiprecision integer: bit count and (bits + 7) / 8 big-endian bytes.
struct PgpMpi {
  uint16_t bits = 0;
  const uint8_t* data = nullptr;
  uint8_t owned = 0;  // data came from malloc in Read and is freed by Free

  // Frees an owned data first, then reads the bit count and the bytes into a
  // new allocation. Returns 0; 11 for a null stream; 15 when the count or the
  // bytes are not all there; 8 without memory. A bit count of 0 reads nothing.
  [[nodiscard]] int32_t Read(IBinaryInputStream* stream);
  // Frees data when it is owned; leaves the record empty.
  void Free();
  uint32_t ByteCount() const { return (static_cast<uint32_t>(bits) + 7) / 8; }
};

// A public key: the callers' trusted keys (borrowed bytes) or a key read from
// the data (inside PgpEmbeddedKey, owned bytes).
struct PgpPublicKey {
  int32_t kind = 0;                 // kPgpKeyKindRsa (n, e) or kPgpKeyKindDsa (p, q, g, y)
  const uint8_t* keyId = nullptr;   // 8 bytes
  int64_t created = 0;              // seconds since 1970
  PgpMpi mpi[4];

  // Fills the key with borrowed values (none is owned): the 8-byte key ID,
  // the creation time (null gives 0) and the MPIs as {bit count, bytes}.
  // MPIs 3 and 4 are set only when bytes3 is given. The bytes must outlive
  // every check that uses the key.
  void Init(int32_t keyKind, const uint8_t* keyIdBytes, const int64_t* createdTime,
            uint16_t bits1, const uint8_t* bytes1, uint16_t bits2, const uint8_t* bytes2,
            uint16_t bits3 = 0, const uint8_t* bytes3 = nullptr, uint16_t bits4 = 0,
            const uint8_t* bytes4 = nullptr);
  // True for an RSA key with n and e, or a DSA key with p, q, g and y.
  bool IsComplete() const;
};

struct PgpKeyList {
  uint64_t count = 0;
  const PgpPublicKey* const* keys = nullptr;
};

struct PgpKeyIdList {
  uint64_t count = 0;
  const uint8_t* const* ids = nullptr;  // each 8 bytes
};

struct PgpUserId {
  uint32_t length = 0;
  const uint8_t* text = nullptr;  // not terminated
};

// One allocation: the length, then the bytes of a signature subpacket area.
struct PgpSubpacketArea {
  uint16_t length;
  const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(this + 1); }
};

// Reads a subpacket area into *slot: `fixedLength` bytes, or with 0 a 2-byte
// big-endian length and that many bytes. An area already in the slot is
// freed first; a length of 0 leaves the slot absent. Returns 0; 11 for null
// arguments; 15 when bytes are missing; 8 without memory. Free areas with
// std::free.
[[nodiscard]] int32_t PgpReadSubpacketArea(PgpSubpacketArea** slot, IBinaryInputStream* stream,
                                           uint16_t fixedLength);

// A hash object for an OpenPGP hash number (low 8 bits count): 2 SHA-1,
// 8 SHA-256, 9 SHA-384, 10 SHA-512, 11 SHA-224. Returns 0 with a new,
// initialised object in *hash (an old one released); 5 for any other number;
// 8 when none can be made; 11 for a null slot.
[[nodiscard]] int32_t PgpCreateHash(uint32_t pgpHashNumber, CountedPtr<IHashAlgorithm>* hash);

// A version 4 public-key packet read from the data. The record owns its MPIs;
// key.keyId points into fingerprint.
struct PgpEmbeddedKey {
  uint8_t version = 0;
  uint8_t pkAlgorithm = 0;
  uint16_t bodyLength = 0;
  uint32_t createdTime = 0;
  PgpPublicKey key;
  uint8_t fingerprint[20] = {};

  PgpEmbeddedKey() = default;
  PgpEmbeddedKey(const PgpEmbeddedKey&) = delete;
  PgpEmbeddedKey& operator=(const PgpEmbeddedKey&) = delete;
  ~PgpEmbeddedKey() { Free(); }

  // Reads the body of a public-key packet whose header was read already.
  // Returns 0; 11 for a null stream or header; 15 when the tag is not 6 or the
  // body is shorter than 6 or longer than 65535 bytes; 1 when the version,
  // time or algorithm cannot be read; 16 for a version other than 4; 6 for an
  // algorithm other than RSA (1-3) or DSA (17); the MPI reader's code; the
  // fingerprint hash's code. Fields read so far stay; the caller frees.
  [[nodiscard]] int32_t Read(IBinaryInputStream* stream, const PgpPacketHeader* header);
  // Feeds `hash` the packet as fingerprints and certifications hash it:
  // 0x99, the 2-byte body length, version, time, algorithm, then each MPI of
  // the kind. Returns 0; 11 for a null hash; 14 for a body length of 0; 16
  // for a version below 4; 15 when a needed MPI has no bytes.
  [[nodiscard]] int32_t HashPacket(IHashAlgorithm* hash) const;
  // Frees the MPIs and empties the record.
  void Free();
  // Moves `other` into this record (this one freed first, other left empty).
  void TakeFrom(PgpEmbeddedKey* other);
};

// A signature packet (version 3 or 4).
struct PgpSignature {
  uint8_t version = 0;
  uint8_t sigType = 0;
  uint8_t pkAlgorithm = 0;
  uint8_t hashAlgorithm = 0;
  PgpSubpacketArea* hashedArea = nullptr;    // version 3: the 5 hashed bytes
  PgpSubpacketArea* unhashedArea = nullptr;
  uint8_t issuerKeyId[8] = {};
  uint8_t quickCheck[2] = {};
  PgpMpi mpi[2];  // RSA: s; DSA: r, s

  PgpSignature() = default;
  PgpSignature(const PgpSignature&) = delete;
  PgpSignature& operator=(const PgpSignature&) = delete;
  ~PgpSignature() { Free(); }

  // Reads a signature packet body. Returns 0; 11 for a null stream; 15 when
  // truncated or malformed; 8 without memory; 10 for a version 4 signature
  // without issuer key ID; 16 for a version below 3. The caller frees.
  [[nodiscard]] int32_t Read(IBinaryInputStream* stream);
  // Frees both areas and the MPIs.
  void Free();

  // Completes `hash`, which holds the signed bytes, with this signature's
  // trailer, compares the quick check and checks the signature with `key`.
  // Returns 0 valid; 3 mismatch; 6 an algorithm other than RSA or DSA; 1 a key
  // that cannot be set up or a DSA value out of range; 8 without memory.
  [[nodiscard]] int32_t VerifyWithKey(IHashAlgorithm* hash, const PgpPublicKey* key) const;
  // The DSA check of the completed digest in `hash`: 0; 1 out of range or a
  // failed step; 3 mismatch; 8 without memory.
  [[nodiscard]] int32_t VerifyDsa(const PgpPublicKey* key, IHashAlgorithm* hash) const;
};

class PgpBodyStream;

// Reads a whole signature packet from a stream over exactly its body. The
// packet must end where its values end; only the values of an algorithm this
// check does not know are passed over unread (the check refuses such a
// signature later, when it is the one to check). Returns the codes of
// PgpSignature::Read, and 15 for bytes left over or a body that cannot be
// passed over.
[[nodiscard]] int32_t PgpReadSignaturePacket(PgpSignature* sig, PgpBodyStream* body);

// Looks for the first issuer subpacket (type exactly 16) in `area` and copies
// its key ID into sig->issuerKeyId. Returns 0; 10 when there is none (also for
// an absent area); 15 for a length that runs past the area or an issuer with
// fewer than 8 data bytes.
[[nodiscard]] int32_t PgpFindIssuerKeyId(PgpSignature* sig, const PgpSubpacketArea* area);

// The RSA check of the completed digest in `hash`: 0; 1 the key cannot be set
// up; 3 mismatch; 8 without memory.
[[nodiscard]] int32_t PgpVerifyRsa(const PgpSignature* sig, const PgpPublicKey* key,
                                   IHashAlgorithm* hash);

// Reads one packet body and nothing beyond it: a stream over the next
// `length` bytes of `outer`, counting what was taken. Reads past the body
// come up short, so a packet reader can never run into the next packet, and
// Consumed shows whether a reader took exactly its body.
class PgpBodyStream final : public BinaryInputStream {
 public:
  PgpBodyStream(IInputStream* outer, uint64_t length);
  PgpBodyStream(const PgpBodyStream&) = delete;
  PgpBodyStream& operator=(const PgpBodyStream&) = delete;

  uint64_t Consumed() const { return limiter_.consumed; }
  uint64_t Left() const { return limiter_.length - limiter_.consumed; }
  // Passes over whatever of the body is left; 0, or the skip's status.
  [[nodiscard]] int32_t SkipRest();

 private:
  class Limiter final : public IInputStream {
   public:
    int32_t Close() override { return kStreamOk; }
    int32_t GetRemaining(uint64_t* count) override;
    int32_t Read(void* destination, uint64_t count, uint64_t* read) override;
    int32_t Visit(InputStreamConsumer consumer, void* context, uint64_t maximum,
                  uint64_t* consumed) override;
    // Only forward moves within the body (origin 1) are offered.
    int32_t Seek(int64_t offset, int32_t origin) override;
    int32_t GetPosition(uint64_t* position) override;

    IInputStream* outer = nullptr;
    uint64_t length = 0;
    uint64_t consumed = 0;
  };
  Limiter limiter_;
};
