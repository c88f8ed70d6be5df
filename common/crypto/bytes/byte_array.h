// ByteArray: a view {offset, length} over a shared, reference-counted byte store.
#pragma once

#include <cstdint>

#include "common/crypto/bytes/no_throw_array.h"
#include "common/crypto/bytes/refcount.h"

using ByteStore = CArrayNoThrow<unsigned char, unsigned char const&>;

// A view over a byte store that copies and sub-ranges share. There is no
// copy-on-write: a write through any view changes the one store and every
// other view of it sees the change. Private copies are made only by
// DeepCopy, AssignCopy, and by SetLength, Assign or Append on a view that has
// no store yet. Results are 1 (success) or 0 (failure, nothing changed)
// unless said otherwise; nothing throws.
//
// Reads marked "unchecked" rely on the caller's bounds. Keeping
// offset + length within the store is the users' duty: a write through one
// view that shrinks the store can leave another view pointing past its end.
class ByteArray {
 public:
  ByteArray() noexcept = default;
  ByteArray(const ByteArray& other) noexcept = default;
  ByteArray(ByteArray&& other) noexcept;
  // A view of source's store starting `offset` bytes after source's start and
  // `length` bytes long. Unchecked: the caller has checked the range.
  ByteArray(const ByteArray& source, int64_t offset, int64_t length) noexcept;
  ByteArray& operator=(const ByteArray& other) noexcept;
  ByteArray& operator=(ByteArray&& other) noexcept;
  virtual ~ByteArray() = default;

  // Drops the store (freed with its last view); the view becomes empty.
  void Clear() noexcept;

  int64_t GetLength() const noexcept { return length_; }
  int64_t GetSize() const noexcept { return length_; }
  bool IsEmpty() const noexcept { return length_ == 0; }
  int64_t GetOffset() const noexcept { return offset_; }
  bool HasStore() const noexcept { return !buffer_.IsEmpty(); }

  // The first viewed byte; null without a store (or with a store that holds
  // no bytes). Valid until the store is resized.
  unsigned char* GetData() const noexcept;
  unsigned char* GetBuffer() const noexcept { return GetData(); }

  // Byte at `index` of the view. Unchecked; needs a store.
  unsigned char GetAt(int64_t index) const noexcept { return GetData()[index]; }
  unsigned char* ElementAt(int64_t index) const noexcept { return GetData() + index; }

  // Equal lengths and equal bytes (two empty views are equal).
  bool operator==(const ByteArray& other) const noexcept;
  // `size` equals the length and the viewed bytes equal the first size bytes
  // at `bytes`.
  bool Equals(int64_t size, const void* bytes) const noexcept;

  // Ordering used to sort records keyed by bytes: -2 when either argument is
  // null; else the length difference a - b when the lengths differ; else the
  // memcmp result.
  static int Compare(const ByteArray* a, const ByteArray* b) noexcept;

  // Copies the viewed bytes plus a 0 byte into `dest` of `size` bytes.
  // Returns the length, or 0 (nothing written) for a null dest or a size
  // below length + 1.
  int64_t CopyToString(char* dest, int64_t size) const noexcept;

  // Resizes the whole store to n bytes (new bytes 0), making one when there is
  // none; the view becomes [0, n). A step other than -1 is stored as the
  // store's growth step first.
  int SetLength(int64_t n, int64_t step = -1) noexcept;

  // SetLength(n, step), then copies n bytes from `bytes` to the store's start.
  // Fails for n <= 0 or null bytes. `bytes` may lie inside this store.
  int Assign(int64_t n, const void* bytes, int64_t step = -1) noexcept;

  // Resizes the store to length + n and copies the bytes behind the view's old
  // length counted from the store's start; the view becomes [0, length + n).
  // Fails for n <= 0 or null bytes. `bytes` may lie inside this store.
  int Append(int64_t n, const void* bytes, int64_t step = -1) noexcept;

  // Copies n bytes from srcIndex of this view into `dest` at destIndex. n of 0
  // succeeds. Fails when fewer than n bytes follow srcIndex, when destIndex is
  // not below dest's length, or for negative arguments; when the copy runs
  // past dest's end, dest is first grown with SetLength(destIndex + n).
  int CopyTo(int64_t srcIndex, ByteArray& dest, int64_t destIndex, int64_t n) const noexcept;

  // Makes this a view of source's store, `offset` bytes after source's start
  // and `length` long. False when source has no store, offset or length is
  // negative, or the view would end past the store's end.
  bool SetRange(const ByteArray& source, int64_t offset, int64_t length) noexcept;

  // Reverses the viewed bytes in the shared store.
  void Reverse() noexcept;

  // Takes ownership of a heap-allocated byte array and views all of it. Fails
  // for null. When no holder can be made the array is freed, the view is left
  // empty and the result is 0.
  int Attach(ByteStore* array) noexcept;

  // A private store with source's bytes from `start` to its end; the view is
  // all of it. A source of length 0 succeeds and changes nothing. Fails when
  // start is negative or not below source's length, or when memory runs out.
  int AssignCopy(const ByteArray& source, int64_t start) noexcept;

  // A private copy of source's whole store, viewed at source's offset and
  // length. Fails when source has no store or memory runs out.
  int DeepCopy(const ByteArray& source) noexcept;

 private:
  // True when the view lies inside its store (or is empty).
  bool ViewInStore() const noexcept;
  // Gives the view a fresh empty store when it has none.
  int EnsureStore() noexcept;

  CountedPtr<ByteStore> buffer_;
  int64_t offset_ = 0;
  int64_t length_ = 0;
};
