// ByteArray views over shared byte stores.
#include "common/crypto/bytes/byte_array.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Copies `n` bytes to a private heap block when they lie inside `store`, so
// that resizing the store cannot pull them away. Returns the bytes to read
// from (the original or the copy), or null when the copy cannot be made; the
// caller frees *copy.
const unsigned char* DetachFromStore(const ByteStore* store, const void* bytes, int64_t n,
                                     unsigned char** copy) {
  *copy = nullptr;
  const auto* p = static_cast<const unsigned char*>(bytes);
  // Without a store, or with a store that has no bytes, the source cannot alias it.
  if (store == nullptr || store->Data() == nullptr) return p;
  const unsigned char* begin = store->Data();
  const unsigned char* end = begin + store->Capacity();
  // std::less gives a total order even for unrelated pointers. The test is against Capacity, so
  // bytes in the store's spare room are copied too.
  if (std::less<const unsigned char*>()(p, begin) || !std::less<const unsigned char*>()(p, end)) {
    return p;
  }
  *copy = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(n)));
  if (*copy == nullptr) return nullptr;
  std::memcpy(*copy, p, static_cast<size_t>(n));
  return *copy;
}

}  // namespace

// The moved-from view is left empty, with offset and length 0.
ByteArray::ByteArray(ByteArray&& other) noexcept
    : buffer_(std::move(other.buffer_)),
      offset_(std::exchange(other.offset_, 0)),
      length_(std::exchange(other.length_, 0)) {}

// Without a range check, `offset` is relative to the source's view, not to its store.
ByteArray::ByteArray(const ByteArray& source, int64_t offset, int64_t length) noexcept
    : buffer_(source.buffer_), offset_(source.offset_ + offset), length_(length) {}

// A copy shares the store: writes through one view are seen by every view of that store.
ByteArray& ByteArray::operator=(const ByteArray& other) noexcept {
  if (this != &other) {
    buffer_ = other.buffer_;
    offset_ = other.offset_;
    length_ = other.length_;
  }
  return *this;
}

ByteArray& ByteArray::operator=(ByteArray&& other) noexcept {
  if (this != &other) {
    buffer_ = std::move(other.buffer_);
    offset_ = std::exchange(other.offset_, 0);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

void ByteArray::Clear() noexcept {
  buffer_.Reset();
  offset_ = 0;
  length_ = 0;
}

// Gives the view's start even when the length is 0, and null only without store bytes.
unsigned char* ByteArray::GetData() const noexcept {
  if (buffer_.IsEmpty() || buffer_->Data() == nullptr) return nullptr;
  return buffer_->Data() + offset_;
}

// An empty view is always in range, even without a store. The subtraction avoids overflowing
// offset + length.
bool ByteArray::ViewInStore() const noexcept {
  if (length_ == 0) return true;
  if (buffer_.IsEmpty() || offset_ < 0 || length_ < 0) return false;
  return offset_ <= buffer_->Count() && buffer_->Count() - offset_ >= length_;
}

bool ByteArray::operator==(const ByteArray& other) const noexcept {
  if (length_ != other.length_) return false;
  if (length_ == 0) return true;
  // A non-empty view that runs past its store's Count compares unequal, even to itself.
  if (!ViewInStore() || !other.ViewInStore()) return false;
  return std::memcmp(GetData(), other.GetData(), static_cast<size_t>(length_)) == 0;
}

bool ByteArray::Equals(int64_t size, const void* bytes) const noexcept {
  if (size != length_) return false;
  if (size == 0) return true;
  if (bytes == nullptr || !ViewInStore()) return false;
  return std::memcmp(GetData(), bytes, static_cast<size_t>(size)) == 0;
}

int ByteArray::Compare(const ByteArray* a, const ByteArray* b) noexcept {
  // Views of different lengths order by the clamped difference, so the shorter one sorts first.
  // Equal-length views that are not in range compare as 0.
  if (a == nullptr || b == nullptr) return -2;
  if (a->length_ != b->length_) {
    int64_t d = a->length_ - b->length_;
    return static_cast<int>(std::clamp<int64_t>(d, INT_MIN, INT_MAX));
  }
  if (a->length_ == 0 || !a->ViewInStore() || !b->ViewInStore()) return 0;
  return std::memcmp(a->GetData(), b->GetData(), static_cast<size_t>(a->length_));
}

int64_t ByteArray::CopyToString(char* dest, int64_t size) const noexcept {
  // An empty view writes only the NUL and returns 0, the same value as a failure.
  if (dest == nullptr || size < length_ + 1 || !ViewInStore()) return 0;
  if (length_ > 0) std::memcpy(dest, GetData(), static_cast<size_t>(length_));
  dest[length_] = '\0';
  return length_;
}

int ByteArray::EnsureStore() noexcept {
  if (!buffer_.IsEmpty()) return 1;
  buffer_ = MakeCounted<ByteStore>();
  return buffer_.IsEmpty() ? 0 : 1;
}

// The whole store is resized, and the view then starts at store offset 0. A view at offset 5 with
// length 3 becomes store bytes 0 to n - 1. Every other view of the store sees the resize.
int ByteArray::SetLength(int64_t n, int64_t step) noexcept {
  if (n < 0) return 0;
  bool fresh = buffer_.IsEmpty();
  if (EnsureStore() == 0) return 0;
  if (buffer_->SetSize(n, step) == 0) {
    // A store made just for this call is dropped again, so a failure leaves the view empty.
    if (fresh) buffer_.Reset();
    return 0;
  }
  offset_ = 0;
  length_ = n;
  return 1;
}

int ByteArray::Assign(int64_t n, const void* bytes, int64_t step) noexcept {
  // An empty assignment returns 0.
  if (n <= 0 || bytes == nullptr) return 0;
  unsigned char* copy = nullptr;
  // The source may lie in this store, and the resize below could move it, so the bytes are copied
  // aside first.
  const unsigned char* src = DetachFromStore(buffer_.Get(), bytes, n, &copy);
  if (src == nullptr) return 0;
  int ok = SetLength(n, step);
  if (ok != 0) std::memcpy(buffer_->Data(), src, static_cast<size_t>(n));
  std::free(copy);
  return ok;
}

int ByteArray::Append(int64_t n, const void* bytes, int64_t step) noexcept {
  if (n <= 0 || bytes == nullptr) return 0;
  int64_t total = 0;
  if (__builtin_add_overflow(length_, n, &total)) return 0;
  unsigned char* copy = nullptr;
  const unsigned char* src = DetachFromStore(buffer_.Get(), bytes, n, &copy);
  if (src == nullptr) return 0;
  bool fresh = buffer_.IsEmpty();
  int ok = EnsureStore();
  // The store is resized to length_ + n. The new bytes go at store index length_, and the view
  // then starts at offset 0.
  if (ok != 0 && buffer_->SetSize(total, step) == 0) {
    if (fresh) buffer_.Reset();
    ok = 0;
  }
  if (ok != 0) {
    std::memcpy(buffer_->Data() + length_, src, static_cast<size_t>(n));
    offset_ = 0;
    length_ = total;
  }
  std::free(copy);
  return ok;
}

int ByteArray::CopyTo(int64_t srcIndex, ByteArray& dest, int64_t destIndex, int64_t n) const noexcept {
  // A zero count succeeds before any index is checked.
  if (n == 0) return 1;
  if (n < 0 || srcIndex < 0 || destIndex < 0) return 0;
  if (srcIndex > length_ || length_ - srcIndex < n) return 0;
  // destIndex must lie inside dest's current view, so an empty dest is refused.
  if (destIndex >= dest.length_) return 0;
  if (!ViewInStore() || !dest.ViewInStore()) return 0;
  // Where the source bytes sit in their store: resizing dest may move (or,
  // when dest is this view, re-place) the store they share.
  const CountedPtr<ByteStore> source = buffer_;
  const int64_t sourceAt = offset_ + srcIndex;
  if (dest.length_ - destIndex < n) {
    int64_t need = 0;
    if (__builtin_add_overflow(destIndex, n, &need)) return 0;
    // SetLength resizes dest's whole store to destIndex + n and moves dest's view to offset 0.
    if (dest.SetLength(need) == 0) return 0;
    if (source->Count() - sourceAt < n) return 0;  // dest shrank the shared store
  }
  // memmove allows source and destination to overlap within one store.
  std::memmove(dest.GetData() + destIndex, source->Data() + sourceAt, static_cast<size_t>(n));
  return 1;
}

bool ByteArray::SetRange(const ByteArray& source, int64_t offset, int64_t length) noexcept {
  if (source.buffer_.IsEmpty() || offset < 0 || length < 0) return false;
  int64_t start = 0, end = 0;
  if (__builtin_add_overflow(source.offset_, offset, &start)) return false;
  if (__builtin_add_overflow(start, length, &end)) return false;
  // The range is checked against the source's store, not its view, so it may reach past the view.
  // With source offset 4, offset 2 and length 3, the range is store bytes 6 to 8, which needs
  // Count ≥ 9.
  if (start < 0 || end > source.buffer_->Count()) return false;
  buffer_ = source.buffer_;
  offset_ = start;
  length_ = length;
  return true;
}

void ByteArray::Reverse() noexcept {
  if (length_ == 0 || buffer_.IsEmpty() || !ViewInStore()) return;
  unsigned char* p = GetData();
  std::reverse(p, p + length_);
}

int ByteArray::Attach(ByteStore* array) noexcept {
  if (array == nullptr) return 0;
  // The count is read before ownership passes.
  int64_t count = array->Count();
  CountedPtr<ByteStore> held = AdoptCounted(array);
  if (held.IsEmpty()) {
    Clear();
    return 0;
  }
  buffer_ = std::move(held);
  offset_ = 0;
  length_ = count;
  return 1;
}

int ByteArray::AssignCopy(const ByteArray& source, int64_t start) noexcept {
  // An empty source succeeds and leaves this view unchanged.
  if (source.length_ == 0) return 1;
  if (start < 0 || start >= source.length_ || !source.ViewInStore()) return 0;
  int64_t n = source.length_ - start;
  CountedPtr<ByteStore> store = MakeCounted<ByteStore>();
  if (store.IsEmpty() || store->SetSize(n) == 0) return 0;
  // Only the tail from `start` is copied, into a private store.
  std::memcpy(store->Data(), source.GetData() + start, static_cast<size_t>(n));
  buffer_ = std::move(store);
  offset_ = 0;
  length_ = n;
  return 1;
}

int ByteArray::DeepCopy(const ByteArray& source) noexcept {
  if (source.buffer_.IsEmpty()) return 0;
  const ByteStore& from = *source.buffer_;
  CountedPtr<ByteStore> store = MakeCounted<ByteStore>();
  if (store.IsEmpty() || store->SetSize(from.Count()) == 0) return 0;
  // The whole store is copied, not just the view, and the offset and length are kept, so the copy
  // views the same positions.
  if (from.Count() > 0) std::memcpy(store->Data(), from.Data(), static_cast<size_t>(from.Count()));
  int64_t offset = source.offset_, length = source.length_;
  buffer_ = std::move(store);
  offset_ = offset;
  length_ = length;
  return 1;
}
