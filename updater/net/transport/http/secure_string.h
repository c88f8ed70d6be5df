// SecureString: a secret text held scrambled (or plain) in a buffer that is zeroed before reuse and release; WipeMemory.
#pragma once

#include <cstddef>
#include <cstdint>

// Overwrites `length` bytes at `buffer` with zeros in a way the compiler
// cannot drop as a dead store. A null buffer does nothing.
void WipeMemory(void* buffer, size_t length) noexcept;

// A text whose bytes are kept plain (kind 1) or passed through ScrambleMemory
// (kind 2) while stored. The buffer is zeroed before it is reused or freed,
// so no earlier content survives in memory this object owns. Not copyable:
// a copy of a secret is made explicitly with CopyPlain. Nothing throws.
class SecureString {
 public:
  enum : int32_t {
    kKindNone = 0,
    kKindPlain = 1,
    kKindScrambled = 2,
  };
  // Width codes: one-byte characters, or four-byte characters.
  enum : int32_t {
    kWidthOneByte = 1,
    kWidthFourBytes = 2,
  };

  SecureString() noexcept = default;
  SecureString(const SecureString&) = delete;
  SecureString& operator=(const SecureString&) = delete;
  // Zeroes the whole capacity and frees it.
  ~SecureString();

  // Stores `length` bytes of `text` (which need not be terminated) plus a
  // terminating zero, as kind 1 or 2. The old content is zeroed first; the
  // buffer is reused when it holds length + 1 bytes, else replaced by a zeroed
  // one. False for another kind (nothing changes), for a null text with a
  // non-zero length, or when no buffer can be had (the string is then empty).
  [[nodiscard]] bool SetText(size_t length, const char* text, int32_t kind) noexcept;

  // Stores `count` characters of `characterSize` bytes each from `source` plus
  // one zero character. Width code 2 for character sizes 2 and 4, otherwise
  // the size itself. False as SetText, or for a size of 0.
  [[nodiscard]] bool SetCharacters(const void* source, size_t count, size_t characterSize,
                                   int32_t kind) noexcept;

  // A kind other than 0, a length other than 0 and a buffer.
  bool IsSet() const noexcept;

  // Makes `target` a plain copy of this text. False when this is not set, for
  // an unknown width code, or when the target cannot take the copy.
  [[nodiscard]] bool CopyPlain(SecureString& target) const noexcept;

  // Zeroes and frees the buffer; the string becomes empty (kind 0).
  void Clear() noexcept;

  int32_t GetKind() const noexcept { return kind_; }
  int32_t GetWidth() const noexcept { return width_; }
  uint64_t GetCapacity() const noexcept { return capacity_; }
  // Bytes stored, the terminator included.
  uint64_t GetLength() const noexcept { return length_; }
  // The stored bytes as they are held (scrambled for kind 2); null when empty.
  const char* GetData() const noexcept { return bytes_; }

 private:
  // Zeroes the content and makes sure the buffer holds `size` bytes.
  bool Prepare(size_t size) noexcept;

  int32_t kind_ = kKindNone;
  int32_t width_ = 0;
  uint64_t capacity_ = 0;
  uint64_t length_ = 0;
  char* bytes_ = nullptr;
};
