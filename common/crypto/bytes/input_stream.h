// Byte input streams: a memory stream, a file stream and a binary wrapper with big-endian reads, reporting integer statuses.
#pragma once

#include <cstdint>

// Status codes of every stream operation.
enum : int32_t {
  kStreamOk = 0,
  kStreamNoBuffer = 2,     // the memory stream is not open
  kStreamEnd = 3,          // end of data, as an attached stream may report it
  kStreamNotOffered = 6,   // this stream does not offer the operation
  kStreamShortSkip = 9,    // InputStreamSkip moved fewer bytes than asked
  kStreamNotAttached = 12, // the binary stream has nothing attached
  kStreamInvalid = 13,     // invalid argument or seek target
  kStreamShortRead = 15,   // a typed read got fewer bytes than it needs
  kStreamReadError = 16,   // the file under a file stream could not be read
};

class IInputStream;
struct OsFile;

// Takes up to `count` bytes at `source` (a pointer into the stream's own data),
// meant for `context` at `destOffset`; reports in *taken how many it took.
// Returns a status; a non-zero status ends the visit.
using InputStreamConsumer = int32_t (*)(IInputStream* stream, void* context, const uint8_t* source,
                                        uint64_t destOffset, uint64_t count, uint64_t* taken);

class IInputStream {
 public:
  virtual ~IInputStream() = default;
  virtual int32_t Close() = 0;
  virtual int32_t GetRemaining(uint64_t* count) = 0;
  // Reads up to `count` bytes into `destination`; *read receives how many.
  virtual int32_t Read(void* destination, uint64_t count, uint64_t* read) = 0;
  // Offers up to `maximum` bytes to `consumer`; *consumed receives how many
  // it took.
  virtual int32_t Visit(InputStreamConsumer consumer, void* context, uint64_t maximum,
                        uint64_t* consumed) = 0;
  // origin 0: from the start, 1: from the current position, 2: from the end.
  virtual int32_t Seek(int64_t offset, int32_t origin) = 0;
  virtual int32_t GetPosition(uint64_t* position) = 0;
};

// Typed reads over an attached stream. The big-endian reads call the
// little-endian read of their width through the virtual table and swap the
// bytes on success, so a derived class that replaces a raw read changes the
// converted reads too. A typed read that fails may have written part of the
// value.
class IBinaryInputStream : public IInputStream {
 public:
  virtual int32_t Attach(IInputStream* stream) = 0;
  virtual int32_t ReadBoolean(uint8_t* value) = 0;
  virtual int32_t ReadByte(uint8_t* value) = 0;
  virtual int32_t ReadUInt16(uint16_t* value) = 0;
  virtual int32_t ReadUInt16LE(uint16_t* value) = 0;
  virtual int32_t ReadUInt32(uint32_t* value) = 0;
  virtual int32_t ReadUInt32LE(uint32_t* value) = 0;
  virtual int32_t ReadUInt64(uint64_t* value) = 0;
  virtual int32_t ReadUInt64LE(uint64_t* value) = 0;
};

// Reads from a borrowed stream (never closed or freed by this one). Every
// operation answers 12 while nothing is attached. Typed reads: the read's
// error, else 15 when fewer bytes came than needed, else 0.
class BinaryInputStream : public IBinaryInputStream {
 public:
  BinaryInputStream() noexcept = default;

  int32_t Attach(IInputStream* stream) override;
  int32_t Close() override;
  int32_t GetRemaining(uint64_t* count) override;
  // Loops over the attached stream until `count` bytes came, a read gave 0
  // bytes, or the attached stream reported end of data (success when bytes
  // were gathered). A short count is not an error here.
  int32_t Read(void* destination, uint64_t count, uint64_t* read) override;
  int32_t Visit(InputStreamConsumer consumer, void* context, uint64_t maximum,
                uint64_t* consumed) override;
  int32_t Seek(int64_t offset, int32_t origin) override;
  int32_t GetPosition(uint64_t* position) override;

  int32_t ReadBoolean(uint8_t* value) override;
  int32_t ReadByte(uint8_t* value) override;
  int32_t ReadUInt16(uint16_t* value) override;
  int32_t ReadUInt16LE(uint16_t* value) override;
  int32_t ReadUInt32(uint32_t* value) override;
  int32_t ReadUInt32LE(uint32_t* value) override;
  int32_t ReadUInt64(uint64_t* value) override;
  int32_t ReadUInt64LE(uint64_t* value) override;

 private:
  int32_t ReadExact(void* value, uint64_t size);

  IInputStream* attached_ = nullptr;
};

// A stream over bytes in memory (no copy). Closed (status 2) until Open
// succeeds and after Close.
class MemoryInputStream : public IInputStream {
 public:
  MemoryInputStream() noexcept = default;
  MemoryInputStream(const MemoryInputStream&) = delete;
  MemoryInputStream& operator=(const MemoryInputStream&) = delete;
  ~MemoryInputStream() override;

  // Closes what it held, then keeps `bytes` (borrowed, or owned and later
  // freed with free() when takeOwnership). 13 for null bytes or size 0; the
  // stream then stays closed and the caller keeps the bytes.
  int32_t Open(const void* bytes, uint64_t size, bool takeOwnership);

  int32_t Close() override;
  int32_t GetRemaining(uint64_t* count) override;
  int32_t Read(void* destination, uint64_t count, uint64_t* read) override;
  int32_t Visit(InputStreamConsumer consumer, void* context, uint64_t maximum,
                uint64_t* consumed) override;
  int32_t Seek(int64_t offset, int32_t origin) override;
  int32_t GetPosition(uint64_t* position) override;

 private:
  bool owned_ = false;
  const uint8_t* data_ = nullptr;
  uint64_t position_ = 0;
  uint64_t size_ = 0;
};

// A stream over an open file (borrowed: never closed by this one). Reads go
// to the file as they are asked for, so a large read is one large system call
// and nothing of the file is held in memory. Visit is not offered (6).
// Closed (status 2) until Attach succeeds and after Close.
class FileInputStream : public IInputStream {
 public:
  FileInputStream() noexcept = default;
  FileInputStream(const FileInputStream&) = delete;
  FileInputStream& operator=(const FileInputStream&) = delete;
  ~FileInputStream() override = default;

  // Reads `file` from its start; its size is taken now. 13 for a null file,
  // 16 when the size cannot be read (the stream then stays closed).
  int32_t Attach(OsFile* file);
  // The size taken by Attach.
  uint64_t Size() const { return size_; }

  int32_t Close() override;
  int32_t GetRemaining(uint64_t* count) override;
  // Reads until `count` bytes came or the file ended; 16 after a read error.
  int32_t Read(void* destination, uint64_t count, uint64_t* read) override;
  int32_t Visit(InputStreamConsumer consumer, void* context, uint64_t maximum,
                uint64_t* consumed) override;
  int32_t Seek(int64_t offset, int32_t origin) override;
  int32_t GetPosition(uint64_t* position) override;

 private:
  OsFile* file_ = nullptr;
  uint64_t position_ = 0;
  uint64_t size_ = 0;
};

// Copies the offered bytes to context + destOffset and takes them all; 13 and
// nothing taken for a null context.
int32_t CopyConsumer(IInputStream* stream, void* context, const uint8_t* source,
                     uint64_t destOffset, uint64_t count, uint64_t* taken);

// Takes every offered byte without copying.
int32_t SkipConsumer(IInputStream* stream, void* context, const uint8_t* source,
                     uint64_t destOffset, uint64_t count, uint64_t* taken);

// Moves `stream` forward by `count` bytes: by seeking, else by visiting, else
// by reading into a scratch buffer. 13 for a null stream; 9 when fewer bytes
// could be passed; otherwise the status of the way used.
int32_t InputStreamSkip(IInputStream* stream, uint64_t count);
