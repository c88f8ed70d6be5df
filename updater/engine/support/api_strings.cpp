// Strings and vectors of the interface records: the library's default table, appending and pushing.
#include "updater/engine/support/api_strings.h"

#include "updater/engine/support/engine_reports.h"

ApiAllocator* ApiDefaultAllocator() { return DefaultAllocatorTable(); }

void ApiStringInitEmpty(ApiString* s, ApiAllocator* allocator) {
  // Zeroing leaves length 0 and a zero first inline byte, which is the empty text.
  std::memset(s, 0, sizeof(*s));
  s->capacity = kApiInlineCapacity;
  s->allocator = allocator;
}

static char* Data(ApiString* s) {
  // A capacity above 15 is the only sign that the text is on the heap; buffers always hold
  // capacity plus one bytes for the terminator.
  return s->capacity > kApiInlineCapacity ? s->text.heapText : s->text.inlineText;
}

const char* ApiStringText(const ApiString* s) {
  return s->capacity > kApiInlineCapacity ? s->text.heapText : s->text.inlineText;
}

int ApiStringAppend(ApiString* s, const void* bytes, size_t n) {
  const uint64_t length = s->length;
  // Tested as a subtraction so that length plus n cannot wrap.
  if (n > kApiMaxSize - length) return 0;
  const uint64_t needed = length + n;
  if (needed <= s->capacity) {
    char* text = Data(s);
    if (n != 0) std::memcpy(text + length, bytes, n);
    text[needed] = '\0';
    s->length = needed;
    return 1;
  }
  if (s->allocator == nullptr || s->allocator->Allocate == nullptr) return 0;
  // Growth takes the larger of needed with its low four bits set and capacity times 1.5; for
  // example, with capacity 15, length 10 and n 20, needed is 30, which gives 31, grown is 22, and
  // 32 bytes are allocated.
  uint64_t capacity = needed | 15u;
  const uint64_t grown = s->capacity + s->capacity / 2;
  if (grown > capacity) capacity = grown;
  if (capacity > kApiMaxSize) capacity = kApiMaxSize;
  char* block = static_cast<char*>(s->allocator->Allocate(static_cast<size_t>(capacity + 1)));
  if (block == nullptr) return 0;
  // The old text is copied before its block is freed; an inline text has no block to free.
  const char* old = Data(s);
  std::memcpy(block, old, length);
  if (n != 0) std::memcpy(block + length, bytes, n);
  block[needed] = '\0';
  if (s->capacity > kApiInlineCapacity && s->allocator->Free != nullptr) {
    s->allocator->Free(s->text.heapText);
  }
  s->text.heapText = block;
  s->capacity = capacity;
  s->length = needed;
  return 1;
}

void ApiStringRelease(ApiString* s) {
  if (s->capacity > kApiInlineCapacity && s->allocator != nullptr && s->allocator->Free != nullptr) {
    s->allocator->Free(s->text.heapText);
  }
  // The same table is kept, so the string can grow again.
  ApiStringInitEmpty(s, s->allocator);
}

void ApiStringMove(ApiString* target, ApiString* source) {
  ApiAllocator* table = ApiDefaultAllocator();
  // Only a text of the default table moves; the target is empty either way.
  if (source->allocator == table) {
    std::memcpy(target, source, sizeof(*target));
    ApiStringInitEmpty(source, table);
  } else {
    ApiStringInitEmpty(target, table);
  }
}

int ApiStringAppendAt(void* at, const void* bytes, size_t n) {
  return WithAlignedCopy<ApiString>(at, [&](ApiString* s) { return ApiStringAppend(s, bytes, n); });
}

void ApiStringAssign(ApiString* s, uint64_t n, const char* bytes) {
  const uint64_t length = s->length;
  if (n > kApiMaxSize - length) return;
  // The fit test uses length plus n because the bytes are staged behind the current text; with
  // length 10 and capacity 15, n of 4 stays in place and n of 6 grows.
  if (s->capacity >= length + n) {
    // The bytes go behind the current text first and then to the front, so
    // that a part of the string's own text can be assigned.
    char* text = Data(s);
    if (n != 0) {
      std::memmove(text + length, bytes, static_cast<size_t>(n));
      std::memmove(text, text + length, static_cast<size_t>(n));
    }
    text[n] = '\0';
    s->length = n;
    return;
  }
  // A host that left its table out must not have the library call through it.
  ApiAllocator* table = s->allocator;
  if (table == nullptr || table->Allocate == nullptr) return;
  const bool onHeap = s->capacity > kApiInlineCapacity;
  if (onHeap && table->Free == nullptr) return;
  uint64_t capacity = s->capacity + s->capacity / 2;
  // With capacity 15, length 10 and n 6, grown is 22 and needed is 16 with the low bits set, so
  // 31.
  const uint64_t needed = (length + n) | 15u;
  if (needed > capacity) capacity = needed;
  if (capacity > kApiMaxSize) capacity = kApiMaxSize;
  char* block = static_cast<char*>(table->Allocate(static_cast<size_t>(capacity + 1)));
  if (block == nullptr) return;
  // Only the new bytes go into the new block, and they are copied before the old block is freed,
  // so bytes that point into the old text stay readable.
  if (n != 0) std::memcpy(block, bytes, static_cast<size_t>(n));
  block[n] = '\0';
  if (onHeap) table->Free(s->text.heapText);
  s->text.heapText = block;
  s->length = n;
  s->capacity = capacity;
}
