// CArray: the growable array under the update engine's lists and the HTTP client's buffer lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

// Elements are contiguous and kept in insertion order. Growth past the
// capacity takes max(need, capacity + step), where the step is the stored
// growBy when it is not 0, else 4 below 32 elements in use and count / 8
// (at most 1024) from there on; the first allocation is exactly the need.
// New elements are value-initialised (plain records come out zero-filled).
// Allocation failures throw std::bad_alloc and leave the array as it was.
// ARG_T is the parameter type of the operations (T, or const T&).
template <typename T, typename ARG_T = const T&>
class CArray {
 public:
  CArray() = default;
  virtual ~CArray() { Release(); }

  CArray(const CArray&) = delete;
  CArray& operator=(const CArray&) = delete;

  // Sets the element count. growBy -1 keeps the stored step (any other value
  // is stored, also when nothing else changes). newCount 0 releases the
  // storage. Shrinking destroys the surplus elements but keeps the storage.
  void SetSize(int64_t newCount, int64_t growBy = -1) {
    if (growBy != -1) growBy_ = growBy;
    if (newCount <= 0) {
      Release();
      return;
    }
    if (items_ == nullptr) {
      T* fresh = Allocate(newCount);
      ConstructRange(fresh, 0, newCount, fresh);
      items_ = fresh;
      count_ = capacity_ = newCount;
      return;
    }
    if (newCount <= capacity_) {
      if (newCount > count_) {
        ConstructRange(items_, count_, newCount, nullptr);
      } else {
        DestroyRange(newCount, count_);
      }
      count_ = newCount;
      return;
    }
    int64_t step = growBy_;
    if (step == 0) {
      step = count_ < 32 ? 4 : count_ / 8;
      if (step > 1024) step = 1024;
    }
    int64_t newCapacity = capacity_ + step;
    if (newCapacity < newCount) newCapacity = newCount;
    T* fresh = Allocate(newCapacity);
    ConstructRange(fresh, count_, newCount, fresh);
    Relocate(items_, fresh, count_);
    ::operator delete(static_cast<void*>(items_));
    items_ = fresh;
    count_ = newCount;
    capacity_ = newCapacity;
  }

  // Appends a copy of element; returns its index.
  int64_t Add(ARG_T element) {
    int64_t index = count_;
    if (count_ < capacity_) {
      new (items_ + index) T(element);
      ++count_;
      return index;
    }
    // Copy first: element may live in this array and move with the storage.
    T copy(element);
    SetSize(count_ + 1, -1);
    items_[index] = std::move(copy);
    return index;
  }

  // Removes the element at index (0 .. count - 1); later ones move down.
  void RemoveAt(int64_t index) {
    if (index < 0 || index >= count_) return;
    for (int64_t i = index; i + 1 < count_; ++i) items_[i] = std::move(items_[i + 1]);
    items_[count_ - 1].~T();
    --count_;
  }

  // Releases the storage; the stored step stays.
  void RemoveAll() { Release(); }

  int64_t GetCount() const { return count_; }
  int64_t GetSize() const { return count_; }
  int64_t GetCapacity() const { return capacity_; }
  int64_t GetGrowBy() const { return growBy_; }
  bool IsEmpty() const { return count_ == 0; }
  T* GetData() { return items_; }
  const T* GetData() const { return items_; }
  T& operator[](int64_t index) { return items_[index]; }
  const T& operator[](int64_t index) const { return items_[index]; }
  T& ElementAt(int64_t index) { return items_[index]; }
  const T& GetAt(int64_t index) const { return items_[index]; }

 private:
  static T* Allocate(int64_t n) {
    if (n < 0 || static_cast<uint64_t>(n) > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(::operator new(static_cast<size_t>(n) * sizeof(T)));
  }

  // Constructs slots [from, to) of base. When a constructor throws, the slots
  // made so far are destroyed and `owned` (a fresh block) is released.
  static void ConstructRange(T* base, int64_t from, int64_t to, T* owned) {
    int64_t i = from;
    try {
      for (; i < to; ++i) new (base + i) T();
    } catch (...) {
      for (int64_t j = from; j < i; ++j) base[j].~T();
      ::operator delete(static_cast<void*>(owned));
      throw;
    }
  }

  void DestroyRange(int64_t from, int64_t to) {
    if constexpr (!std::is_trivially_destructible_v<T>) {
      for (int64_t i = from; i < to; ++i) items_[i].~T();
    }
  }

  // Moves n elements from old storage into fresh storage.
  static void Relocate(T* from, T* to, int64_t n) {
    if constexpr (std::is_trivially_copyable_v<T>) {
      if (n > 0) std::memcpy(static_cast<void*>(to), static_cast<const void*>(from),
                             static_cast<size_t>(n) * sizeof(T));
    } else {
      for (int64_t i = 0; i < n; ++i) {
        new (to + i) T(std::move(from[i]));
        from[i].~T();
      }
    }
  }

  void Release() {
    DestroyRange(0, count_);
    ::operator delete(static_cast<void*>(items_));
    items_ = nullptr;
    count_ = 0;
    capacity_ = 0;
  }

  T* items_ = nullptr;
  int64_t count_ = 0;
  int64_t capacity_ = 0;
  int64_t growBy_ = 0;
};
