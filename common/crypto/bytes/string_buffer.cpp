// StringBuffer: owned C text.
#include "common/crypto/bytes/string_buffer.h"

#include <cstdlib>
#include <cstring>

#include "common/platform/text/strings.h"

StringBuffer::~StringBuffer() { Free(); }

// Leaves null data with capacity 0, the state the other methods treat as empty; freeing null does
// nothing.
void StringBuffer::Free() noexcept {
  std::free(data_);
  data_ = nullptr;
  capacity_ = 0;
}

StringBuffer& StringBuffer::operator=(const StringBuffer& other) noexcept {
  if (this == &other) return *this;
  Free();
  // A source without data leaves this one empty, and when the allocation fails the result is also
  // empty, with capacity 0 from Free.
  if (other.data_ != nullptr && other.capacity_ > 0) {
    data_ = static_cast<char*>(std::malloc(other.capacity_));
    if (data_ != nullptr) {
      capacity_ = other.capacity_;
      StrCopy(data_, capacity_, other.data_);
    }
  }
  return *this;
}

int StringBuffer::Reserve(size_t size) noexcept {
  // A buffer that is already large enough keeps its text; a larger request drops the text, so
  // callers refill it afterwards.
  if (capacity_ >= size) return 1;
  Free();
  data_ = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
  if (data_ == nullptr) return 0;
  capacity_ = size;
  if (size > 0) data_[0] = '\0';
  return 1;
}

bool StringBuffer::Equals(const char* text) const noexcept {
  if (text == nullptr || data_ == nullptr) return false;
  return std::strcmp(data_, text) == 0;
}

int StringBuffer::Assign(const char* text) noexcept {
  if (text == nullptr) return 0;
  size_t need = std::strlen(text) + 1;
  // A buffer of at least length + 1 bytes is reused in place: a capacity of 32 for a 10-byte text
  // stays 32.
  if (capacity_ < need) {
    Free();
    data_ = static_cast<char*>(std::malloc(need));
    if (data_ == nullptr) return 0;
    capacity_ = need;
  }
  StrCopyCount(data_, capacity_, text, need);
  return 1;
}
