// Hash algorithm objects over the SHA-1, SHA-2 and SHA-3 cores, and their factory.
#include "common/crypto/hash/hash_algorithm.h"

#include <cstring>
#include <new>

namespace {

// Digest sizes of ids 3-12.
constexpr uint64_t kSizes[10] = {20, 28, 32, 48, 64, 32, 28, 32, 48, 64};

// Builds T in a fresh counted holder. The object's bytes are zeroed before
// construction so that every byte of it has a known value.
template <class T, class... Args>
CountedPtr<IHashAlgorithm> Make(Args... args) {
  // The holder starts with count 1 and constructed 0; when memory runs out the caller gets an
  // empty handle.
  RefCountObj<T>* holder = RefCountObj<T>::Allocate();
  if (holder == nullptr) return {};
  T* object = holder->Object();
  // Zeroing comes before the constructor, so padding and members the constructor leaves unset read
  // as 0, while in-class initializers still apply.
  std::memset(static_cast<void*>(object), 0, sizeof(T));
  ::new (static_cast<void*>(object)) T(args...);
  // The object is marked only after its constructor returns, so Dispose destroys it when the last
  // reference drops; the handle then takes over the holder's initial reference.
  holder->MarkConstructed();
  return CountedPtr<IHashAlgorithm>(object, holder);
}

}  // namespace

const uint8_t* IHashAlgorithm::ComputeHash(const uint8_t* data, uint64_t offset, uint64_t count) {
  // Returning before Initialize keeps any message in progress intact.
  if (data == nullptr) return nullptr;
  // Initialize discards earlier input, so the range is hashed as a message of its own; HashFinal
  // completes it and Hash hands back a pointer into this object.
  Initialize();
  HashFinal(data, offset, count);
  return Hash();
}

// --- SHA-1 ---

HashAlgorithmSHA1::HashAlgorithmSHA1() { Sha1Init(&context_); }

void HashAlgorithmSHA1::Initialize() { Sha1Init(&context_); }

void HashAlgorithmSHA1::HashCore(const uint8_t* data, uint64_t offset, uint64_t count) {
  // The offset is applied to the pointer, so the caller keeps offset + count inside the buffer.
  if (data == nullptr) return;
  Sha1Update(&context_, data + offset, count);
}

void HashAlgorithmSHA1::HashFinal(const uint8_t* data, uint64_t offset, uint64_t count) {
  // A zero count skips the update, so HashFinal(nullptr, 0, 0) just completes a message fed
  // through HashCore.
  if (count != 0) HashCore(data, offset, count);
  Sha1Final(&context_);
}

const uint8_t* HashAlgorithmSHA1::Hash() { return Sha1GetDigest(&context_); }

// --- SHA-2 ---

HashAlgorithmSHA2::HashAlgorithmSHA2(int32_t variant) : variant_(variant) { Initialize(); }

// Variants 1 and 2 share the 256-bit context and 3 to 5 the 512-bit one; update_ records which
// update applies, so HashCore and HashFinal need no switch of their own.
void HashAlgorithmSHA2::Initialize() {
  switch (variant_) {
    case 1:
      Sha224Init(&sha256_);
      update_ = &HashAlgorithmSHA2::UpdateSha256;
      break;
    case 2:
      Sha256Init(&sha256_);
      update_ = &HashAlgorithmSHA2::UpdateSha256;
      break;
    case 3:
      Sha384Init(&sha512_);
      update_ = &HashAlgorithmSHA2::UpdateSha512;
      break;
    case 4:
      Sha512Init(&sha512_);
      update_ = &HashAlgorithmSHA2::UpdateSha512;
      break;
    case 5:
      Sha512_256Init(&sha512_);
      update_ = &HashAlgorithmSHA2::UpdateSha512;
      break;
    // An unknown variant returns before update_ and algorithmId_ are set, so HashCore and
    // HashFinal ignore input and AlgorithmId reports 0.
    default:
      return;
  }
  // The variant shifted by 3 is the id: variant 2 (SHA-256) gives id 5.
  algorithmId_ = variant_ + 3;
}

int HashAlgorithmSHA2::UpdateSha256(const uint8_t* data, size_t length) {
  return Sha256Update(&sha256_, data, length);
}

int HashAlgorithmSHA2::UpdateSha512(const uint8_t* data, size_t length) {
  return Sha512Update(&sha512_, data, length);
}

void HashAlgorithmSHA2::HashCore(const uint8_t* data, uint64_t offset, uint64_t count) {
  if (data == nullptr || update_ == nullptr) return;
  (void)(this->*update_)(data + offset, count);
}

void HashAlgorithmSHA2::HashFinal(const uint8_t* data, uint64_t offset, uint64_t count) {
  if (update_ == nullptr) return;
  if (count != 0 && data != nullptr) (void)(this->*update_)(data + offset, count);
  // The digest buffer always holds 64 bytes, so no final step can refuse it.
  switch (variant_) {
    case 1:
      (void)Sha224Final(&sha256_, digest_, sizeof(digest_));
      break;
    case 2:
      (void)Sha256Final(&sha256_, digest_, sizeof(digest_));
      break;
    case 3:
      (void)Sha384Final(&sha512_, digest_, sizeof(digest_));
      break;
    case 4:
      (void)Sha512Final(&sha512_, digest_, sizeof(digest_));
      break;
    case 5:
      (void)Sha512_256Final(&sha512_, digest_, sizeof(digest_));
      break;
  }
}

// kSizes starts at id 3, and id - 3 equals the variant: variant 2 reads kSizes[2] = 32.
uint64_t HashAlgorithmSHA2::HashSize() const {
  return variant_ >= 1 && variant_ <= 5 ? kSizes[variant_] : 0;
}

// --- SHA-3 ---

HashAlgorithmSHA3::HashAlgorithmSHA3(int32_t variant) : variant_(variant) { Initialize(); }

// Every SHA-3 variant shares one context and the function Sha3Update, so only the starting call
// depends on the variant.
void HashAlgorithmSHA3::Initialize() {
  switch (variant_) {
    case 1:
      Sha3_224Init(&context_);
      break;
    case 2:
      Sha3_256Init(&context_);
      break;
    case 3:
      Sha3_384Init(&context_);
      break;
    case 4:
      Sha3_512Init(&context_);
      break;
    // As with SHA-2, an unknown variant leaves update_ null and algorithmId_ 0.
    default:
      return;
  }
  update_ = Sha3Update;
  // Variant 1 gives id 9 (SHA3-224) and variant 4 gives id 12.
  algorithmId_ = variant_ + 8;
}

void HashAlgorithmSHA3::HashCore(const uint8_t* data, uint64_t offset, uint64_t count) {
  if (data == nullptr || update_ == nullptr) return;
  (void)update_(&context_, data + offset, count);
}

void HashAlgorithmSHA3::HashFinal(const uint8_t* data, uint64_t offset, uint64_t count) {
  if (update_ == nullptr) return;
  if (count != 0 && data != nullptr) (void)update_(&context_, data + offset, count);
  switch (variant_) {
    case 1:
      (void)Sha3_224Final(&context_, digest_, sizeof(digest_));
      break;
    case 2:
      (void)Sha3_256Final(&context_, digest_, sizeof(digest_));
      break;
    case 3:
      (void)Sha3_384Final(&context_, digest_, sizeof(digest_));
      break;
    case 4:
      (void)Sha3_512Final(&context_, digest_, sizeof(digest_));
      break;
  }
}

uint64_t HashAlgorithmSHA3::HashSize() const {
  // The id is the variant plus 8, so id - 3 is the variant plus 5: variant 1 reads kSizes[6] = 28.
  return variant_ >= 1 && variant_ <= 4 ? kSizes[variant_ + 5] : 0;
}

// --- factory ---

CountedPtr<IHashAlgorithm> CreateHashAlgorithm(int32_t id) {
  if (id == kHashIdSha1) return Make<HashAlgorithmSHA1>();
  // Id 4 becomes SHA-2 variant 1 and id 8 variant 5; the range checks ensure that each SHA-2 or
  // SHA-3 object made here gets a valid variant.
  if (id >= kHashIdSha224 && id <= kHashIdSha512_256) return Make<HashAlgorithmSHA2>(id - 3);
  if (id >= kHashIdSha3_224 && id <= kHashIdSha3_512) return Make<HashAlgorithmSHA3>(id - 8);
  // Any other id, 0 and negatives included, gives an empty handle without allocating.
  return {};
}

uint64_t GetHashSize(int32_t id) {
  // The bounds keep the table index in 0-9: id 5 reads kSizes[2] = 32.
  if (id < kHashIdSha1 || id > kHashIdSha3_512) return 0;
  return kSizes[id - kHashIdSha1];
}
