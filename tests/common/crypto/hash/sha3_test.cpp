// SHA-3 sponge behaviour: rate boundaries, return codes and reuse of a context.
#include "common/crypto/hash/sha3.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/common/crypto/hash/reference_digest.h"

namespace {

// One row per SHA-3 output size; rate is the bytes absorbed per permutation and equals 200 − 2 ×
// digestSize, e.g. 200 − 2 × 32 = 136 for SHA3-256.
struct Variant {
  const char* name;
  int (*init)(Sha3Context*);
  int (*final)(Sha3Context*, uint8_t*, size_t);
  const EVP_MD* (*reference)();
  uint32_t rate;
  size_t digestSize;
};

const Variant kVariants[] = {
    {"SHA3-224", Sha3_224Init, Sha3_224Final, EVP_sha3_224, 144, 28},
    {"SHA3-256", Sha3_256Init, Sha3_256Final, EVP_sha3_256, 136, 32},
    {"SHA3-384", Sha3_384Init, Sha3_384Final, EVP_sha3_384, 104, 48},
    {"SHA3-512", Sha3_512Init, Sha3_512Final, EVP_sha3_512, 72, 64},
};

TEST(Sha3, InitSetsTheVariantsSponge) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    Sha3Context ctx;
    // Filling the context with 0xAB first means each checked field passes only if init wrote it,
    // not because the stack happened to be zero.
    std::memset(&ctx, 0xAB, sizeof(ctx));
    ASSERT_EQ(v.init(&ctx), 0);
    for (uint64_t lane : ctx.lanes) EXPECT_EQ(lane, 0u);
    EXPECT_EQ(ctx.rate, v.rate);
    EXPECT_EQ(ctx.position, 0u);
    // All four variants expect the same domain byte; only the rate tells them apart.
    EXPECT_EQ(ctx.domainByte, 0x06);
    EXPECT_EQ(ctx.squeezing, 0);
    // Init on a null context returns 1, the same code Update and Final give below for null
    // arguments.
    EXPECT_EQ(v.init(nullptr), 1);
  }
}

// A null pointer with length 0 is an empty update, not an error.
TEST(Sha3, EmptyMessageThroughANullUpdate) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    Sha3Context ctx;
    ASSERT_EQ(v.init(&ctx), 0);
    EXPECT_EQ(Sha3Update(&ctx, nullptr, 0), 0);
    Digest out(v.digestSize);
    ASSERT_EQ(v.final(&ctx, out.data(), out.size()), 0);
    EXPECT_EQ(Hex(out), Hex(ReferenceDigest(v.reference(), "", 0)));
  }
  Sha3Context ctx;
  ASSERT_EQ(Sha3_256Init(&ctx), 0);
  // A null context, or null data with a nonzero length, returns 1; position staying 0 shows the
  // refused update absorbed nothing.
  EXPECT_EQ(Sha3Update(nullptr, "x", 1), 1);
  EXPECT_EQ(Sha3Update(&ctx, nullptr, 1), 1);
  EXPECT_EQ(ctx.position, 0u);
}

// Exactly one rate of input permutes while absorbing and leaves position 0;
// the final step then pads a fresh block.
TEST(Sha3, MessageOfExactlyOneRate) {
  // 200 bytes cover the largest rate, 144, so every variant can draw one full block from them.
  const std::vector<uint8_t> data = RandomBytes(200, 11);
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    Sha3Context ctx;
    ASSERT_EQ(v.init(&ctx), 0);
    // rate − 1 bytes, e.g. 135 for SHA3-256, stop one short of a block, so position counts
    // buffered bytes and no permutation has run yet.
    ASSERT_EQ(Sha3Update(&ctx, data.data(), v.rate - 1), 0);
    EXPECT_EQ(ctx.position, v.rate - 1);
    // The last byte completes the block, and position returning to 0 shows the permutation ran
    // inside Update rather than waiting for Final.
    ASSERT_EQ(Sha3Update(&ctx, data.data() + v.rate - 1, 1), 0);
    EXPECT_EQ(ctx.position, 0u);
    // Without the permutation the state would hold the input bytes as they came.
    uint64_t unpermuted[25] = {};
    // Absorbing into an all-zero state leaves exactly the input bytes, so this array is what the
    // lanes would hold had the block only been absorbed.
    std::memcpy(unpermuted, data.data(), v.rate);
    EXPECT_NE(std::memcmp(ctx.lanes, unpermuted, sizeof(unpermuted)), 0);
    Digest out(v.digestSize);
    ASSERT_EQ(v.final(&ctx, out.data(), out.size()), 0);
    EXPECT_EQ(Hex(out), Hex(ReferenceDigest(v.reference(), data.data(), v.rate)));
  }
}

// SHA3-224 needs 28 output bytes; asking with 27 returns 2, and the whole-context compare and
// out[0] still 0xEE show nothing was written or changed.
TEST(Sha3, ShortOutputIsRefusedAndChangesNothing) {
  const std::string msg = "abc";
  Sha3Context ctx;
  ASSERT_EQ(Sha3_224Init(&ctx), 0);
  ASSERT_EQ(Sha3Update(&ctx, msg.data(), msg.size()), 0);
  Sha3Context before;
  std::memcpy(&before, &ctx, sizeof(ctx));
  uint8_t out[64];
  std::memset(out, 0xEE, sizeof(out));
  EXPECT_EQ(Sha3_224Final(&ctx, out, 27), 2);
  EXPECT_EQ(std::memcmp(&before, &ctx, sizeof(ctx)), 0);
  EXPECT_EQ(out[0], 0xEE);
  // Both null refusals come before the successful Final, so the context is still unfinalized when
  // it is used for real at the next step.
  EXPECT_EQ(Sha3_224Final(&ctx, nullptr, 28), 1);
  EXPECT_EQ(Sha3_224Final(nullptr, out, 28), 1);
  ASSERT_EQ(Sha3_224Final(&ctx, out, 28), 0);
  EXPECT_EQ(Hex(Digest(out, out + 28)), Hex(ReferenceDigest(EVP_sha3_224(), "abc", 3)));
  // Final writes only digestSize bytes even though the buffer holds 64.
  EXPECT_EQ(out[28], 0xEE);

  // The same context is reused across variants, so init must reset whatever Final left behind;
  // each variant refuses digestSize − 1.
  for (const Variant& v : kVariants) {
    ASSERT_EQ(v.init(&ctx), 0);
    EXPECT_EQ(v.final(&ctx, out, v.digestSize - 1), 2) << v.name;
  }
}

// The final step wipes the state, so one context hashes message after message.
TEST(Sha3, ContextIsReadyForTheNextMessageAfterFinal) {
  // 300 bytes span at least two full blocks for every variant (300 / 144 = 2 for SHA3-224).
  const std::vector<uint8_t> first = RandomBytes(300, 12);
  const std::vector<uint8_t> second = RandomBytes(77, 13);
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    Sha3Context ctx;
    ASSERT_EQ(v.init(&ctx), 0);
    Digest out(v.digestSize);
    ASSERT_EQ(Sha3Update(&ctx, first.data(), first.size()), 0);
    ASSERT_EQ(v.final(&ctx, out.data(), out.size()), 0);
    EXPECT_EQ(Hex(out), Hex(ReferenceDigest(v.reference(), first.data(), first.size())));
    for (uint64_t lane : ctx.lanes) EXPECT_EQ(lane, 0u);
    EXPECT_EQ(ctx.position, 0u);
    EXPECT_EQ(ctx.squeezing, 0);
    EXPECT_EQ(ctx.rate, v.rate);
    // No init call comes between the messages; the state checked above must be enough.
    ASSERT_EQ(Sha3Update(&ctx, second.data(), second.size()), 0);
    ASSERT_EQ(v.final(&ctx, out.data(), out.size()), 0);
    EXPECT_EQ(Hex(out), Hex(ReferenceDigest(v.reference(), second.data(), second.size())));
  }
}

// Misaligned starts exercise the byte path before the lane-wide path.
TEST(Sha3, UnalignedPositionsAndSources) {
  const std::vector<uint8_t> data = RandomBytes(1000, 14);
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    // Heads 0 to 8 put the 500-byte run at every offset within an 8-byte lane and one past it, and
    // starting at data + 1 misaligns the source too.
    for (size_t head = 0; head < 9; ++head) {
      Sha3Context ctx;
      ASSERT_EQ(v.init(&ctx), 0);
      ASSERT_EQ(Sha3Update(&ctx, data.data() + 1, head), 0);
      ASSERT_EQ(Sha3Update(&ctx, data.data() + 1 + head, 500), 0);
      Digest out(v.digestSize);
      ASSERT_EQ(v.final(&ctx, out.data(), out.size()), 0);
      // The reference hashes the same head + 500 bytes in one piece, so splitting them over two
      // updates must not change the digest.
      EXPECT_EQ(Hex(out), Hex(ReferenceDigest(v.reference(), data.data() + 1, head + 500)))
          << "head " << head;
    }
  }
}

}  // namespace
