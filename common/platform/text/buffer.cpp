// CBuffer: growth rule, text appends, hand-over and move.
#include "common/platform/text/buffer.h"

#include <cstdlib>
#include <cstring>

namespace {
// Grow rounds capacities up to a multiple of this value, and its mask arithmetic there only works
// while it is a power of two.
constexpr uint64_t kGrowthStep = 4096;
}  // namespace

// The qualified call skips virtual dispatch, so a Free override in a derived class is not what
// releases the block here.
CBuffer::~CBuffer() { CBuffer::Free(block_); }

void* CBuffer::Realloc(void* block, size_t size) { return std::realloc(block, size); }

void* CBuffer::Malloc(size_t size) { return std::malloc(size); }

void CBuffer::Free(void* block) { std::free(block); }

// Only the length is reset; head_ may stay ahead of block_ until the next Grow compacts, which
// then moves no bytes because the length is 0.
void CBuffer::Clear() { length_ = 0; }

void CBuffer::Compact() {
  if (head_ == block_) return;
  // memmove because the source and target overlap when fewer bytes were consumed than remain.
  if (length_ > 0) std::memmove(block_, head_, length_);
  head_ = block_;
}

bool CBuffer::Grow(uint64_t n) {
  Compact();
  uint64_t need = length_ + n;
  // The sum wrapped past 2^64, so no capacity can hold it.
  if (need < length_) return false;
  if (capacity_ >= need) return true;
  // Example: capacity 4096 and need 5000 give 6144, rounded to 8192; capacity 0 and need 10 give
  // 0, so need wins and rounds to 4096.
  uint64_t grown = capacity_ + capacity_ / 2;
  if (grown < capacity_) grown = ~uint64_t{0};
  uint64_t wanted = grown > need ? grown : need;
  uint64_t rounded = (wanted + (kGrowthStep - 1)) & ~(kGrowthStep - 1);
  // Rounding a value near 2^64 wraps to a small number; exactly need is then requested.
  if (rounded < need) rounded = need;
  auto* fresh = static_cast<uint8_t*>(Realloc(block_, static_cast<size_t>(rounded)));
  if (fresh == nullptr) return false;
  // Compact ran before the realloc, so the kept bytes start at the new block's beginning and the
  // head can point there.
  block_ = head_ = fresh;
  capacity_ = rounded;
  return true;
}

uint64_t CBuffer::Append(const void* data, uint64_t n) {
  if (n == 0) return length_;
  if (!Grow(n)) return kBufferFailed;
  // Grow compacted, so head_ equals block_ and head_ + length_ + n stays inside the capacity.
  std::memcpy(head_ + length_, data, n);
  uint64_t before = length_;
  length_ += n;
  return before;
}

uint64_t CBuffer::AppendString(const char* text) {
  uint64_t kept = length_;
  // The trailing NUL is overwritten by the new text; example: "ab\0" plus "cd" drops to length 2,
  // appends "cd\0", returns 2 and ends at length 5.
  if (length_ > 0 && head_[length_ - 1] == 0) --length_;
  uint64_t start = length_;
  if (Append(text, std::strlen(text) + 1) == kBufferFailed) {
    length_ = kept;
    return kBufferFailed;
  }
  return start;
}

uint64_t CBuffer::AppendText(const char* text, uint64_t n) {
  uint64_t kept = length_;
  if (length_ > 0 && head_[length_ - 1] == 0) --length_;
  if (n == 0) return length_;
  // Text that already carries its NUL is appended as it stands, and the offset returned is where
  // it begins.
  if (text[n - 1] == 0) {
    uint64_t at = Append(text, n);
    if (at == kBufferFailed) length_ = kept;
    return at;
  }
  // n + 1 < n catches the wrap when n is the largest value.
  if (n + 1 < n || !Grow(n + 1)) {
    length_ = kept;
    return kBufferFailed;
  }
  std::memcpy(head_ + length_, text, n);
  length_ += n;
  // Example: data "ab\0" and text "cd" with n 2: length drops to 2, grows to 4 after the copy, the
  // NUL goes to offset 4, which is returned, and the length ends at 5.
  head_[length_] = 0;
  uint64_t terminator = length_;
  ++length_;
  return terminator;
}

uint8_t* CBuffer::Reserve(uint64_t n) {
  if (n == 0) return head_;
  if (!Grow(n)) return nullptr;
  return head_ + length_;
}

int CBuffer::Commit(uint64_t n) {
  // Counted from the block start because Reserve(0) does not compact, so the head may sit past
  // block_.
  uint64_t used = static_cast<uint64_t>(head_ - block_) + length_;
  if (n > capacity_ - used) return 0;
  length_ += n;
  return 1;
}

int CBuffer::Erase(uint64_t offset, uint64_t count) {
  // Comparing count with length_ - offset, rather than offset + count with length_, keeps the
  // check from wrapping.
  if (offset > length_ || count > length_ - offset) return 0;
  uint64_t tail = length_ - offset - count;
  if (count > 0 && tail > 0) std::memmove(head_ + offset, head_ + offset + count, tail);
  length_ -= count;
  return 1;
}

int CBuffer::Consume(uint64_t n) {
  if (n > length_) return 0;
  // No bytes move here; the remaining data goes back to the block start on the next growth.
  head_ += n;
  length_ -= n;
  return 1;
}

void* CBuffer::Detach(uint64_t* length) {
  if (length_ == 0) {
    if (block_ != nullptr) Free(block_);
  } else {
    // Compacting first puts the data at the block start, so the shrunk block begins with it and
    // holds exactly length_ bytes.
    Compact();
    if (length_ < capacity_) {
      void* shrunk = Realloc(block_, static_cast<size_t>(length_));
      if (shrunk == nullptr) {
        // Keep the data rather than lose the block: the caller sees the
        // failure and the buffer still owns what it held.
        if (length != nullptr) *length = 0;
        return nullptr;
      }
      block_ = static_cast<uint8_t*>(shrunk);
    }
  }
  void* result = length_ == 0 ? nullptr : block_;
  if (length != nullptr) *length = length_;
  block_ = head_ = nullptr;
  capacity_ = length_ = 0;
  return result;
}

CBuffer& CBuffer::MoveFrom(CBuffer& other) {
  if (&other == this) return *this;
  // Released through this object's virtual Free before the other block is taken over.
  if (block_ != nullptr) Free(block_);
  block_ = other.block_;
  head_ = other.head_;
  capacity_ = other.capacity_;
  length_ = other.length_;
  other.block_ = other.head_ = nullptr;
  other.capacity_ = other.length_ = 0;
  return *this;
}
