// CInflater: gzip and deflate content decoding of response bodies, with a cap on the decoded size.
#include "updater/net/transport/http/inflater.h"

#include <zlib.h>

#include <climits>
#include <cstring>
#include <new>

#include "updater/net/transport/connection/net_result.h"

namespace {

constexpr int kGzipWindowBits = 31;  // 15 and the gzip wrapper
constexpr int kZlibWindowBits = 15;

}  // namespace

CInflater::CInflater() = default;

CInflater::~CInflater() { End(); }

int32_t CInflater::Init(uint32_t coding, uint64_t limit) {
  End();
  int bits;
  if (coding == kCodingGzip) {
    bits = kGzipWindowBits;
  } else if (coding == kCodingDeflate) {
    bits = kZlibWindowBits;
  } else {
    return kNetErrNotImplemented;
  }
  if (!stream_) {
    stream_.reset(new (std::nothrow) z_stream_s);
    if (!stream_) return kNetErrNotImplemented;
  }
  std::memset(stream_.get(), 0, sizeof(z_stream_s));
  if (inflateInit2(stream_.get(), bits) != Z_OK) return kNetErrNotImplemented;
  initialised_ = true;
  finished_ = false;
  produced_ = 0;
  limit_ = limit;
  return kNetOk;
}

int32_t CInflater::Inflate(const void* data, size_t length, CBuffer* out) {
  if (!initialised_ || out == nullptr) return kNetErrDecode;
  if (length == 0) return kNetOk;
  // Whatever follows the end of the stream is not part of the content.
  if (finished_) return kNetErrDecode;
  z_stream_s* z = stream_.get();
  const auto* next = static_cast<const uint8_t*>(data);
  size_t left = length;
  for (;;) {
    uInt feed = left > UINT_MAX ? UINT_MAX : static_cast<uInt>(left);
    z->next_in = const_cast<Bytef*>(next);
    z->avail_in = feed;
    z->next_out = block_;
    z->avail_out = kBlockSize;
    int r = inflate(z, Z_NO_FLUSH);
    size_t used = feed - z->avail_in;
    next += used;
    left -= used;
    if (r == Z_NEED_DICT || r == Z_STREAM_ERROR || r == Z_DATA_ERROR || r == Z_MEM_ERROR) {
      return kNetErrDecode;
    }
    size_t produced = kBlockSize - z->avail_out;
    if (produced != 0) {
      if (produced > limit_ - produced_) return kNetErrDecode;
      produced_ += produced;
      if (out->Append(block_, produced) == kBufferFailed) return kNetErrNoMemory;
    }
    if (r == Z_STREAM_END) {
      finished_ = true;
      return left == 0 ? kNetOk : kNetErrDecode;
    }
    // zlib keeps no input back while it has room for output, so a block that
    // was not filled means the input is used up.
    if (produced < kBlockSize && left == 0) return kNetOk;
    if (produced == 0 && used == 0) return kNetOk;
  }
}

void CInflater::End() {
  if (initialised_) inflateEnd(stream_.get());
  initialised_ = false;
}
