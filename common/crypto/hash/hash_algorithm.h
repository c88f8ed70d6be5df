// Hash algorithm objects: the hash cores behind one interface, chosen by an
// internal algorithm id, and the factory that makes counted instances.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/crypto/bytes/refcount.h"
#include "common/crypto/hash/sha1.h"
#include "common/crypto/hash/sha2.h"
#include "common/crypto/hash/sha3.h"

// Internal algorithm ids, shared with the tables that map certificate and
// OpenPGP algorithm numbers to hashes. No other id is valid.
enum : int32_t {
  kHashIdSha1 = 3,
  kHashIdSha224 = 4,
  kHashIdSha256 = 5,
  kHashIdSha384 = 6,
  kHashIdSha512 = 7,
  kHashIdSha512_256 = 8,
  kHashIdSha3_224 = 9,
  kHashIdSha3_256 = 10,
  kHashIdSha3_384 = 11,
  kHashIdSha3_512 = 12,
};

// Incremental hashing. An object serves one user at a time; nothing in it is
// locked. Null data pointers are ignored, never reported.
class IHashAlgorithm {
 public:
  virtual ~IHashAlgorithm() = default;

  // Starts a new message.
  virtual void Initialize() = 0;
  // Hashes data[offset .. offset + count); does nothing when data is null.
  virtual void HashCore(const uint8_t* data, uint64_t offset, uint64_t count) = 0;
  // Hashes a last range when count is non-zero (and data not null), then
  // completes the digest. The next message needs Initialize.
  virtual void HashFinal(const uint8_t* data, uint64_t offset, uint64_t count) = 0;
  // The digest held by the object (HashSize bytes of it are the digest). It
  // stays valid until the next Initialize, HashCore or HashFinal.
  virtual const uint8_t* Hash() = 0;
  // Digest size in bytes; 0 for an object of an invalid variant.
  virtual uint64_t HashSize() const = 0;
  // The internal id; 0 for an object of an invalid variant.
  virtual int32_t AlgorithmId() const = 0;

  // Hashes data[offset .. offset + count) as a whole message and returns the
  // digest (as Hash does). Returns null and leaves the object untouched when
  // data is null.
  const uint8_t* ComputeHash(const uint8_t* data, uint64_t offset, uint64_t count);
};

// Common base of the three families; holds nothing.
class HashAlgorithm : public IHashAlgorithm {};

// SHA-1 (id 3). The digest lives in the context's block buffer.
class HashAlgorithmSHA1 final : public HashAlgorithm {
 public:
  HashAlgorithmSHA1();
  void Initialize() override;
  void HashCore(const uint8_t* data, uint64_t offset, uint64_t count) override;
  void HashFinal(const uint8_t* data, uint64_t offset, uint64_t count) override;
  const uint8_t* Hash() override;
  uint64_t HashSize() const override { return kSha1DigestSize; }
  int32_t AlgorithmId() const override { return kHashIdSha1; }

 private:
  Sha1Context context_;
};

// SHA-2: variant 1 SHA-224, 2 SHA-256, 3 SHA-384, 4 SHA-512, 5 SHA-512/256
// (ids 4-8). Any other variant makes an object that hashes nothing.
class HashAlgorithmSHA2 final : public HashAlgorithm {
 public:
  explicit HashAlgorithmSHA2(int32_t variant);
  void Initialize() override;
  void HashCore(const uint8_t* data, uint64_t offset, uint64_t count) override;
  void HashFinal(const uint8_t* data, uint64_t offset, uint64_t count) override;
  const uint8_t* Hash() override { return digest_; }
  uint64_t HashSize() const override;
  int32_t AlgorithmId() const override { return algorithmId_; }

 private:
  using Update = int (HashAlgorithmSHA2::*)(const uint8_t* data, size_t length);
  int UpdateSha256(const uint8_t* data, size_t length);
  int UpdateSha512(const uint8_t* data, size_t length);

  Update update_ = nullptr;  // the variant's update; empty for an invalid variant
  int32_t algorithmId_ = 0;
  Sha256Context sha256_{};  // variants 1 and 2
  Sha512Context sha512_{};  // variants 3 to 5
  int32_t variant_;
  uint8_t digest_[64] = {};
};

// SHA-3: variant 1 SHA3-224, 2 SHA3-256, 3 SHA3-384, 4 SHA3-512 (ids 9-12).
// Any other variant makes an object that hashes nothing.
class HashAlgorithmSHA3 final : public HashAlgorithm {
 public:
  explicit HashAlgorithmSHA3(int32_t variant);
  void Initialize() override;
  void HashCore(const uint8_t* data, uint64_t offset, uint64_t count) override;
  void HashFinal(const uint8_t* data, uint64_t offset, uint64_t count) override;
  const uint8_t* Hash() override { return digest_; }
  uint64_t HashSize() const override;
  int32_t AlgorithmId() const override { return algorithmId_; }

 private:
  Sha3Context context_{};
  uint8_t digest_[64] = {};
  int (*update_)(Sha3Context*, const void*, size_t) = nullptr;  // empty for an invalid variant
  int32_t algorithmId_ = 0;
  int32_t variant_;
};

// A new object for internal id 3-12 holding exactly one reference. Returns an
// empty handle for any other id and when memory runs out. Never throws.
CountedPtr<IHashAlgorithm> CreateHashAlgorithm(int32_t id);

// Digest size in bytes of id 3-12; 0 for any other id. Creates nothing.
uint64_t GetHashSize(int32_t id);
