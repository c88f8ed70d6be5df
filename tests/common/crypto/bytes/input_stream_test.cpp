// Memory and binary input streams: typed big-endian reads, seeks, skips and statuses.
#include "common/crypto/bytes/input_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A memory stream over `bytes` with a binary stream on top.
struct Streams {
  // The memory stream points into `data` without owning it (the false flag), so `data` is declared
  // first. It is filled before Open takes its address, and it is destroyed after both streams.
  explicit Streams(const Bytes& bytes) : data(bytes) {
    EXPECT_EQ(memory.Open(data.data(), data.size(), false), kStreamOk);
    EXPECT_EQ(binary.Attach(&memory), kStreamOk);
  }
  // Starting at 99 means a GetPosition that fails without writing shows up as 99 rather than a
  // believable 0.
  uint64_t Position() {
    uint64_t p = 99;
    EXPECT_EQ(binary.GetPosition(&p), kStreamOk);
    return p;
  }
  Bytes data;
  MemoryInputStream memory;
  BinaryInputStream binary;
};

// Hands out at most `piece` bytes per read, and reports end of data when it
// runs out, as a network-backed stream might.
class TrickleStream : public IInputStream {
 public:
  // Each Read or Visit hands out at most piece_ bytes. A piece of 0 would make every call before
  // the end return kStreamOk with 0 bytes.
  TrickleStream(Bytes bytes, uint64_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
  int32_t Close() override { return kStreamOk; }
  int32_t GetRemaining(uint64_t* count) override {
    *count = bytes_.size() - at_;
    return kStreamOk;
  }
  // kStreamEnd comes only when at_ already sits at the end; the call that drains the last bytes
  // still returns kStreamOk. With 10 bytes and piece 7, reads of 100 give 7 (Ok), then 3 (Ok),
  // then 0 (kStreamEnd).
  int32_t Read(void* destination, uint64_t count, uint64_t* read) override {
    *read = 0;
    if (at_ == bytes_.size()) return kStreamEnd;
    uint64_t n = std::min<uint64_t>({count, piece_, bytes_.size() - at_});
    std::memcpy(destination, bytes_.data() + at_, n);
    at_ += n;
    *read = n;
    return kStreamOk;
  }
  // The consumer sees bytes_ in place, always with offset 0. at_ moves only by the count the
  // consumer reports taken, and only when it returns kStreamOk. Visit itself returns kStreamOk
  // either way, so the running offsets checked in the visiting test come from BinaryInputStream.
  int32_t Visit(InputStreamConsumer consumer, void* context, uint64_t maximum,
                uint64_t* consumed) override {
    *consumed = 0;
    if (at_ == bytes_.size()) return kStreamEnd;
    uint64_t n = std::min<uint64_t>({maximum, piece_, bytes_.size() - at_});
    uint64_t taken = 0;
    if (consumer(this, context, bytes_.data() + at_, 0, n, &taken) == kStreamOk) {
      at_ += taken;
      *consumed = taken;
    }
    return kStreamOk;
  }
  // With seek refused, InputStreamSkip has to fall back to visiting, which the skip test depends
  // on.
  int32_t Seek(int64_t, int32_t) override { return kStreamNotOffered; }
  int32_t GetPosition(uint64_t* position) override {
    *position = at_;
    return kStreamOk;
  }

 private:
  Bytes bytes_;
  uint64_t piece_;
  // at_ counts the bytes handed out so far, so it is both the position and the split between
  // consumed and remaining bytes.
  uint64_t at_ = 0;
};

// All 20 bytes are read: 4 + 4 + 2 + 8 + 1 + 1. The bytes 00 00 01 02 read big-endian give 258,
// the same bytes read little-endian give 0x02010000, and the boolean read turns 0x7F into 1 rather
// than 0x7F.
TEST(InputStream, TypedReadsAreBigEndian) {
  Streams s({0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x01, 0x02, 0xAB, 0xCD, 0x01, 0x02, 0x03, 0x04,
             0x05, 0x06, 0x07, 0x08, 0x7F, 0x00});
  uint32_t v32 = 0;
  ASSERT_EQ(s.binary.ReadUInt32(&v32), kStreamOk);
  EXPECT_EQ(v32, 258u);
  ASSERT_EQ(s.binary.ReadUInt32LE(&v32), kStreamOk);
  EXPECT_EQ(v32, 0x02010000u);
  uint16_t v16 = 0;
  ASSERT_EQ(s.binary.ReadUInt16(&v16), kStreamOk);
  EXPECT_EQ(v16, 0xABCD);
  uint64_t v64 = 0;
  ASSERT_EQ(s.binary.ReadUInt64(&v64), kStreamOk);
  EXPECT_EQ(v64, 0x0102030405060708u);
  uint8_t flag = 9;
  ASSERT_EQ(s.binary.ReadBoolean(&flag), kStreamOk);
  EXPECT_EQ(flag, 1);
  ASSERT_EQ(s.binary.ReadBoolean(&flag), kStreamOk);
  EXPECT_EQ(flag, 0);
  uint8_t byte = 0;
  EXPECT_EQ(s.binary.ReadByte(&byte), kStreamShortRead);  // at the end
  EXPECT_EQ(s.binary.ReadBoolean(&flag), kStreamShortRead);
  EXPECT_EQ(flag, 0);  // nothing stored on failure
}

// From three bytes the first ReadUInt16 takes 01 02. The second finds one byte, consumes it anyway
// (position 3) and reports a short read. Likewise the 64-bit read over seven bytes eats all seven,
// so the next 32-bit read finds nothing.
TEST(InputStream, ShortTypedReadsGive15AndConsumeWhatWasThere) {
  Streams s({0x01, 0x02, 0x03});
  uint16_t v16 = 0;
  ASSERT_EQ(s.binary.ReadUInt16(&v16), kStreamOk);
  EXPECT_EQ(s.binary.ReadUInt16(&v16), kStreamShortRead);
  EXPECT_EQ(s.Position(), 3u);
  Streams t({1, 2, 3, 4, 5, 6, 7});
  uint64_t v64 = 0;
  EXPECT_EQ(t.binary.ReadUInt64(&v64), kStreamShortRead);
  uint32_t v32 = 0;
  EXPECT_EQ(t.binary.ReadUInt32(&v32), kStreamShortRead);  // nothing left
  // A null destination is rejected as invalid even when the stream has nothing left.
  EXPECT_EQ(t.binary.ReadUInt32(nullptr), kStreamInvalid);
}

TEST(InputStream, SeekAndSkipBounds) {
  Streams s(Bytes(10, 0xEE));
  EXPECT_EQ(s.binary.Seek(11, 0), kStreamInvalid);  // size + 1
  EXPECT_EQ(s.binary.Seek(-1, 0), kStreamInvalid);
  EXPECT_EQ(s.binary.Seek(0, 3), kStreamInvalid);   // unknown origin
  // These offsets would overflow when added to a base; both are refused, and the position check
  // after them shows that no refused seek moved the stream.
  EXPECT_EQ(s.binary.Seek(INT64_MAX, 1), kStreamInvalid);
  EXPECT_EQ(s.binary.Seek(INT64_MIN, 2), kStreamInvalid);
  EXPECT_EQ(s.Position(), 0u);
  // Seeking to exactly the size is allowed: that is the end position, with 0 bytes remaining.
  ASSERT_EQ(s.binary.Seek(10, 0), kStreamOk);  // exactly the size
  uint64_t left = 99;
  ASSERT_EQ(s.binary.GetRemaining(&left), kStreamOk);
  EXPECT_EQ(left, 0u);
  uint8_t buf[4];
  uint64_t got = 99;
  // The memory stream answers a read at the end with kStreamOk and 0 bytes, unlike TrickleStream,
  // which answers kStreamEnd.
  EXPECT_EQ(s.memory.Read(buf, 4, &got), kStreamOk);  // at the end: 0 bytes
  EXPECT_EQ(got, 0u);
  // Origin 2 counts from the end and origin 1 from the current position: -1 from the end of 10
  // gives 9, then -4 from there gives 5.
  ASSERT_EQ(s.binary.Seek(-1, 2), kStreamOk);
  EXPECT_EQ(s.Position(), 9u);
  ASSERT_EQ(s.binary.Seek(-4, 1), kStreamOk);
  EXPECT_EQ(s.Position(), 5u);

  // Skipping 10 with 5 left: the seek target lies outside, position kept.
  EXPECT_EQ(InputStreamSkip(&s.binary, 10), kStreamInvalid);
  // The target 5 + 10 passes the size of 10, so the skip is refused before anything moves.
  EXPECT_EQ(s.Position(), 5u);
  EXPECT_EQ(InputStreamSkip(&s.binary, 5), kStreamOk);
  EXPECT_EQ(s.Position(), 10u);
  EXPECT_EQ(InputStreamSkip(&s.binary, 0), kStreamOk);
  EXPECT_EQ(InputStreamSkip(nullptr, 1), kStreamInvalid);
}

// The trickle source refuses Seek, so the skip visits 3000-byte pieces in turn: 3000, 3000 and
// 1000 reach 7000. The second skip finds only 3000 of 5000 bytes left and reports
// kStreamShortSkip.
TEST(InputStream, SkipFallsBackToVisitingWhenSeekIsNotOffered) {
  TrickleStream trickle(Bytes(10000, 1), 3000);
  BinaryInputStream binary;
  binary.Attach(&trickle);
  EXPECT_EQ(InputStreamSkip(&binary, 7000), kStreamOk);
  uint64_t at = 0;
  ASSERT_EQ(trickle.GetPosition(&at), kStreamOk);
  EXPECT_EQ(at, 7000u);
  EXPECT_EQ(InputStreamSkip(&binary, 5000), kStreamShortSkip);
}

TEST(InputStream, BinaryReadGathersPiecesUntilTheEnd) {
  Bytes data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  TrickleStream trickle(data, 7);
  BinaryInputStream binary;
  binary.Attach(&trickle);
  uint32_t v = 0;
  // ReadUInt32 asks the source for only 4 bytes, so bytes 0 to 3 give 0x00010203 and the first
  // 7-byte piece is not drained.
  ASSERT_EQ(binary.ReadUInt32(&v), kStreamOk);
  EXPECT_EQ(v, 0x00010203u);
  Bytes rest(200);
  uint64_t got = 0;
  // The 96 remaining bytes are gathered 7 at a time (13 pieces of 7, then 5). The source's final
  // call reports the end, but because bytes were gathered the binary read returns kStreamOk with
  // 96.
  ASSERT_EQ(binary.Read(rest.data(), rest.size(), &got), kStreamOk);  // ends with 3: success
  EXPECT_EQ(got, 96u);
  EXPECT_EQ(rest[0], 4);
  EXPECT_EQ(rest[95], 99);
  // With nothing gathered, the source's end status passes through and the count is 0.
  EXPECT_EQ(binary.Read(rest.data(), 1, &got), kStreamEnd);  // nothing gathered
  EXPECT_EQ(got, 0u);
}

TEST(InputStream, VisitHandsOutTheStreamsOwnBytes) {
  Streams s({1, 2, 3, 4, 5, 6});
  struct Sink {
    Bytes seen;
    std::vector<uint64_t> offsets;
  } sink;
  auto consumer = [](IInputStream*, void* context, const uint8_t* source, uint64_t offset,
                     uint64_t count, uint64_t* taken) -> int32_t {
    auto* k = static_cast<Sink*>(context);
    k->seen.insert(k->seen.end(), source, source + count);
    k->offsets.push_back(offset);
    *taken = count;
    return kStreamOk;
  };
  uint64_t consumed = 0;
  // A Visit of at most 4 bytes out of six hands out bytes 1 to 4 in place and moves the shared
  // position to 4.
  ASSERT_EQ(s.binary.Visit(consumer, &sink, 4, &consumed), kStreamOk);
  EXPECT_EQ(consumed, 4u);
  EXPECT_EQ(sink.seen, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(s.Position(), 4u);

  // A failing consumer leaves the position where it was.
  auto refuse = [](IInputStream*, void*, const uint8_t*, uint64_t, uint64_t, uint64_t* taken) -> int32_t {
    *taken = 1;
    return 77;
  };
  // The refusing consumer claims 1 byte but returns 77, not kStreamOk, so nothing is counted.
  // Visit still reports kStreamOk, and the binary stream's position, taken from the memory stream
  // under it, stays at 4.
  ASSERT_EQ(s.memory.Visit(refuse, nullptr, 2, &consumed), kStreamOk);
  EXPECT_EQ(s.Position(), 4u);

  // Through the binary stream over a trickling source the destination offset
  // runs on from round to round.
  TrickleStream trickle({10, 11, 12, 13, 14}, 2);
  BinaryInputStream binary;
  binary.Attach(&trickle);
  Sink more;
  // Rounds of 2, 2 and 1 bytes from the trickle source arrive at offsets 0, 2 and 4, and consumed
  // sums them to 5.
  ASSERT_EQ(binary.Visit(consumer, &more, 100, &consumed), kStreamOk);
  EXPECT_EQ(consumed, 5u);
  EXPECT_EQ(more.seen, (Bytes{10, 11, 12, 13, 14}));
  EXPECT_EQ(more.offsets, (std::vector<uint64_t>{0, 2, 4}));
}

TEST(InputStream, ClosedAndUnattachedStreams) {
  MemoryInputStream memory;
  uint64_t v = 0;
  uint8_t buf[2];
  // An unopened memory stream answers every call with kStreamNoBuffer.
  EXPECT_EQ(memory.GetRemaining(&v), kStreamNoBuffer);
  EXPECT_EQ(memory.Read(buf, 1, &v), kStreamNoBuffer);
  EXPECT_EQ(memory.Seek(0, 0), kStreamNoBuffer);
  EXPECT_EQ(memory.GetPosition(&v), kStreamNoBuffer);
  // Open refuses both an empty buffer and a null one.
  EXPECT_EQ(memory.Open(buf, 0, false), kStreamInvalid);
  EXPECT_EQ(memory.Open(nullptr, 5, false), kStreamInvalid);
  // The missing buffer is reported ahead of the null destination.
  EXPECT_EQ(memory.Read(nullptr, 1, &v), kStreamNoBuffer);

  BinaryInputStream binary;
  uint8_t b = 0;
  uint16_t w = 0;
  // An unattached binary stream gives kStreamNotAttached for both plain and typed calls.
  EXPECT_EQ(binary.Close(), kStreamNotAttached);
  EXPECT_EQ(binary.GetRemaining(&v), kStreamNotAttached);
  EXPECT_EQ(binary.Read(buf, 1, &v), kStreamNotAttached);
  EXPECT_EQ(binary.Visit(SkipConsumer, nullptr, 1, &v), kStreamNotAttached);
  EXPECT_EQ(binary.Seek(0, 0), kStreamNotAttached);
  EXPECT_EQ(binary.GetPosition(&v), kStreamNotAttached);
  EXPECT_EQ(binary.ReadByte(&b), kStreamNotAttached);
  EXPECT_EQ(binary.ReadBoolean(&b), kStreamNotAttached);
  EXPECT_EQ(binary.ReadUInt16(&w), kStreamNotAttached);

  // An owned buffer is freed on close (ASan reports it otherwise), and the
  // stream is closed afterwards.
  auto* owned = static_cast<uint8_t*>(std::malloc(8));
  std::memset(owned, 0, 8);
  // The true flag hands ownership of the malloc'd block to the stream.
  ASSERT_EQ(memory.Open(owned, 8, true), kStreamOk);
  binary.Attach(&memory);
  // Closing through the binary stream closes the memory stream under it, which then has no buffer.
  EXPECT_EQ(binary.Close(), kStreamOk);
  EXPECT_EQ(memory.GetRemaining(&v), kStreamNoBuffer);
  auto* again = static_cast<uint8_t*>(std::malloc(8));
  ASSERT_EQ(memory.Open(again, 8, true), kStreamOk);  // freed by the destructor

  // A null destination is refused by the copy.
  MemoryInputStream other;
  ASSERT_EQ(other.Open(buf, 2, false), kStreamOk);
  // Read still returns kStreamOk, with 0 bytes, so a caller has to check the count and not just
  // the status.
  EXPECT_EQ(other.Read(nullptr, 1, &v), kStreamOk);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(CopyConsumer(nullptr, nullptr, buf, 0, 1, &v), kStreamInvalid);
}

}  // namespace
