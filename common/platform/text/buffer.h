// CBuffer: growable byte buffer with a movable read head and overridable allocation.
#pragma once

#include <cstddef>
#include <cstdint>

// Failure value of the operations that return a length or an offset.
inline constexpr uint64_t kBufferFailed = ~uint64_t{0};

// Holds raw bytes or NUL-terminated text. Growth: the larger of the need and
// one and a half times the capacity, rounded up to a multiple of 4096 bytes.
// Every append and every reservation of more than 0 bytes first moves the live
// data back to the block start. A failed operation returns its failure value
// and leaves length and data as they were. Not copyable; one thread at a time.
class CBuffer {
 public:
  CBuffer() = default;
  // Releases the block through CBuffer's own Free (the system free).
  virtual ~CBuffer();

  CBuffer(const CBuffer&) = delete;
  CBuffer& operator=(const CBuffer&) = delete;

  // Overridable allocator. Realloc(nullptr, n) allocates. Realloc and Malloc
  // return null on failure.
  virtual void* Realloc(void* block, size_t size);
  virtual void* Malloc(size_t size);
  virtual void Free(void* block);

  // Forgets the data; keeps the block for reuse.
  void Clear();

  // Appends n bytes. Returns the length before the call, kBufferFailed when
  // the size overflows or memory runs out. n = 0 changes nothing.
  [[nodiscard]] uint64_t Append(const void* data, uint64_t n);

  // Appends text with its NUL, first dropping a trailing NUL of the data, so
  // that texts appended one after another form one C string. Returns the
  // offset (from the head) at which the text begins, or kBufferFailed.
  [[nodiscard]] uint64_t AppendString(const char* text);

  // Appends n bytes of text and a NUL, first dropping a trailing NUL. Returns
  // the offset of the new terminator (or, when the n bytes already end with a
  // NUL, the length before them), or kBufferFailed.
  [[nodiscard]] uint64_t AppendText(const char* text, uint64_t n);

  // Makes room for n more bytes and returns where they go (head + length);
  // the bytes count once Commit(n) is called. n = 0 returns the head without
  // moving anything. Null on failure.
  [[nodiscard]] uint8_t* Reserve(uint64_t n);

  // Adds n bytes written at the reserved address to the length. Returns 1, or
  // 0 (nothing changed) when they would pass the end of the block.
  [[nodiscard]] int Commit(uint64_t n);

  // Removes count bytes at offset (from the head). Returns 1, or 0 when the
  // range passes the end of the data.
  [[nodiscard]] int Erase(uint64_t offset, uint64_t count);

  // Consumes n bytes from the front by advancing the head. Returns 1, or 0
  // when fewer than n bytes are held.
  [[nodiscard]] int Consume(uint64_t n);

  // Hands the data over: returns a block of exactly Length() bytes that the
  // caller releases with the system free, and leaves the buffer empty. A
  // buffer without data returns null (its block is released). When the block
  // cannot be shrunk the result is null, the reported length 0, and the
  // buffer keeps its data. length may be null.
  [[nodiscard]] void* Detach(uint64_t* length = nullptr);

  // Move assignment: releases the own block and takes over other's; other
  // becomes empty. Moving from itself changes nothing.
  CBuffer& MoveFrom(CBuffer& other);

  uint8_t* Data() const { return head_; }
  uint64_t Length() const { return length_; }
  uint64_t Capacity() const { return capacity_; }
  const uint8_t* Block() const { return block_; }

 private:
  // Compacts, then makes sure capacity >= length + n. False on failure.
  bool Grow(uint64_t n);
  void Compact();

  uint8_t* block_ = nullptr;
  uint8_t* head_ = nullptr;
  uint64_t capacity_ = 0;
  uint64_t length_ = 0;
};
