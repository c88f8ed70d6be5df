// AllocatorString: a small text whose heap storage comes from an allocation table and whose edits report failure.
#pragma once

#include <cstddef>
#include <cstdint>

// Where an AllocatorString gets and returns its heap storage.
struct AllocatorTable {
  void* reserved;                   // not used by the string operations
  void* (*allocate)(size_t size);  // new storage, or null when none is available; never throws
  void (*free)(void* block);       // releases storage from allocate
};

// The global allocator in its non-throwing form.
void* AllocatorTableAllocate(size_t size);
void AllocatorTableFree(void* block);
extern const AllocatorTable HeapAllocatorTable;

// Up to 15 characters live inline; longer texts live in storage from the
// table. The characters are always followed by a zero byte. Not copyable.
struct AllocatorString {
  static constexpr uint64_t kInlineCapacity = 15;

  explicit AllocatorString(const AllocatorTable* table = &HeapAllocatorTable);
  ~AllocatorString();
  AllocatorString(const AllocatorString&) = delete;
  AllocatorString& operator=(const AllocatorString&) = delete;

  char* Data() { return capacity < 16 ? storage.inlineText : storage.heap; }
  const char* Data() const { return capacity < 16 ? storage.inlineText : storage.heap; }
  char* End() { return Data() + size; }

  union {
    char inlineText[16];
    char* heap;
  } storage;
  uint64_t size;      // characters, without the terminating zero
  uint64_t capacity;  // characters that fit without growing; 15 inline
  const AllocatorTable* table;
};

// Replaces the characters from `first` up to `last` (pointers into the
// string's characters, first not after last) by the bytes [sourceBegin,
// sourceEnd). first == last == End() appends; first == Data(), last == End()
// assigns. The source may lie inside the string. Returns true; false, with the
// string unchanged, when the size would pass 2^63 - 1 or no storage is available.
[[nodiscard]] bool StringBufferAppend(AllocatorString* string, const char* first, const char* last,
                                      const char* sourceBegin, const char* sourceEnd);
