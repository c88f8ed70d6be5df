// CInflater: gzip and deflate content decoding of response bodies, with a cap on the decoded size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/platform/text/buffer.h"

struct z_stream_s;

// Content codings of a response.
enum : uint32_t {
  kCodingNone = 0,
  kCodingGzip = 1,     // gzip wrapper
  kCodingDeflate = 2,  // zlib wrapper
};

// One per body transfer. A body is whole only when its stream reached its end
// (Finished) and nothing followed it.
class CInflater {
 public:
  static constexpr size_t kBlockSize = 4096;

  CInflater();
  ~CInflater();
  CInflater(const CInflater&) = delete;
  CInflater& operator=(const CInflater&) = delete;

  // Starts decoding `coding` with at most `limit` decoded bytes. 0, or 3 for
  // kCodingNone, an unknown coding or a zlib failure.
  [[nodiscard]] int32_t Init(uint32_t coding, uint64_t limit);

  // Decodes `length` bytes and appends the output to `out`. 0; 4100 for data
  // that does not decode, for bytes after the end of the stream and for output
  // beyond the limit; 12545 when out cannot grow.
  [[nodiscard]] int32_t Inflate(const void* data, size_t length, CBuffer* out);

  // True once the stream's end has been decoded.
  bool Finished() const { return finished_; }

  // Releases the zlib stream; Init may follow.
  void End();

 private:
  std::unique_ptr<z_stream_s> stream_;
  bool initialised_ = false;
  bool finished_ = false;
  uint64_t produced_ = 0;
  uint64_t limit_ = 0;
  uint8_t block_[kBlockSize];
};
