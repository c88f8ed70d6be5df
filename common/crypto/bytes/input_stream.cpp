// Memory, file and binary input streams and the skip helper.
#include "common/crypto/bytes/input_stream.h"

#include <cstdlib>
#include <cstring>

#include "common/platform/os/os_file.h"

namespace {

// Where a seek from `origin` (0 start, 1 position, 2 end) by `offset` lands
// in a stream of `size` bytes; false for another origin or a place outside.
bool SeekTarget(uint64_t position, uint64_t size, int64_t offset, int32_t origin, uint64_t* target) {
  // The arithmetic runs in 128 bits so that base + offset cannot overflow for any 64-bit size and
  // offset. For example, position 10, size 20, offset -15 and origin 1 give -5, which is refused,
  // while origin 2 with offset 0 lands exactly on the end and is allowed.
  __int128 base = 0;
  switch (origin) {
    case 0: base = 0; break;
    case 1: base = position; break;
    case 2: base = size; break;
    default: return false;
  }
  const __int128 place = base + offset;
  // A target equal to size is accepted; it leaves zero bytes remaining rather than failing.
  if (place < 0 || place > static_cast<__int128>(size)) return false;
  *target = static_cast<uint64_t>(place);
  return true;
}

// Hands a binary stream's consumer the running destination offset.
struct ForwardContext {
  IInputStream* binary;
  InputStreamConsumer consumer;
  void* context;
  // Lets each round of BinaryInputStream::Visit continue the caller's destination offsets where
  // the previous round stopped.
  uint64_t done;    // bytes consumed in earlier rounds
  // Read back after the inner visit, so the outer loop can stop once the caller's consumer returns
  // a non-zero status.
  int32_t status;   // the caller's consumer's last status
};

int32_t ForwardConsumer(IInputStream* /*stream*/, void* context, const uint8_t* source,
                        uint64_t destOffset, uint64_t count, uint64_t* taken) {
  auto* f = static_cast<ForwardContext*>(context);
  // The caller's consumer sees the binary stream rather than the inner one, and destOffset is
  // shifted by the bytes already taken. With done 100 and an inner offset of 0, the consumer is
  // told 100.
  f->status = f->consumer(f->binary, f->context, source, destOffset + f->done, count, taken);
  return f->status;
}

}  // namespace

int32_t CopyConsumer(IInputStream* /*stream*/, void* context, const uint8_t* source,
                     uint64_t destOffset, uint64_t count, uint64_t* taken) {
  if (context == nullptr) {
    if (taken != nullptr) *taken = 0;
    return kStreamInvalid;
  }
  // The guard skips memcpy for zero bytes, so an empty offer never touches source or the
  // destination.
  if (count > 0) std::memcpy(static_cast<uint8_t*>(context) + destOffset, source, count);
  if (taken != nullptr) *taken = count;
  return kStreamOk;
}

int32_t SkipConsumer(IInputStream* /*stream*/, void* /*context*/, const uint8_t* /*source*/,
                     uint64_t /*destOffset*/, uint64_t count, uint64_t* taken) {
  if (taken != nullptr) *taken = count;
  return kStreamOk;
}

// ---- MemoryInputStream ----

MemoryInputStream::~MemoryInputStream() { Close(); }

int32_t MemoryInputStream::Open(const void* bytes, uint64_t size, bool takeOwnership) {
  // Closing first frees any bytes owned from an earlier Open, even when this Open then fails.
  Close();
  if (bytes == nullptr || size == 0) return kStreamInvalid;
  data_ = static_cast<const uint8_t*>(bytes);
  size_ = size;
  owned_ = takeOwnership;
  return kStreamOk;
}

int32_t MemoryInputStream::Close() {
  // Bytes are freed with free() only when Open was given ownership; borrowed bytes are only
  // forgotten.
  if (owned_) std::free(const_cast<uint8_t*>(data_));
  owned_ = false;
  data_ = nullptr;
  position_ = 0;
  size_ = 0;
  return kStreamOk;
}

int32_t MemoryInputStream::GetRemaining(uint64_t* count) {
  if (data_ == nullptr) return kStreamNoBuffer;
  if (count == nullptr) return kStreamInvalid;
  *count = size_ - position_;
  return kStreamOk;
}

int32_t MemoryInputStream::Read(void* destination, uint64_t count, uint64_t* read) {
  uint64_t got = 0;
  // Read is a Visit with CopyConsumer, so it moves the position exactly as a visit does and copies
  // to destination starting at offset 0.
  const int32_t r = Visit(CopyConsumer, destination, count, &got);
  if (read != nullptr) *read = got;
  return r;
}

int32_t MemoryInputStream::Visit(InputStreamConsumer consumer, void* context, uint64_t maximum,
                                 uint64_t* consumed) {
  if (consumed != nullptr) *consumed = 0;
  if (data_ == nullptr) return kStreamNoBuffer;
  if (consumer == nullptr) return kStreamInvalid;
  const uint64_t left = size_ - position_;
  // At the end this reports success with zero consumed; this stream never returns status 3.
  if (left == 0) return kStreamOk;
  const uint64_t offered = maximum < left ? maximum : left;
  uint64_t taken = 0;
  // A consumer that returns a non-zero status leaves the position unmoved and *consumed at 0, yet
  // Visit still returns 0.
  if (consumer(this, context, data_ + position_, 0, offered, &taken) == kStreamOk) {
    // A consumer cannot take more than it was offered.
    if (taken > offered) taken = offered;
    position_ += taken;
    if (consumed != nullptr) *consumed = taken;
  }
  return kStreamOk;
}

int32_t MemoryInputStream::Seek(int64_t offset, int32_t origin) {
  if (data_ == nullptr) return kStreamNoBuffer;
  // SeekTarget writes position_ only when the target is valid, so a refused seek keeps the old
  // position.
  return SeekTarget(position_, size_, offset, origin, &position_) ? kStreamOk : kStreamInvalid;
}

int32_t MemoryInputStream::GetPosition(uint64_t* position) {
  if (data_ == nullptr) return kStreamNoBuffer;
  if (position == nullptr) return kStreamInvalid;
  *position = position_;
  return kStreamOk;
}

// ---- FileInputStream ----

int32_t FileInputStream::Attach(OsFile* file) {
  // Resetting first means a failed Attach leaves the stream closed rather than holding a previous
  // file.
  file_ = nullptr;
  position_ = 0;
  size_ = 0;
  if (file == nullptr) return kStreamInvalid;
  const int64_t size = OsFileSize(file);
  // The size is fixed here. Later reads and seeks are clamped to it, not to the file's live
  // length.
  if (size < 0 || OsFileSeek(file, 0, 0) != 0) return kStreamReadError;
  file_ = file;
  size_ = static_cast<uint64_t>(size);
  return kStreamOk;
}

int32_t FileInputStream::Close() {
  file_ = nullptr;
  position_ = 0;
  size_ = 0;
  return kStreamOk;
}

int32_t FileInputStream::GetRemaining(uint64_t* count) {
  if (file_ == nullptr) return kStreamNoBuffer;
  if (count == nullptr) return kStreamInvalid;
  *count = position_ < size_ ? size_ - position_ : 0;
  return kStreamOk;
}

int32_t FileInputStream::Read(void* destination, uint64_t count, uint64_t* read) {
  if (read != nullptr) *read = 0;
  if (file_ == nullptr) return kStreamNoBuffer;
  if (destination == nullptr && count != 0) return kStreamInvalid;
  // The request is clamped to the bytes left before the recorded size, so a read never asks the
  // file for more than that.
  const uint64_t left = position_ < size_ ? size_ - position_ : 0;
  const uint64_t want = count < left ? count : left;
  if (want == 0) return kStreamOk;
  const int64_t got = OsFileReadFull(file_, destination, static_cast<size_t>(want));
  if (got < 0) return kStreamReadError;
  // The position advances by the bytes actually returned, which may be fewer than requested.
  position_ += static_cast<uint64_t>(got);
  if (read != nullptr) *read = static_cast<uint64_t>(got);
  return kStreamOk;
}

int32_t FileInputStream::Visit(InputStreamConsumer, void*, uint64_t, uint64_t* consumed) {
  if (consumed != nullptr) *consumed = 0;
  // Status 6 is what makes InputStreamSkip fall back to reading in pieces.
  return file_ == nullptr ? kStreamNoBuffer : kStreamNotOffered;
}

int32_t FileInputStream::Seek(int64_t offset, int32_t origin) {
  if (file_ == nullptr) return kStreamNoBuffer;
  uint64_t target = 0;
  if (!SeekTarget(position_, size_, offset, origin, &target)) return kStreamInvalid;
  if (OsFileSeek(file_, static_cast<int64_t>(target), 0) != static_cast<int64_t>(target)) return kStreamReadError;
  position_ = target;
  return kStreamOk;
}

int32_t FileInputStream::GetPosition(uint64_t* position) {
  if (file_ == nullptr) return kStreamNoBuffer;
  if (position == nullptr) return kStreamInvalid;
  *position = position_;
  return kStreamOk;
}

// ---- BinaryInputStream ----

int32_t BinaryInputStream::Attach(IInputStream* stream) {
  // The earlier stream is neither closed nor freed. Attaching null brings back status 12 for every
  // operation.
  attached_ = stream;
  return kStreamOk;
}

int32_t BinaryInputStream::Close() {
  return attached_ == nullptr ? kStreamNotAttached : attached_->Close();
}

int32_t BinaryInputStream::GetRemaining(uint64_t* count) {
  return attached_ == nullptr ? kStreamNotAttached : attached_->GetRemaining(count);
}

int32_t BinaryInputStream::Seek(int64_t offset, int32_t origin) {
  return attached_ == nullptr ? kStreamNotAttached : attached_->Seek(offset, origin);
}

int32_t BinaryInputStream::GetPosition(uint64_t* position) {
  return attached_ == nullptr ? kStreamNotAttached : attached_->GetPosition(position);
}

int32_t BinaryInputStream::Read(void* destination, uint64_t count, uint64_t* read) {
  uint64_t gathered = 0;
  if (attached_ == nullptr) {
    if (read != nullptr) *read = 0;
    return kStreamNotAttached;
  }
  auto* out = static_cast<uint8_t*>(destination);
  while (gathered < count) {
    uint64_t got = 0;
    const int32_t r = attached_->Read(out == nullptr ? nullptr : out + gathered, count - gathered, &got);
    // A child that over-reports is clamped, so gathered can never exceed count.
    if (got > count - gathered) got = count - gathered;
    // End of data after some bytes counts as success with a short count. End of data on the first
    // round is returned as status 3.
    if (r == kStreamEnd && gathered > 0) {
      gathered += got;
      break;
    }
    if (r != kStreamOk) {
      if (read != nullptr) *read = gathered;
      return r;
    }
    gathered += got;
    // A round that yields zero bytes stops the loop, so a child stuck at its end cannot spin
    // forever.
    if (got == 0) break;
  }
  if (read != nullptr) *read = gathered;
  return kStreamOk;
}

int32_t BinaryInputStream::Visit(InputStreamConsumer consumer, void* context, uint64_t maximum,
                                 uint64_t* consumed) {
  uint64_t total = 0;
  if (consumed != nullptr) *consumed = 0;
  if (attached_ == nullptr) return kStreamNotAttached;
  if (consumer == nullptr) return kStreamInvalid;
  while (total < maximum) {
    // A fresh context each round carries the running total as the destination base and resets
    // status to 0.
    ForwardContext forward{this, consumer, context, total, kStreamOk};
    uint64_t got = 0;
    const int32_t r = attached_->Visit(ForwardConsumer, &forward, maximum - total, &got);
    if (got > maximum - total) got = maximum - total;
    if (r == kStreamEnd) {
      if (total > 0) break;
      return r;
    }
    if (r != kStreamOk) {
      if (consumed != nullptr) *consumed = total;
      return r;
    }
    total += got;
    // The loop also stops once the caller's consumer refused, even though the child visit itself
    // returned 0.
    if (got == 0 || forward.status != kStreamOk) break;
  }
  if (consumed != nullptr) *consumed = total;
  return kStreamOk;
}

int32_t BinaryInputStream::ReadExact(void* value, uint64_t size) {
  if (value == nullptr) return kStreamInvalid;
  uint64_t got = 0;
  const int32_t r = Read(value, size, &got);
  if (r != kStreamOk) return r;
  // A short count that Read treated as success becomes status 15 here.
  return got < size ? kStreamShortRead : kStreamOk;
}

int32_t BinaryInputStream::ReadByte(uint8_t* value) { return ReadExact(value, 1); }
int32_t BinaryInputStream::ReadUInt16LE(uint16_t* value) { return ReadExact(value, 2); }
int32_t BinaryInputStream::ReadUInt32LE(uint32_t* value) { return ReadExact(value, 4); }
int32_t BinaryInputStream::ReadUInt64LE(uint64_t* value) { return ReadExact(value, 8); }

int32_t BinaryInputStream::ReadUInt16(uint16_t* value) {
  const int32_t r = ReadUInt16LE(value);
  // The swap is applied to whatever the virtual LE read produced. On a little-endian host, bytes
  // 01 02 read as 0x0201 and become 0x0102.
  if (r == kStreamOk) *value = __builtin_bswap16(*value);
  return r;
}

int32_t BinaryInputStream::ReadUInt32(uint32_t* value) {
  const int32_t r = ReadUInt32LE(value);
  if (r == kStreamOk) *value = __builtin_bswap32(*value);
  return r;
}

int32_t BinaryInputStream::ReadUInt64(uint64_t* value) {
  const int32_t r = ReadUInt64LE(value);
  if (r == kStreamOk) *value = __builtin_bswap64(*value);
  return r;
}

int32_t BinaryInputStream::ReadBoolean(uint8_t* value) {
  uint8_t byte = 0;
  const int32_t r = ReadByte(&byte);
  // Any non-zero byte maps to 1, so 0x7F and 0xFF both read as true.
  if (r == kStreamOk && value != nullptr) *value = byte != 0 ? 1 : 0;
  return r;
}

// ---- Skipping ----

int32_t InputStreamSkip(IInputStream* stream, uint64_t count) {
  if (stream == nullptr) return kStreamInvalid;
  if (count == 0) return kStreamOk;
  // A count above INT64_MAX cannot be expressed as a seek offset, so that case goes straight to
  // visiting.
  if (count <= static_cast<uint64_t>(INT64_MAX)) {
    const int32_t r = stream->Seek(static_cast<int64_t>(count), 1);
    // Any answer other than 6 is final, including 13 when the seek would pass the end.
    if (r != kStreamNotOffered) return r;
  }
  uint64_t consumed = 0;
  const int32_t visited = stream->Visit(SkipConsumer, nullptr, count, &consumed);
  // One visit may hand over fewer bytes than asked; for example a memory stream offers at most
  // what remains. Any shortfall is reported as 9.
  if (visited == kStreamOk) return consumed == count ? kStreamOk : kStreamShortSkip;
  if (visited == kStreamNotOffered) return visited;
  uint8_t scratch[4096];
  uint64_t left = count;
  while (left > 0) {
    // Pieces are at most 4096 bytes. Skipping 10000 bytes reads 4096, 4096 and then 1808, and any
    // short piece ends the skip with 9.
    const uint64_t piece = left < sizeof scratch ? left : sizeof scratch;
    uint64_t got = 0;
    const int32_t r = stream->Read(scratch, piece, &got);
    if (r != kStreamOk) return r;
    if (got < piece) return kStreamShortSkip;
    left -= piece;
  }
  return kStreamOk;
}
