// StringBuffer: an owned, NUL-terminated C text with its allocation size.
#pragma once

#include <cstddef>

// Owns `data` (C heap, null when nothing is allocated) of `capacity` bytes.
class StringBuffer {
 public:
  StringBuffer() noexcept = default;
  StringBuffer(const StringBuffer&) = delete;
  ~StringBuffer();

  // Self-assignment does nothing; otherwise drops the text and, when the
  // source has one, copies it into an allocation of the source's capacity
  // (left empty when that allocation fails).
  StringBuffer& operator=(const StringBuffer& other) noexcept;

  // 1 when capacity is already at least `size` (text kept); else frees the old
  // text and allocates `size` bytes (an empty text): 1, or 0 with capacity 0.
  int Reserve(size_t size) noexcept;

  char* GetData() const noexcept { return data_; }
  size_t GetCapacity() const noexcept { return capacity_; }
  bool IsEmpty() const noexcept { return capacity_ == 0; }

  // False for a null text or no data; else whether the texts are equal.
  bool Equals(const char* text) const noexcept;

  // Copies `text` with its NUL, reallocating exactly length + 1 bytes when the
  // present capacity is too small. 0 for a null text or when memory runs out
  // (capacity then 0).
  int Assign(const char* text) noexcept;

 private:
  void Free() noexcept;

  char* data_ = nullptr;
  size_t capacity_ = 0;
};
