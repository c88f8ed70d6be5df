// Bounds-checked forward reader over untrusted bytes: every read says whether the bytes were there.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads from [data, data + size) front to back. A read that would pass the end
// returns false and moves nothing. The cursor borrows the bytes.
class ByteCursor {
 public:
  ByteCursor() noexcept = default;
  ByteCursor(const uint8_t* data, size_t size) noexcept : data_(data), size_(data ? size : 0) {}

  size_t Remaining() const noexcept { return size_ - pos_; }
  size_t Position() const noexcept { return pos_; }
  bool AtEnd() const noexcept { return pos_ == size_; }
  // Where the next read starts (for handing the rest to another reader).
  const uint8_t* Current() const noexcept { return data_ + pos_; }

  // The byte at the cursor without moving; false at the end.
  bool Peek(uint8_t* out) const noexcept {
    if (pos_ >= size_) return false;
    *out = data_[pos_];
    return true;
  }

  // The byte `ahead` places after the cursor without moving.
  bool PeekAt(size_t ahead, uint8_t* out) const noexcept {
    if (ahead >= Remaining()) return false;
    *out = data_[pos_ + ahead];
    return true;
  }

  bool ReadU8(uint8_t* out) noexcept {
    if (!Peek(out)) return false;
    ++pos_;
    return true;
  }

  // Reads n bytes (at most 8) as a big-endian number.
  bool ReadBigEndian(size_t n, uint64_t* out) noexcept {
    if (n > 8 || n > Remaining()) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += n;
    *out = v;
    return true;
  }

  // Hands out a pointer to the next n bytes and moves past them.
  bool ReadBytes(size_t n, const uint8_t** out) noexcept {
    if (n > Remaining()) return false;
    *out = data_ + pos_;
    pos_ += n;
    return true;
  }

  bool Skip(size_t n) noexcept {
    if (n > Remaining()) return false;
    pos_ += n;
    return true;
  }

  // A cursor over the next n bytes (this one does not move); false when they
  // are not all there.
  bool Sub(size_t n, ByteCursor* out) const noexcept {
    if (n > Remaining()) return false;
    *out = ByteCursor(data_ + pos_, n);
    return true;
  }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
};
