// Tests of gzip and deflate body decoding: whole streams only, and a cap on what a body may inflate to.
#include "updater/net/transport/http/inflater.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "updater/net/transport/connection/net_result.h"

namespace {

// zlib's compression of data with the given window bits (31 gzip, 15 zlib).
std::string Compress(const std::string& data, int windowBits) {
  // Zero-initialising the stream leaves zalloc, zfree and opaque null, so zlib uses its default
  // allocator.
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY),
            Z_OK);
  // deflateBound gives the largest output this input can need, so a single Z_FINISH call ends the
  // stream, and total_out is then the exact size.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Text(const CBuffer& b) {
  // Copies the buffer's Length() bytes, so embedded zero bytes are kept.
  return std::string(reinterpret_cast<const char*>(b.Data()), b.Length());
}

// Feeds the stream in pieces of `piece` bytes; returns the first failure or 0.
int32_t InflateInPieces(CInflater* inflater, const std::string& data, size_t piece, CBuffer* out) {
  // The last piece is shorter when the size is not a multiple of piece: 10 bytes in pieces of 7
  // are fed as 7, then 3.
  for (size_t at = 0; at < data.size(); at += piece) {
    int32_t r = inflater->Inflate(data.data() + at, std::min(piece, data.size() - at), out);
    if (r != kNetOk) return r;
  }
  return kNetOk;
}

std::string Content() {
  std::string s;
  // Builds 5000 lines of about ten bytes each, roughly 50 KB. i * 7919 % 10007 makes the numbers
  // vary from line to line.
  for (int i = 0; i < 5000; ++i) s += "line " + std::to_string(i * 7919 % 10007) + "\n";
  return s;
}

TEST(CInflater, DecodesGzipAndZlibWrappedStreamsInAnyPieces) {
  const std::string content = Content();
  struct Case {
    uint32_t coding;
    int bits;
  } const cases[] = {{kCodingGzip, 31}, {kCodingDeflate, 15}};
  for (const Case& c : cases) {
    const std::string packed = Compress(content, c.bits);
    // Pieces of 1 and 7 bytes split the header, deflate blocks and trailer across calls.
    // packed.size() feeds the whole stream in one call.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, packed.size()}) {
      SCOPED_TRACE("coding " + std::to_string(c.coding) + ", pieces of " + std::to_string(piece));
      CInflater inflater;
      // A cap of 1 GiB is far above the content, so the cap never stops these streams.
      ASSERT_EQ(inflater.Init(c.coding, uint64_t{1} << 30), kNetOk);
      CBuffer out;
      ASSERT_EQ(InflateInPieces(&inflater, packed, piece, &out), kNetOk);
      // Finished must be true once the whole stream, trailer included, has been fed.
      EXPECT_TRUE(inflater.Finished());
      EXPECT_EQ(Text(out), content);
    }
  }
}

TEST(CInflater, RefusesBrokenCutTrailedAndOversizedStreams) {
  const std::string content = Content();
  const std::string gzip = Compress(content, 31);
  std::string corrupt = gzip;
  // XOR with 0x55 flips four bits of the byte in the middle of the compressed data.
  corrupt[corrupt.size() / 2] ^= 0x55;
  std::string badCrc = gzip;
  badCrc[badCrc.size() - 6] ^= 1;  // the CRC-32 in the gzip trailer

  struct Case {
    const char* what;
    uint32_t coding;
    std::string data;
    uint64_t limit;
    int32_t inflate;  // result of feeding the data
    bool finished;
  } const cases[] = {
      {"flipped bits in the middle", kCodingGzip, corrupt, 1u << 30, kNetErrDecode, false},
      {"wrong CRC in the trailer", kCodingGzip, badCrc, 1u << 30, kNetErrDecode, false},
      {"not gzip at all", kCodingGzip, "plain text, not compressed", 1u << 30, kNetErrDecode,
       false},
      {"zlib data announced as gzip", kCodingGzip, Compress(content, 15), 1u << 30,
       kNetErrDecode, false},
      // Cut streams decode without error but never reach their end.
      {"cut before the trailer", kCodingGzip, gzip.substr(0, gzip.size() - 4), 1u << 30, kNetOk,
       false},
      {"cut in half", kCodingDeflate, Compress(content, 15).substr(0, 100), 1u << 30, kNetOk,
       false},
      {"bytes after the end of the stream", kCodingGzip, gzip + "x", 1u << 30, kNetErrDecode,
       true},
      {"a second gzip member", kCodingGzip, gzip + gzip, 1u << 30, kNetErrDecode, true},
      {"one byte over the cap", kCodingGzip, gzip, content.size() - 1, kNetErrDecode, false},
      {"exactly at the cap", kCodingGzip, gzip, content.size(), kNetOk, true},
  };
  // Each case gets a fresh inflater and feeds all its data in a single call.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CInflater inflater;
    ASSERT_EQ(inflater.Init(c.coding, c.limit), kNetOk);
    CBuffer out;
    EXPECT_EQ(inflater.Inflate(c.data.data(), c.data.size(), &out), c.inflate);
    // Finished is reported apart from the result. Trailing bytes and a second gzip member fail
    // only after the first member has ended, so they pair kNetErrDecode with true.
    EXPECT_EQ(inflater.Finished(), c.finished);
    // Output never exceeds the cap, even when decoding stops on it. The cap is inclusive:
    // content.size() passes, while one byte less fails.
    EXPECT_LE(out.Length(), c.limit);
  }
}

TEST(CInflater, StopsABombAtTheCap) {
  // 16 MiB of zeros pack into about 16 KiB.
  const std::string bomb = Compress(std::string(16u << 20, '\0'), 31);
  // The compressed form is under 64 KiB while it would inflate to 16 MiB, so only the cap can stop
  // it.
  ASSERT_LT(bomb.size(), 64u * 1024);
  CInflater inflater;
  ASSERT_EQ(inflater.Init(kCodingGzip, 1u << 20), kNetOk);
  CBuffer out;
  // With 4096-byte pieces the 1 MiB cap is crossed partway through the stream. The call that
  // crosses it fails, and output stays at or below the cap.
  EXPECT_EQ(InflateInPieces(&inflater, bomb, 4096, &out), kNetErrDecode);
  EXPECT_LE(out.Length(), 1u << 20);
}

TEST(CInflater, StartsOnlyForKnownCodings) {
  CInflater inflater;
  EXPECT_EQ(inflater.Init(kCodingNone, 100), kNetErrNotImplemented);
  // kCodingNone and the unknown coding 7 are both refused. Inflate after a refused Init then fails
  // with kNetErrDecode.
  EXPECT_EQ(inflater.Init(7, 100), kNetErrNotImplemented);
  CBuffer out;
  EXPECT_EQ(inflater.Inflate("x", 1, &out), kNetErrDecode);
  // Init again after End.
  ASSERT_EQ(inflater.Init(kCodingDeflate, 100), kNetOk);
  // End releases the stream, so a second Init on the same object starts afresh.
  inflater.End();
  ASSERT_EQ(inflater.Init(kCodingDeflate, 100), kNetOk);
  const std::string packed = Compress("abc", 15);
  EXPECT_EQ(inflater.Inflate(packed.data(), packed.size(), &out), kNetOk);
  EXPECT_EQ(Text(out), "abc");
}

}  // namespace
