// AllocatorString storage and its one edit operation, StringBufferAppend.
#include "common/net/tls/allocator_string.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// The largest size a string may reach, 2^63 - 1; both the size check and the capacity clamp use
// it.
constexpr uint64_t kMaxSize = 0x7fffffffffffffffull;

}  // namespace

void* AllocatorTableAllocate(size_t size) { return ::operator new(size, std::nothrow); }

void AllocatorTableFree(void* block) { ::operator delete(block); }

const AllocatorTable HeapAllocatorTable = {nullptr, AllocatorTableAllocate, AllocatorTableFree};

// The string starts empty and inline: a capacity of 15 makes Data() pick inlineText, and storage{}
// zeroes those bytes, so the terminating zero is already in place.
AllocatorString::AllocatorString(const AllocatorTable* table)
    : storage{}, size(0), capacity(kInlineCapacity), table(table) {}

AllocatorString::~AllocatorString() {
  // Only a capacity of 16 or more means heap storage, which is the same test Data() uses; an
  // inline string has nothing to free.
  if (capacity >= 16) table->free(storage.heap);
}

bool StringBufferAppend(AllocatorString* string, const char* first, const char* last,
                        const char* sourceBegin, const char* sourceEnd) {
  const uint64_t n = static_cast<uint64_t>(sourceEnd - sourceBegin);
  const uint64_t size = string->size;
  // The check is written as a subtraction so that size + n cannot wrap; it fails before anything
  // is touched.
  if (kMaxSize - size < n) return false;
  char* data = string->Data();
  // These are taken as offsets because the growth path copies from the old characters before
  // freeing them, which keeps a source inside the string valid.
  const uint64_t firstAt = static_cast<uint64_t>(first - data);
  const uint64_t lastAt = static_cast<uint64_t>(last - data);

  if (string->capacity < size + n) {
    uint64_t grown = string->capacity + string->capacity / 2;
    // Example: capacity 15, size 10, n 20 gives grown 22 and (30 | 15) = 31, so the capacity
    // becomes 31. Since size + n is above 15 here, a heap capacity is always at least 31.
    uint64_t capacity = std::min(std::max(grown, (size + n) | 15), kMaxSize);
    auto* fresh = static_cast<char*>(string->table->allocate(static_cast<size_t>(capacity + 1)));
    if (fresh == nullptr) return false;
    std::memcpy(fresh, data, firstAt);
    std::memcpy(fresh + firstAt, sourceBegin, n);
    std::memcpy(fresh + firstAt + n, data + lastAt, size - lastAt);
    const uint64_t newSize = size + n - (lastAt - firstAt);
    if (string->capacity >= 16) string->table->free(string->storage.heap);
    string->storage.heap = fresh;
    string->capacity = capacity;
    string->size = newSize;
    fresh[newSize] = '\0';
    return true;
  }

  // It fits: put the source behind the end, turn [last, new end) so that the
  // source comes before the tail, then close the gap down to `first`.
  std::memmove(data + size, sourceBegin, n);
  // Example: "abcdef" with "bc" replaced by "12". After the memmove the characters are "abcdef12";
  // the rotate gives "abc12def"; the shift below gives "a12def", size 6.
  std::rotate(data + lastAt, data + size, data + size + n);
  if (firstAt != lastAt) std::memmove(data + firstAt, data + lastAt, n + (size - lastAt));
  string->size = size + n - (lastAt - firstAt);
  data[string->size] = '\0';
  return true;
}
