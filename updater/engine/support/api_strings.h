// Strings and vectors of the interface records whose storage comes from an allocator table that travels with them: the library's default table, appending and pushing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "updater/interface/updater_api.h"

// The largest length, capacity or byte size of an ApiString or ApiVector.
constexpr uint64_t kApiMaxSize = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
// Capacity of an empty string: the characters fit inline below 16.
constexpr uint64_t kApiInlineCapacity = 15;

// The library's default allocator table (DefaultAllocatorTable of the host
// reports): Allocate answers null instead of throwing.
ApiAllocator* ApiDefaultAllocator();

// Makes `s` empty (length 0, capacity 15, zero first byte) with `allocator`.
// Frees nothing: use it on fresh storage only.
void ApiStringInitEmpty(ApiString* s, ApiAllocator* allocator);
// The zero-terminated text of `s`.
const char* ApiStringText(const ApiString* s);
// Appends `n` bytes to `s`, growing it through its own allocator table.
// Returns 1, or 0 (the string unchanged) when the length would pass the
// largest signed 64-bit value, the string has no table, or allocation fails.
[[nodiscard]] int ApiStringAppend(ApiString* s, const void* bytes, size_t n);
// Returns the heap block of `s` (capacity 16 or more) through its own table's
// Free and leaves `s` empty with the same table.
void ApiStringRelease(ApiString* s);

// Makes `target` an empty string with the library's default table and, when
// `source` uses that same table, hands it the source's text (inline
// characters copied, heap block taken over) and leaves `source` empty. A
// source of another table keeps its text: the library cannot free or grow a
// block of a table it does not own. `target` must hold nothing to free.
void ApiStringMove(ApiString* target, ApiString* source);

// An ApiString or ApiVector inside a 4-byte packed record may sit on a 4-byte
// boundary, where a typed pointer to it is not valid. These copy the member
// into an aligned local, let `f` work on it, and store it back.
template <typename T, typename F>
auto WithAlignedCopy(void* at, F&& f) {
  T copy;
  std::memcpy(&copy, at, sizeof(T));
  if constexpr (std::is_void_v<decltype(f(&copy))>) {
    f(&copy);
    std::memcpy(at, &copy, sizeof(T));
  } else {
    auto result = f(&copy);
    std::memcpy(at, &copy, sizeof(T));
    return result;
  }
}

// ApiStringAppend on a string at a possibly 4-byte aligned address.
[[nodiscard]] int ApiStringAppendAt(void* at, const void* bytes, size_t n);

// Makes `s` hold exactly the `n` bytes at `bytes` (which may lie inside its
// own text), growing it through its own allocator table when it is too small
// (to the larger of capacity * 1.5 and (length + n) | 15). Nothing changes
// when the length would pass the largest signed 64-bit value, when growing
// needs an allocation or a free that the table (or a missing table) cannot
// give, or when allocation fails; no error is reported.
void ApiStringAssign(ApiString* s, uint64_t n, const char* bytes);

// Pushes one entry onto a vector of T, growing it through its own allocator
// table (the larger of count + 1 and capacity * 1.5, bounded by the largest
// signed 64-bit byte size). `construct(slot)` builds the new entry in place;
// when the storage moves, `relocate(dst, src)` moves each old entry across in
// order and `destroy(old)` ends the old one before the old block is freed.
// Returns 1, or 0 with the vector unchanged (and nothing constructed).
template <typename T, typename Construct, typename Relocate, typename Destroy>
[[nodiscard]] int ApiVectorPushWith(ApiVector* v, Construct&& construct, Relocate&& relocate,
                                    Destroy&& destroy) {
  constexpr uint64_t kMaxCount = kApiMaxSize / sizeof(T);
  T* items = static_cast<T*>(v->items);
  if (v->count < v->capacity) {
    construct(items + v->count);
    ++v->count;
    return 1;
  }
  if (v->count >= kMaxCount || v->allocator == nullptr || v->allocator->Allocate == nullptr) {
    return 0;
  }
  uint64_t capacity = v->capacity + v->capacity / 2;
  if (capacity < v->count + 1) capacity = v->count + 1;
  if (capacity > kMaxCount) capacity = kMaxCount;
  T* block = static_cast<T*>(v->allocator->Allocate(static_cast<size_t>(capacity * sizeof(T))));
  if (block == nullptr) return 0;
  if (block == items) {
    // An allocator that handed the same block back grew it in place.
    construct(items + v->count);
  } else {
    construct(block + v->count);
    for (uint64_t i = 0; i < v->count; ++i) relocate(block + i, items + i);
    for (uint64_t i = 0; i < v->count; ++i) destroy(items + i);
    if (items != nullptr && v->allocator->Free != nullptr) v->allocator->Free(items);
    v->items = block;
    v->capacity = capacity;
  }
  ++v->count;
  return 1;
}

// Pushes a copy of a plain entry (steps, pico entries).
template <typename T>
[[nodiscard]] int ApiVectorPushCopy(ApiVector* v, const T& entry) {
  return ApiVectorPushWith<T>(
      v, [&](T* slot) { std::memcpy(static_cast<void*>(slot), &entry, sizeof(T)); },
      [](T* dst, T* src) { std::memcpy(static_cast<void*>(dst), src, sizeof(T)); },
      [](T*) {});
}

// ApiVectorPushCopy on a vector at a possibly 4-byte aligned address.
template <typename T>
[[nodiscard]] int ApiVectorPushCopyAt(void* at, const T& entry) {
  return WithAlignedCopy<ApiVector>(at, [&](ApiVector* v) { return ApiVectorPushCopy<T>(v, entry); });
}
