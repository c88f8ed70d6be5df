// SecureString and WipeMemory: secrets scrambled at rest in memory and zeroed before their buffers are reused or freed.
#include "updater/net/transport/http/secure_string.h"

#include <string.h>  // explicit_bzero

#include <cstdlib>
#include <cstring>

#include "common/platform/text/scrambler.h"

void WipeMemory(void* buffer, size_t length) noexcept {
  if (buffer == nullptr || length == 0) return;
  // A plain memset before free is a dead store the optimiser may remove.
  explicit_bzero(buffer, length);
}

SecureString::~SecureString() { Clear(); }

void SecureString::Clear() noexcept {
  if (bytes_ != nullptr) {
    WipeMemory(bytes_, capacity_);
    std::free(bytes_);
  }
  bytes_ = nullptr;
  capacity_ = 0;
  length_ = 0;
  width_ = 0;
  kind_ = kKindNone;
}

bool SecureString::Prepare(size_t size) noexcept {
  if (bytes_ != nullptr) WipeMemory(bytes_, capacity_);
  length_ = 0;
  if (bytes_ != nullptr && capacity_ >= size) return true;
  Clear();
  auto* fresh = static_cast<char*>(std::calloc(size, 1));
  if (fresh == nullptr) return false;
  bytes_ = fresh;
  capacity_ = size;
  return true;
}

bool SecureString::SetText(size_t length, const char* text, int32_t kind) noexcept {
  // An unknown kind is refused before anything is copied, so no plain text
  // ever sits under a kind that claims it is scrambled.
  if (kind != kKindPlain && kind != kKindScrambled) return false;
  if (length == SIZE_MAX) return false;
  if (text == nullptr && length != 0) return false;
  if (!Prepare(length + 1)) return false;
  if (length != 0) std::memcpy(bytes_, text, length);
  bytes_[length] = '\0';
  length_ = length + 1;
  width_ = kWidthOneByte;
  if (kind == kKindScrambled) ScrambleMemory(bytes_, 0, length_);
  kind_ = kind;
  return true;
}

bool SecureString::SetCharacters(const void* source, size_t count, size_t characterSize,
                                 int32_t kind) noexcept {
  if (kind != kKindPlain && kind != kKindScrambled) return false;
  if (characterSize == 0) return false;
  if (source == nullptr && count != 0) return false;
  size_t total = 0;
  if (__builtin_add_overflow(count, size_t{1}, &total) ||
      __builtin_mul_overflow(total, characterSize, &total)) {
    return false;
  }
  if (!Prepare(total)) return false;
  const size_t copied = count * characterSize;
  if (copied != 0) std::memcpy(bytes_, source, copied);
  length_ = total;
  width_ = (characterSize == 2 || characterSize == 4) ? kWidthFourBytes
                                                      : static_cast<int32_t>(characterSize);
  if (kind == kKindScrambled) ScrambleMemory(bytes_, 0, length_);
  kind_ = kind;
  return true;
}

bool SecureString::IsSet() const noexcept {
  return kind_ != kKindNone && length_ != 0 && bytes_ != nullptr;
}

bool SecureString::CopyPlain(SecureString& target) const noexcept {
  if (!IsSet() || &target == this) return false;
  size_t textBytes = 0;
  if (width_ == kWidthOneByte) {
    // The stored terminator is not copied: the target writes its own, and a
    // scrambled terminator must not become part of the text.
    textBytes = static_cast<size_t>(length_ - 1);
    if (!target.SetText(textBytes, bytes_, kKindPlain)) return false;
  } else if (width_ == kWidthFourBytes) {
    const size_t characters = static_cast<size_t>(length_ / 4);
    if (characters == 0) return false;
    textBytes = (characters - 1) * 4;
    if (!target.SetCharacters(bytes_, characters - 1, 4, kKindPlain)) return false;
  } else {
    return false;
  }
  if (kind_ == kKindScrambled) ScrambleMemory(target.bytes_, 0, textBytes);
  return true;
}
