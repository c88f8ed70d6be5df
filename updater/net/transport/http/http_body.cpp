// Body targets of the updater's HTTP transport: files created with their folders, and memory buffers.
#include "updater/net/transport/http/http_body.h"

#include "updater/net/transport/http/file_helpers.h"
#include "updater/net/transport/connection/net_result.h"

HttpFileSink::~HttpFileSink() { OsFileClose(file_); }

int32_t HttpFileSink::Open() {
  // Create-always starts the file afresh, so earlier content survives only through TakeResume.
  file_ = OpenFileCreatingDirs(path_, kOsFileWrite, kOsFileCreateAlways, kOpenCreateFolders);
  return file_ != nullptr ? kNetOk : kNetErrTargetCreate;
}

int32_t HttpFileSink::TakeResume(OsFile* resume, uint64_t size) {
  // The stated resume size is checked against the body limit before anything is copied.
  if (size > bodyLimit_) return kNetErrDecode;
  if (OsFileCopyData(resume, file_, -1) < 0) return AdjustFileError(kNetErrResumeCopy);
  written_ = size;
  return kNetOk;
}

int32_t HttpFileSink::Write(const void* data, size_t length) {
  if (length == 0) return kNetOk;
  // Comparing against the remaining room keeps written_ + length from overflowing; written_ never
  // passes bodyLimit_.
  if (length > bodyLimit_ - written_) return kNetErrDecode;
  if (OsFileWrite(file_, data, length) != static_cast<int64_t>(length)) {
    return AdjustFileError(kNetErrFileWrite);
  }
  written_ += length;
  return kNetOk;
}

int32_t HttpFileSink::Close() {
  if (file_ == nullptr) return kNetOk;
  // The close writes out the stream's buffer: a failure there is a failed write.
  int closed = OsFileClose(file_);
  // Cleared before the result is reported, so the destructor does not close the stream a second
  // time.
  file_ = nullptr;
  return closed == 0 ? kNetOk : AdjustFileError(kNetErrFileWrite);
}

int32_t HttpBufferSink::Open() { return out_ != nullptr ? kNetOk : kNetErrNoMemory; }

// The size argument is ignored; the file's own size is taken from its info.
int32_t HttpBufferSink::TakeResume(OsFile* resume, uint64_t) {
  uint64_t size = 0;
  if (OsFileGetInfo(resume, nullptr, &size, nullptr) != 0) return kNetErrFileRead;
  if (size == 0) return kNetOk;
  if (size > limit_ - written_) return kNetErrDecode;
  // Space is reserved first and committed only once the whole file has been read into it.
  uint8_t* at = out_->Reserve(size);
  if (at == nullptr) return kNetErrNoMemory;
  if (OsFileReadFull(resume, at, size) != static_cast<int64_t>(size)) return kNetErrFileRead;
  if (out_->Commit(size) != 1) return kNetErrNoMemory;
  written_ += size;
  return kNetOk;
}

int32_t HttpBufferSink::Write(const void* data, size_t length) {
  if (length == 0) return kNetOk;
  if (length > limit_ - written_) return kNetErrDecode;
  if (out_->Append(data, length) == kBufferFailed) return kNetErrNoMemory;
  written_ += length;
  return kNetOk;
}
