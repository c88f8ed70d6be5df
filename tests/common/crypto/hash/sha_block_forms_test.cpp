// Every block-function form of SHA-1, SHA-256 and SHA-512, called directly
// whichever one the process bound: each must give the digests of the portable
// form and of OpenSSL on the standard messages, on every length around the
// block and padding boundaries, on long random messages, and from any chaining
// state. A form the processor cannot run is skipped with the reason.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "common/crypto/hash/sha_block.h"
#include "tests/common/crypto/hash/reference_digest.h"

namespace {

enum class Algorithm { kSha1, kSha256, kSha512 };

using Blocks32 = void (*)(uint32_t*, const uint8_t*, size_t);
using Blocks64 = void (*)(uint64_t*, const uint8_t*, size_t);

struct Form {
  const char* name;  // test-name suffix
  Algorithm algorithm;
  Blocks32 blocks32;  // SHA-1 and SHA-256
  Blocks64 blocks64;  // SHA-512
  bool (*runs)();
  const char* missing;
};

bool Everywhere() { return true; }

// Failure messages name the form rather than dump its bytes.
void PrintTo(const Form& form, std::ostream* out) { *out << form.name; }

const Form kForms[] = {
    {"Sha1Portable", Algorithm::kSha1, Sha1BlocksPortable, nullptr, Everywhere, ""},
    {"Sha256Portable", Algorithm::kSha256, Sha256BlocksPortable, nullptr, Everywhere, ""},
    {"Sha512Portable", Algorithm::kSha512, nullptr, Sha512BlocksPortable, Everywhere, ""},
#if SKERRY_HAVE_SHA_EXTENSIONS
    {"Sha1ShaExt", Algorithm::kSha1, Sha1BlocksShaExt, nullptr, CpuHasShaExtensions,
     "processor has no SHA extensions"},
    {"Sha256ShaExt", Algorithm::kSha256, Sha256BlocksShaExt, nullptr, CpuHasShaExtensions,
     "processor has no SHA extensions"},
    {"Sha1Avx2", Algorithm::kSha1, Sha1BlocksAvx2, nullptr, CpuHasAvx2Bmi2, "processor has no AVX2, BMI1 and BMI2"},
    {"Sha256Avx2", Algorithm::kSha256, Sha256BlocksAvx2, nullptr, CpuHasAvx2Bmi2,
     "processor has no AVX2, BMI1 and BMI2"},
    {"Sha512Avx2", Algorithm::kSha512, nullptr, Sha512BlocksAvx2, CpuHasAvx2Bmi2,
     "processor has no AVX2, BMI1 and BMI2"},
#endif
};

const uint32_t kSha1Init[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
const uint32_t kSha256Init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
const uint64_t kSha512Init[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                 0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

size_t BlockSize(Algorithm algorithm) { return algorithm == Algorithm::kSha512 ? 128 : 64; }

const EVP_MD* ReferenceMd(Algorithm algorithm) {
  switch (algorithm) {
    case Algorithm::kSha1:
      return EVP_sha1();
    case Algorithm::kSha256:
      return EVP_sha256();
    case Algorithm::kSha512:
      break;
  }
  return EVP_sha512();
}

// The portable form of the same algorithm.
Form PortableOf(Algorithm algorithm) {
  for (const Form& form : kForms) {
    if (form.algorithm == algorithm) return form;
  }
  return kForms[0];
}

// Runs `blocks` blocks at data through the form from the given chaining words.
template <class Word>
void Compress(const Form& form, Word* h, const uint8_t* data, size_t blocks) {
  if constexpr (sizeof(Word) == 4) {
    form.blocks32(h, data, blocks);
  } else {
    form.blocks64(h, data, blocks);
  }
}

template <class Word>
Digest Words(const Word* h, size_t count) {
  Digest out;
  for (size_t i = 0; i < count; ++i) {
    for (int shift = int(8 * sizeof(Word)) - 8; shift >= 0; shift -= 8) out.push_back(uint8_t(h[i] >> shift));
  }
  return out;
}

// The digest of the message with the padding done here and every block,
// message and padding alike, handed to the form in one call from an odd
// address, as a caller's buffer may give them.
Digest HashWith(const Form& form, const uint8_t* data, size_t length) {
  const size_t blockSize = BlockSize(form.algorithm);
  const size_t lengthField = form.algorithm == Algorithm::kSha512 ? 16 : 8;
  const size_t padded = (length + 1 + lengthField + blockSize - 1) / blockSize * blockSize;
  std::vector<uint8_t> buffer(padded + 1, 0);
  uint8_t* message = buffer.data() + 1;
  if (length != 0) std::memcpy(message, data, length);
  message[length] = 0x80;
  const uint64_t bits = uint64_t(length) * 8;
  for (int i = 0; i < 8; ++i) message[padded - 1 - i] = uint8_t(bits >> (8 * i));
  const size_t blocks = padded / blockSize;
  switch (form.algorithm) {
    case Algorithm::kSha1: {
      uint32_t h[5];
      std::memcpy(h, kSha1Init, sizeof(h));
      Compress(form, h, message, blocks);
      return Words(h, 5);
    }
    case Algorithm::kSha256: {
      uint32_t h[8];
      std::memcpy(h, kSha256Init, sizeof(h));
      Compress(form, h, message, blocks);
      return Words(h, 8);
    }
    case Algorithm::kSha512:
      break;
  }
  uint64_t h[8];
  std::memcpy(h, kSha512Init, sizeof(h));
  Compress(form, h, message, blocks);
  return Words(h, 8);
}

class ShaBlockForms : public testing::TestWithParam<Form> {
 protected:
  void SetUp() override {
    if (!GetParam().runs()) GTEST_SKIP() << GetParam().missing;
  }

  // The form's digest equals OpenSSL's and the portable form's.
  void ExpectAgrees(const uint8_t* data, size_t length) {
    const Form& form = GetParam();
    const Digest digest = HashWith(form, data, length);
    EXPECT_EQ(Hex(digest), Hex(ReferenceDigest(ReferenceMd(form.algorithm), data, length))) << "length " << length;
    EXPECT_EQ(Hex(digest), Hex(HashWith(PortableOf(form.algorithm), data, length))) << "length " << length;
  }
};

TEST_P(ShaBlockForms, StandardMessagesGiveThePublishedDigests) {
  struct Case {
    std::string message;
    const char* sha1;
    const char* sha256;
    const char* sha512;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
       "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c335"
       "96fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "a49b2446a02c645bf419f995b67091253a04a259",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
       "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
       "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
  };
  const Form& form = GetParam();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 16));
    const auto* data = reinterpret_cast<const uint8_t*>(c.message.data());
    const char* expected = form.algorithm == Algorithm::kSha1     ? c.sha1
                           : form.algorithm == Algorithm::kSha256 ? c.sha256
                                                                  : c.sha512;
    EXPECT_EQ(Hex(HashWith(form, data, c.message.size())), expected);
  }
}

// Every length from empty to nine blocks: each block boundary from both sides
// and each padding boundary (one or two padding blocks), with odd and even
// block counts, as the vector forms take blocks in pairs.
TEST_P(ShaBlockForms, EveryLengthAroundTheBlockBoundariesAgrees) {
  const size_t blockSize = BlockSize(GetParam().algorithm);
  const std::vector<uint8_t> data = RandomBytes(9 * blockSize + 1, 21);
  for (size_t length = 0; length <= data.size(); ++length) ExpectAgrees(data.data(), length);
}

TEST_P(ShaBlockForms, LongRandomMessagesAgree) {
  for (size_t length : {size_t{1} << 20, (size_t{3} << 20) + 77}) {
    const std::vector<uint8_t> data = RandomBytes(length, uint32_t(length));
    ExpectAgrees(data.data(), length);
  }
}

// Any chaining state and any run of blocks, split over several calls, gives
// the words of the portable form: the forms keep no state between calls.
TEST_P(ShaBlockForms, AnyChainingStateAndRunOfBlocksAgrees) {
  const Form& form = GetParam();
  const Form portable = PortableOf(form.algorithm);
  const size_t blockSize = BlockSize(form.algorithm);
  const std::vector<uint8_t> data = RandomBytes(blockSize * 24 + 3, 22);
  std::mt19937_64 gen(23);
  for (size_t blocks = 1; blocks <= 20; ++blocks) {
    for (size_t offset : {size_t{0}, size_t{3}}) {
      SCOPED_TRACE(testing::Message() << blocks << " blocks at offset " << offset);
      const uint8_t* p = data.data() + offset;
      if (form.algorithm == Algorithm::kSha512) {
        uint64_t ours[8], theirs[8];
        for (auto& w : ours) w = gen();
        std::memcpy(theirs, ours, sizeof(ours));
        Compress(form, ours, p, blocks);
        Compress(form, ours, p + blocks * blockSize, 21 - blocks);
        Compress(portable, theirs, p, 21);
        EXPECT_EQ(Words(ours, 8), Words(theirs, 8));
      } else {
        const size_t words = form.algorithm == Algorithm::kSha1 ? 5 : 8;
        uint32_t ours[8], theirs[8];
        for (auto& w : ours) w = uint32_t(gen());
        std::memcpy(theirs, ours, sizeof(ours));
        Compress(form, ours, p, blocks);
        Compress(form, ours, p + blocks * blockSize, 21 - blocks);
        Compress(portable, theirs, p, 21);
        EXPECT_EQ(Words(ours, words), Words(theirs, words));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllForms, ShaBlockForms, testing::ValuesIn(kForms),
                         [](const testing::TestParamInfo<Form>& info) { return std::string(info.param.name); });

}  // namespace
