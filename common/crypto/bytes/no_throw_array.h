// Growable array on the C heap that reports failure through its result instead of throwing.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

// Growth step for an array that holds `count` elements and has the stored
// step `growBy`: growBy when set, else 4 below 32 elements, else count / 8 but
// at most 1024.
int64_t CArrayGrowStep(int64_t count, int64_t growBy) noexcept;

// Array of T. Elements are zero-filled and then default-constructed when they
// come into use. Operations answer 1 (success) or 0 (failure, nothing changed)
// and never throw. Element access is unchecked: index below Count().
template <class T, class ARG_T = const T&>
class CArrayNoThrow {
 public:
  CArrayNoThrow() noexcept = default;
  CArrayNoThrow(const CArrayNoThrow&) = delete;
  CArrayNoThrow& operator=(const CArrayNoThrow&) = delete;

  CArrayNoThrow(CArrayNoThrow&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        count_(std::exchange(other.count_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        growBy_(std::exchange(other.growBy_, 0)) {}

  CArrayNoThrow& operator=(CArrayNoThrow&& other) noexcept {
    if (this != &other) {
      Clear();
      data_ = std::exchange(other.data_, nullptr);
      count_ = std::exchange(other.count_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
      growBy_ = std::exchange(other.growBy_, 0);
    }
    return *this;
  }

  virtual ~CArrayNoThrow() { Clear(); }

  // Resizes to `n` elements. A `growBy` other than -1 replaces the stored step
  // first (also when the call then fails). Returns 1, or 0 when n is negative,
  // memory runs out or the capacity would overflow; on 0 the elements, count
  // and capacity are as they were.
  int SetSize(int64_t n, int64_t growBy = -1) noexcept {
    if (n < 0) return 0;
    if (growBy != -1) growBy_ = growBy;
    if (n == 0) {
      Clear();
      return 1;
    }
    if (data_ == nullptr) {
      int64_t want = growBy_ > n ? growBy_ : n;
      if (static_cast<uint64_t>(want) > SIZE_MAX / sizeof(T)) return 0;
      T* fresh = static_cast<T*>(std::malloc(static_cast<size_t>(want) * sizeof(T)));
      if (fresh == nullptr) return 0;
      data_ = fresh;
      capacity_ = want;
      count_ = 0;
      ConstructRange(0, n);
      count_ = n;
      return 1;
    }
    if (capacity_ >= n) {
      if (n > count_) {
        ConstructRange(count_, n);
      } else {
        DestroyRange(n, count_);
      }
      count_ = n;
      return 1;
    }
    int64_t step = CArrayGrowStep(count_, growBy_);
    int64_t grown = 0;
    if (__builtin_add_overflow(capacity_, step, &grown)) return 0;
    int64_t newCapacity = n > grown ? n : grown;
    if (newCapacity < capacity_) return 0;
    if (static_cast<uint64_t>(newCapacity) > SIZE_MAX / sizeof(T)) return 0;
    T* fresh = Reallocate(static_cast<size_t>(newCapacity));
    if (fresh == nullptr) return 0;
    data_ = fresh;
    capacity_ = newCapacity;
    ConstructRange(count_, n);
    count_ = n;
    return 1;
  }

  // Appends a copy of `value` with the same growth rule. Returns 1 or 0.
  // `value` may be an element of this array: it is copied before the storage
  // moves.
  int Add(ARG_T value) noexcept {
    T copy(value);
    if (SetSize(count_ + 1) == 0) return 0;
    data_[count_ - 1] = std::move(copy);
    return 1;
  }

  // Appends `value` by moving it in. Returns 1 or 0 (value untouched on 0).
  int AddMove(T&& value) noexcept {
    if (SetSize(count_ + 1) == 0) return 0;
    data_[count_ - 1] = std::move(value);
    return 1;
  }

  // Copies n elements from srcIndex of this array into `dest` at destIndex
  // (for plain element types). n of 0 succeeds. Fails (0) for negative
  // arguments, when fewer than n elements follow srcIndex, or when destIndex
  // is not below dest's count; a copy that runs past dest's end first grows
  // dest with SetSize (failure of that fails the copy). `dest` may be this.
  int CopyTo(int64_t srcIndex, CArrayNoThrow& dest, int64_t destIndex, int64_t n) const noexcept {
    static_assert(std::is_trivially_copyable_v<T>);
    if (n == 0) return 1;
    if (n < 0 || srcIndex < 0 || destIndex < 0) return 0;
    if (srcIndex > count_ || count_ - srcIndex < n) return 0;
    if (destIndex >= dest.count_) return 0;
    if (dest.count_ - destIndex < n && dest.SetSize(destIndex + n) == 0) return 0;
    std::memmove(static_cast<void*>(dest.data_ + destIndex), data_ + srcIndex,
                 static_cast<size_t>(n) * sizeof(T));
    return 1;
  }

  // Destroys every element and frees the storage.
  void Clear() noexcept {
    if (data_ != nullptr) {
      DestroyRange(0, count_);
      std::free(data_);
    }
    data_ = nullptr;
    count_ = 0;
    capacity_ = 0;
  }

  int64_t Count() const noexcept { return count_; }
  int64_t Capacity() const noexcept { return capacity_; }
  int64_t GrowBy() const noexcept { return growBy_; }
  T* Data() noexcept { return data_; }
  const T* Data() const noexcept { return data_; }
  T& operator[](int64_t i) noexcept { return data_[i]; }
  const T& operator[](int64_t i) const noexcept { return data_[i]; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + count_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + count_; }

 private:
  void ConstructRange(int64_t from, int64_t to) noexcept {
    if (to <= from) return;
    std::memset(static_cast<void*>(data_ + from), 0, static_cast<size_t>(to - from) * sizeof(T));
    if constexpr (!std::is_trivially_default_constructible_v<T>) {
      for (int64_t i = from; i < to; ++i) ::new (static_cast<void*>(data_ + i)) T();
    }
  }

  void DestroyRange(int64_t from, int64_t to) noexcept {
    if constexpr (!std::is_trivially_destructible_v<T>) {
      for (int64_t i = from; i < to; ++i) data_[i].~T();
    }
  }

  // Moves the live elements into storage for `capacity` elements. Plain
  // elements go through realloc; class elements are moved one by one, so
  // that types with pointers into themselves stay sound.
  T* Reallocate(size_t capacity) noexcept {
    if constexpr (std::is_trivially_copyable_v<T>) {
      return static_cast<T*>(std::realloc(static_cast<void*>(data_), capacity * sizeof(T)));
    } else {
      static_assert(std::is_nothrow_move_constructible_v<T>);
      T* fresh = static_cast<T*>(std::malloc(capacity * sizeof(T)));
      if (fresh == nullptr) return nullptr;
      for (int64_t i = 0; i < count_; ++i) {
        ::new (static_cast<void*>(fresh + i)) T(std::move(data_[i]));
        data_[i].~T();
      }
      std::free(static_cast<void*>(data_));
      return fresh;
    }
  }

  T* data_ = nullptr;
  int64_t count_ = 0;
  int64_t capacity_ = 0;
  int64_t growBy_ = 0;
};
