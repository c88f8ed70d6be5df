// Where the body of an HTTP answer goes: a file or a memory buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/platform/text/buffer.h"
#include "common/platform/os/os_file.h"

// The target of one answer's body.
class HttpBodySink {
 public:
  virtual ~HttpBodySink() = default;
  // Prepares the target; 0 or a result code.
  virtual int32_t Open() = 0;
  // Puts a resume file's whole content (size bytes from its start) first.
  virtual int32_t TakeResume(OsFile* resume, uint64_t size) = 0;
  virtual int32_t Write(const void* data, size_t length) = 0;
  // Finishes the target; 0 or a result code.
  virtual int32_t Close() = 0;
  // The most decoded bytes a gzip or deflate body may give.
  virtual uint64_t InflateLimit() const = 0;
  // The most bytes the target takes in all (a body that is not coded
  // included); no limit by default.
  virtual uint64_t BodyLimit() const { return ~uint64_t{0}; }
};

// A file at a path, created with its folders; the path must outlive the sink.
// Past `bodyLimit` bytes (resume part included) a write fails with 4100 and
// writes nothing.
class HttpFileSink : public HttpBodySink {
 public:
  HttpFileSink(const char* path, uint64_t limit, uint64_t bodyLimit = ~uint64_t{0})
      : path_(path), limit_(limit), bodyLimit_(bodyLimit) {}
  ~HttpFileSink() override;
  HttpFileSink(const HttpFileSink&) = delete;
  HttpFileSink& operator=(const HttpFileSink&) = delete;

  int32_t Open() override;
  int32_t TakeResume(OsFile* resume, uint64_t size) override;
  int32_t Write(const void* data, size_t length) override;
  int32_t Close() override;
  uint64_t InflateLimit() const override { return limit_; }
  uint64_t BodyLimit() const override { return bodyLimit_; }

 private:
  const char* path_;
  uint64_t limit_;
  uint64_t bodyLimit_;
  uint64_t written_ = 0;
  OsFile* file_ = nullptr;
};

// A caller's buffer, appended to. Memory is bounded whatever the coding: past
// `limit` bytes (resume part included) a write fails with the code of a
// decoded body past its cap (4100).
class HttpBufferSink : public HttpBodySink {
 public:
  HttpBufferSink(CBuffer* out, uint64_t limit) : out_(out), limit_(limit) {}

  int32_t Open() override;
  int32_t TakeResume(OsFile* resume, uint64_t size) override;
  int32_t Write(const void* data, size_t length) override;
  int32_t Close() override { return 0; }
  uint64_t InflateLimit() const override { return limit_; }
  uint64_t BodyLimit() const override { return limit_; }

 private:
  CBuffer* out_;
  uint64_t limit_;
  uint64_t written_ = 0;
};
