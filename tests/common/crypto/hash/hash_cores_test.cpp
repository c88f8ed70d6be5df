// The MD5, SHA-1, SHA-2 and SHA-3 cores: digests against OpenSSL, buffering and
// padding boundaries, return codes and the block-function binding.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto/hash/md5.h"
#include "common/crypto/hash/sha1.h"
#include "common/crypto/hash/sha2.h"
#include "common/crypto/hash/sha3.h"
#include "common/crypto/hash/sha_block.h"
#include "tests/common/crypto/hash/reference_digest.h"

namespace {

// A non-null pointer for empty messages: the SHA-2 updates refuse null data.
const uint8_t kNothing[1] = {0};

// Md5Update's result is not checked. Init and Final must return 0, and Final is given exactly the
// 16-byte digest size.
Digest Md5(const uint8_t* data, size_t length, size_t piece) {
  Md5Context ctx;
  EXPECT_EQ(Md5Init(&ctx), 0);
  FeedInPieces(data, length, piece, [&](const uint8_t* p, size_t n) { Md5Update(&ctx, p, n); });
  Digest out(kMd5DigestSize);
  EXPECT_EQ(Md5Final(&ctx, out.data(), out.size()), 0);
  return out;
}

// The SHA-1 calls return no status. Sha1Final leaves the digest in the context's own buffer, which
// Sha1GetDigest points at, so the digest is copied out before ctx goes out of scope.
Digest Sha1(const uint8_t* data, size_t length, size_t piece) {
  Sha1Context ctx;
  Sha1Init(&ctx);
  FeedInPieces(data, length, piece, [&](const uint8_t* p, size_t n) { Sha1Update(&ctx, p, n); });
  Sha1Final(&ctx);
  const uint8_t* digest = Sha1GetDigest(&ctx);
  EXPECT_EQ(digest, ctx.buffer);
  return Digest(digest, digest + kSha1DigestSize);
}

// One template serves SHA-224 and SHA-256, which share Sha256Context and Sha256Update and differ
// only in Init, Final and the digest size N.
template <int (*Init)(Sha256Context*), int (*Final)(Sha256Context*, uint8_t*, size_t), size_t N>
Digest Sha256Family(const uint8_t* data, size_t length, size_t piece) {
  Sha256Context ctx;
  EXPECT_EQ(Init(&ctx), 0);
  FeedInPieces(data, length, piece,
               [&](const uint8_t* p, size_t n) { EXPECT_EQ(Sha256Update(&ctx, p, n), 0); });
  Digest out(N);
  EXPECT_EQ(Final(&ctx, out.data(), out.size()), 0);
  return out;
}

// Likewise SHA-384, SHA-512 and SHA-512/256 share Sha512Context and Sha512Update.
template <int (*Init)(Sha512Context*), int (*Final)(Sha512Context*, uint8_t*, size_t), size_t N>
Digest Sha512Family(const uint8_t* data, size_t length, size_t piece) {
  Sha512Context ctx;
  EXPECT_EQ(Init(&ctx), 0);
  FeedInPieces(data, length, piece,
               [&](const uint8_t* p, size_t n) { EXPECT_EQ(Sha512Update(&ctx, p, n), 0); });
  Digest out(N);
  EXPECT_EQ(Final(&ctx, out.data(), out.size()), 0);
  return out;
}

// The four SHA-3 sizes share Sha3Context and Sha3Update in the same way.
template <int (*Init)(Sha3Context*), int (*Final)(Sha3Context*, uint8_t*, size_t), size_t N>
Digest Sha3(const uint8_t* data, size_t length, size_t piece) {
  Sha3Context ctx;
  EXPECT_EQ(Init(&ctx), 0);
  FeedInPieces(data, length, piece,
               [&](const uint8_t* p, size_t n) { EXPECT_EQ(Sha3Update(&ctx, p, n), 0); });
  Digest out(N);
  EXPECT_EQ(Final(&ctx, out.data(), out.size()), 0);
  return out;
}

// The one-shot forms ignore the piece size, so every split in the piecewise test makes the same
// call. Listing them next to the streaming forms checks both against one reference.
Digest Sha256OneShot(const uint8_t* data, size_t length, size_t) {
  Digest out(kSha256DigestSize);
  EXPECT_EQ(Sha256Hash(data, length, out.data(), out.size()), 0);
  return out;
}

Digest Sha512_256OneShot(const uint8_t* data, size_t length, size_t) {
  Digest out(kSha512_256DigestSize);
  EXPECT_EQ(Sha512_256Hash(data, length, out.data(), out.size()), 0);
  return out;
}

struct Core {
  const char* name;
  const EVP_MD* (*reference)();
  // The piecewise test builds its lengths and pieces around blockSize, so buffered data crosses
  // the block edge in each way.
  size_t blockSize;                                                  // the rate for SHA-3
  Digest (*hash)(const uint8_t* data, size_t length, size_t piece);  // piece 0: one update
};

// Each SHA-3 rate is 200 minus twice the digest size in bytes: for SHA3-256 that is 200 - 64 =
// 136.
const Core kCores[] = {
    {"MD5", EVP_md5, 64, Md5},
    {"SHA-1", EVP_sha1, 64, Sha1},
    {"SHA-224", EVP_sha224, 64, Sha256Family<Sha224Init, Sha224Final, kSha224DigestSize>},
    {"SHA-256", EVP_sha256, 64, Sha256Family<Sha256Init, Sha256Final, kSha256DigestSize>},
    {"SHA-256 one-shot", EVP_sha256, 64, Sha256OneShot},
    {"SHA-384", EVP_sha384, 128, Sha512Family<Sha384Init, Sha384Final, kSha384DigestSize>},
    {"SHA-512", EVP_sha512, 128, Sha512Family<Sha512Init, Sha512Final, kSha512DigestSize>},
    {"SHA-512/256", EVP_sha512_256, 128,
     Sha512Family<Sha512_256Init, Sha512_256Final, kSha512_256DigestSize>},
    {"SHA-512/256 one-shot", EVP_sha512_256, 128, Sha512_256OneShot},
    {"SHA3-224", EVP_sha3_224, 144, Sha3<Sha3_224Init, Sha3_224Final, kSha3_224DigestSize>},
    {"SHA3-256", EVP_sha3_256, 136, Sha3<Sha3_256Init, Sha3_256Final, kSha3_256DigestSize>},
    {"SHA3-384", EVP_sha3_384, 104, Sha3<Sha3_384Init, Sha3_384Final, kSha3_384DigestSize>},
    {"SHA3-512", EVP_sha3_512, 72, Sha3<Sha3_512Init, Sha3_512Final, kSha3_512DigestSize>},
};

Digest Reference(const Core& core, const uint8_t* data, size_t length) {
  return ReferenceDigest(core.reference(), data, length);
}

TEST(HashCores, StandardMessagesMatchOpenSsl) {
  const std::string abc = "abc";
  const std::string million(1000000, 'a');
  for (const Core& core : kCores) {
    SCOPED_TRACE(core.name);
    EXPECT_EQ(Hex(core.hash(kNothing, 0, 0)), Hex(Reference(core, kNothing, 0)));
    auto* p = reinterpret_cast<const uint8_t*>(abc.data());
    EXPECT_EQ(Hex(core.hash(p, abc.size(), 0)), Hex(Reference(core, p, abc.size())));
    p = reinterpret_cast<const uint8_t*>(million.data());
    const Digest expected = Reference(core, p, million.size());
    EXPECT_EQ(Hex(core.hash(p, million.size(), 0)), Hex(expected));
    // The million-byte message is hashed both in one update and in 1000-byte pieces, against one
    // reference digest.
    EXPECT_EQ(Hex(core.hash(p, million.size(), 1000)), Hex(expected));
  }
}

TEST(HashCores, RandomMessagesOfManyLengthsMatchOpenSsl) {
  const std::vector<uint8_t> data = RandomBytes(70000, 1);
  std::vector<size_t> lengths;
  // Lengths 0 to 300 cover every buffer fill through two whole blocks, even at the largest rate of
  // 144 (288 bytes). The remaining lengths sit on either side of larger powers of two.
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t n : {383, 384, 385, 511, 512, 513, 1000, 4095, 4096, 4097, 65535, 65536, 69999})
    lengths.push_back(n);
  for (const Core& core : kCores) {
    SCOPED_TRACE(core.name);
    for (size_t n : lengths) {
      ASSERT_EQ(Hex(core.hash(data.data(), n, 0)), Hex(Reference(core, data.data(), n)))
          << "length " << n;
    }
  }
}

// Every split of a message into pieces must give the one-shot digest: pieces
// around the block size cross the buffer in every way, and the lengths leave
// the padding on both sides of the one-or-two-block boundary.
TEST(HashCores, PiecewiseUpdatesEqualOneUpdate) {
  const std::vector<uint8_t> data = RandomBytes(1200, 2);
  for (const Core& core : kCores) {
    SCOPED_TRACE(core.name);
    // For b = 64 the lengths are 55, 56, 63, 64, 65, 183, 184 and 1200, and the pieces are 1, 7,
    // 8, 9, 63, 64, 65 and 131.
    const size_t b = core.blockSize;
    for (size_t length :
         {b - 9, b - 8, b - 1, b, b + 1, 2 * b + b - 9, 2 * b + b - 8, size_t(1200)}) {
      const Digest whole = core.hash(data.data(), length, 0);
      for (size_t piece :
           {size_t(1), size_t(7), size_t(8), size_t(9), b - 1, b, b + 1, 2 * b + 3}) {
        EXPECT_EQ(Hex(core.hash(data.data(), length, piece)), Hex(whole))
            << "length " << length << " piece " << piece;
      }
    }
  }
}

// 55 buffered bytes leave room for the 0x80 byte and the length in one block;
// 56 need a second block (111/112 for the SHA-512 family).
TEST(HashCores, PaddingAtTheOneOrTwoBlockBoundary) {
  const std::vector<uint8_t> data = RandomBytes(64 + 128 + 113, 3);
  for (size_t used : {55, 56}) {
    for (size_t whole : {0, 1}) {
      // This gives lengths 55, 56, 119 and 120.
      const size_t length = whole * 64 + used;
      Sha256Context ctx;
      ASSERT_EQ(Sha256Init(&ctx), 0);
      ASSERT_EQ(Sha256Update(&ctx, data.data(), length), 0);
      // After Update the whole blocks are already compressed: total counts their bytes (0 or 64)
      // and buffered holds the rest. For example, 120 bytes give total 64 and buffered 56.
      EXPECT_EQ(ctx.buffered, used);
      EXPECT_EQ(ctx.total, whole * 64);
      Digest out(32);
      ASSERT_EQ(Sha256Final(&ctx, out.data(), out.size()), 0);
      EXPECT_EQ(Hex(out), Hex(ReferenceDigest(EVP_sha256(), data.data(), length))) << length;
      // After Final, total holds the message length in bits, so 120 bytes become 960.
      EXPECT_EQ(ctx.total, length * 8);
    }
  }
  for (size_t used : {111, 112}) {
    for (size_t whole : {0, 1}) {
      const size_t length = whole * 128 + used;
      Sha512Context ctx;
      ASSERT_EQ(Sha512Init(&ctx), 0);
      ASSERT_EQ(Sha512Update(&ctx, data.data(), length), 0);
      // For 128-byte blocks the same edge lies at 111 and 112.
      EXPECT_EQ(ctx.buffered, used);
      Digest out(64);
      ASSERT_EQ(Sha512Final(&ctx, out.data(), out.size()), 0);
      EXPECT_EQ(Hex(out), Hex(ReferenceDigest(EVP_sha512(), data.data(), length))) << length;
    }
  }
  for (size_t used : {55, 56}) {
    Sha1Context ctx;
    Sha1Init(&ctx);
    Sha1Update(&ctx, data.data(), 64 + used);
    EXPECT_EQ(ctx.buffered, used);
    // 64 + used bytes compress one block and buffer the rest. Final adds one block for 55 and two
    // for 56, so blocks ends at 2 or 3.
    EXPECT_EQ(ctx.blocks, 1u);
    Sha1Final(&ctx);
    EXPECT_EQ(ctx.blocks, used == 55 ? 2u : 3u);
    const uint8_t* d = Sha1GetDigest(&ctx);
    EXPECT_EQ(Hex(Digest(d, d + 20)), Hex(ReferenceDigest(EVP_sha1(), data.data(), 64 + used)));
  }
}

TEST(HashCores, OneWholeBlockIntoAnEmptyBufferIsCompressedAtOnce) {
  const std::vector<uint8_t> data = RandomBytes(128, 4);
  Sha256Context c256;
  ASSERT_EQ(Sha256Init(&c256), 0);
  ASSERT_EQ(Sha256Update(&c256, data.data(), 64), 0);
  // A full block written into an empty buffer is compressed at once, leaving nothing buffered.
  EXPECT_EQ(c256.buffered, 0u);
  EXPECT_EQ(c256.total, 64u);
  Sha512Context c512;
  ASSERT_EQ(Sha512Init(&c512), 0);
  ASSERT_EQ(Sha512Update(&c512, data.data(), 128), 0);
  EXPECT_EQ(c512.buffered, 0u);
  EXPECT_EQ(c512.total, 128u);
  Sha1Context c1;
  Sha1Init(&c1);
  Sha1Update(&c1, data.data(), 64);
  EXPECT_EQ(c1.buffered, 0u);
  EXPECT_EQ(c1.blocks, 1u);
}

TEST(HashCores, NullArgumentsAndShortOutputs) {
  Sha256Context c256;
  Sha512Context c512;
  Md5Context md5;
  uint8_t out[64];
  // A null argument gives code 1; an output too small for the digest gives 2.
  EXPECT_EQ(Md5Init(nullptr), 1);
  EXPECT_EQ(Sha256Init(nullptr), 1);
  EXPECT_EQ(Sha224Init(nullptr), 1);
  EXPECT_EQ(Sha512Init(nullptr), 1);
  EXPECT_EQ(Sha384Init(nullptr), 1);
  EXPECT_EQ(Sha512_256Init(nullptr), 1);

  ASSERT_EQ(Sha256Init(&c256), 0);
  // A null data pointer is refused even when the length is 0.
  EXPECT_EQ(Sha256Update(&c256, nullptr, 0), 1);
  EXPECT_EQ(Sha256Update(nullptr, out, 1), 1);
  EXPECT_EQ(Sha256Final(&c256, out, 31), 2);
  EXPECT_EQ(Sha256Final(&c256, nullptr, 32), 1);
  EXPECT_EQ(Sha256Final(nullptr, out, 32), 1);
  // SHA-224 needs 28 bytes, so 27 is too short.
  EXPECT_EQ(Sha224Final(&c256, out, 27), 2);

  ASSERT_EQ(Sha512Init(&c512), 0);
  EXPECT_EQ(Sha512Update(&c512, nullptr, 0), 1);
  EXPECT_EQ(Sha512Update(nullptr, out, 1), 1);
  EXPECT_EQ(Sha512Final(&c512, out, 63), 2);
  EXPECT_EQ(Sha384Final(&c512, out, 47), 2);
  EXPECT_EQ(Sha512_256Final(&c512, out, 31), 2);
  EXPECT_EQ(Sha512Final(&c512, nullptr, 64), 1);
  EXPECT_EQ(Sha512Final(nullptr, out, 64), 1);

  ASSERT_EQ(Md5Init(&md5), 0);
  EXPECT_EQ(Md5Final(&md5, nullptr, 16), 1);
  EXPECT_EQ(Md5Final(nullptr, out, 16), 1);

  EXPECT_EQ(Sha256Hash(nullptr, 0, out, 32), 1);
  EXPECT_EQ(Sha256Hash(kNothing, 0, nullptr, 32), 1);
  EXPECT_EQ(Sha256Hash(kNothing, 0, out, 31), 2);
  EXPECT_EQ(Sha256Hash(nullptr, 0, out, 31), 1);  // data is checked first
  EXPECT_EQ(Sha512_256Hash(nullptr, 0, out, 32), 1);
  EXPECT_EQ(Sha512_256Hash(kNothing, 0, nullptr, 32), 1);
  EXPECT_EQ(Sha512_256Hash(kNothing, 0, out, 31), 2);
}

// A refused final step must leave the context as it was, so that a second
// call with a large enough buffer still gives the digest of the message.
TEST(HashCores, RefusedFinalLeavesTheMessageIntact) {
  const std::string msg = "The quick brown fox jumps over the lazy dog";
  const auto* p = reinterpret_cast<const uint8_t*>(msg.data());

  Md5Context md5;
  ASSERT_EQ(Md5Init(&md5), 0);
  Md5Update(&md5, p, msg.size());
  uint8_t out[64];
  std::memset(out, 0xEE, sizeof(out));
  // 15 bytes is one short of MD5's 16. The refusal writes nothing and leaves the message in the
  // context, so the next Final with 16 bytes still gives the right digest.
  EXPECT_EQ(Md5Final(&md5, out, 15), 2);
  EXPECT_EQ(out[0], 0xEE);
  ASSERT_EQ(Md5Final(&md5, out, 16), 0);
  EXPECT_EQ(Hex(Digest(out, out + 16)), Hex(ReferenceDigest(EVP_md5(), p, msg.size())));

  Sha256Context c256;
  ASSERT_EQ(Sha256Init(&c256), 0);
  ASSERT_EQ(Sha256Update(&c256, p, msg.size()), 0);
  // The same holds for SHA-256 with a 31-byte buffer, one short of 32.
  EXPECT_EQ(Sha256Final(&c256, out, 31), 2);
  ASSERT_EQ(Sha256Final(&c256, out, 32), 0);
  EXPECT_EQ(Hex(Digest(out, out + 32)), Hex(ReferenceDigest(EVP_sha256(), p, msg.size())));
}

// Only the digest's bytes are written; SHA-224 takes 28 to 31-byte buffers.
TEST(HashCores, LargerOutputKeepsItsTail) {
  const Digest expected = ReferenceDigest(EVP_sha224(), "abc", 3);
  for (size_t size = 28; size <= 31; ++size) {
    Sha256Context ctx;
    ASSERT_EQ(Sha224Init(&ctx), 0);
    ASSERT_EQ(Sha256Update(&ctx, "abc", 3), 0);
    std::vector<uint8_t> out(size, 0xEE);
    ASSERT_EQ(Sha224Final(&ctx, out.data(), out.size()), 0);
    EXPECT_EQ(Hex(Digest(out.begin(), out.begin() + 28)), Hex(expected));
    // For a 31-byte buffer, bytes 28 to 30 must still hold the 0xEE fill.
    for (size_t i = 28; i < size; ++i) EXPECT_EQ(out[i], 0xEE);
  }
  Sha512Context ctx;
  ASSERT_EQ(Sha384Init(&ctx), 0);
  ASSERT_EQ(Sha512Update(&ctx, "abc", 3), 0);
  std::vector<uint8_t> out(64, 0xEE);
  // SHA-384 accepts the 64-byte buffer and writes only its first 48 bytes.
  ASSERT_EQ(Sha384Final(&ctx, out.data(), out.size()), 0);
  EXPECT_EQ(Hex(Digest(out.begin(), out.begin() + 48)),
            Hex(ReferenceDigest(EVP_sha384(), "abc", 3)));
  for (size_t i = 48; i < 64; ++i) EXPECT_EQ(out[i], 0xEE);
}

TEST(HashCores, Sha1CompressTakesWholeBlocksOnly) {
  const std::vector<uint8_t> data = RandomBytes(200, 5);
  Sha1Context ctx;
  Sha1Init(&ctx);
  const uint8_t* p = data.data();
  uint64_t remaining = 63;
  // Sha1Compress takes only whole 64-byte blocks, advancing the pointer and cutting remaining by
  // what it used. 63 bytes make no block; 200 make three (192 bytes) and leave 8.
  Sha1Compress(&ctx, &p, &remaining);
  EXPECT_EQ(p, data.data());
  EXPECT_EQ(remaining, 63u);
  EXPECT_EQ(ctx.blocks, 0u);
  remaining = 200;
  Sha1Compress(&ctx, &p, &remaining);
  EXPECT_EQ(p, data.data() + 192);
  EXPECT_EQ(remaining, 8u);
  EXPECT_EQ(ctx.blocks, 3u);
}

// The bound SHA-1 and SHA-256 block functions are the extension forms where
// the processor has them, else the vector-schedule forms where it has AVX2 and
// BMI2; SHA-512 takes its vector form with AVX2 and BMI2.
TEST(ShaBlockFunctions, BindToTheBestFormTheProcessorRuns) {
#if SKERRY_HAVE_SHA_EXTENSIONS
  // When SKERRY_HAVE_SHA_EXTENSIONS is set, SHA-512 binds its vector form if the processor has
  // AVX2 and BMI2, else the portable form. SHA-1 and SHA-256 prefer the extension forms and fall
  // back to the portable ones only when neither feature set is present.
  EXPECT_EQ(Sha512BoundBlockFunction(), CpuHasAvx2Bmi2() ? &Sha512BlocksAvx2 : &Sha512BlocksPortable);
  if (CpuHasShaExtensions()) {
    EXPECT_EQ(Sha1BoundBlockFunction(), &Sha1BlocksShaExt);
    EXPECT_EQ(Sha256BoundBlockFunction(), &Sha256BlocksShaExt);
    return;
  }
  if (CpuHasAvx2Bmi2()) {
    EXPECT_EQ(Sha1BoundBlockFunction(), &Sha1BlocksAvx2);
    EXPECT_EQ(Sha256BoundBlockFunction(), &Sha256BlocksAvx2);
    return;
  }
#else
  // Without SKERRY_HAVE_SHA_EXTENSIONS, all three bind to their portable forms.
  EXPECT_EQ(Sha512BoundBlockFunction(), &Sha512BlocksPortable);
#endif
  EXPECT_EQ(Sha1BoundBlockFunction(), &Sha1BlocksPortable);
  EXPECT_EQ(Sha256BoundBlockFunction(), &Sha256BlocksPortable);
}

// Threads that hash at the same moment in a fresh process race for the first
// binding; each must see a usable block function and get the right digest.
TEST(ShaBlockFunctions, ConcurrentFirstUseIsSafe) {
  const std::vector<uint8_t> data = RandomBytes(10000, 6);
  const Digest expected1 = ReferenceDigest(EVP_sha1(), data.data(), data.size());
  const Digest expected256 = ReferenceDigest(EVP_sha256(), data.data(), data.size());
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread checks in and spins until all eight have, so the first hashes start close
      // together and race for the binding.
      ready.fetch_add(1);
      while (ready.load() < 8) {
      }
      // Even threads hash with SHA-1 and odd threads with SHA-256, so both bindings are raced at
      // once.
      if (t % 2 == 0) {
        if (Sha1(data.data(), data.size(), 0) != expected1) wrong.fetch_add(1);
      } else {
        if (Sha256OneShot(data.data(), data.size(), 0) != expected256) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  // wrong counts the threads whose digest differed from the OpenSSL digest.
  EXPECT_EQ(wrong.load(), 0);
}


}  // namespace
