// CHttpTransport bodies: downloads into files and buffers, resume, chunked and length-delimited reading, decoding.
#include <algorithm>
#include <cstring>
#include <new>

#include "common/platform/os/os_file.h"
#include "common/platform/text/strings.h"
#include "updater/net/transport/http/file_helpers.h"
#include "updater/net/transport/http/host_reports.h"
#include "updater/net/transport/http/http_body.h"
#include "updater/net/transport/http/http_transport.h"
#include "updater/net/transport/connection/net_result.h"

namespace {

// Bit of the manager flags that asks for a start-of-transfer report.
constexpr uint32_t kReportTransferStart = 0x80000000u;
// Body bytes are gathered into blocks of this size before they are written.
constexpr size_t kBodyBlock = 256 * 1024;
constexpr size_t kSkipBlock = 16 * 1024;
// The most of an error answer's body that is read away to keep the
// connection; a longer (or endless) one closes it instead.
constexpr uint64_t kSkipLimit = 64 * 1024;
// Trailer lines read after the last chunk before the body counts as whole.
constexpr int kMaxTrailerLines = 100;

}  // namespace

int32_t CHttpTransport::DownloadToFile(const HttpDownloadRequest& request, const char* targetPath,
                                       HttpResponseInfo* info) {
  HttpFileSink sink(targetPath, fileInflateLimit_, request.bodyLimit);
  return Download(request, &sink, info);
}

int32_t CHttpTransport::DownloadToBuffer(const HttpDownloadRequest& request, CBuffer* out,
                                         HttpResponseInfo* info) {
  HttpBufferSink sink(out, bufferInflateLimit_);
  return Download(request, &sink, info);
}

int32_t CHttpTransport::Download(const HttpDownloadRequest& request, BodySink* sink,
                                 HttpResponseInfo* info) {
  OsFile* resume = nullptr;
  uint64_t rangeStart = 0;
  if (request.resumePath != nullptr && request.resumePath[0] != '\0') {
    resume = OpenFileCreatingDirs(request.resumePath, kOsFileRead, kOsFileOpenExisting, 0);
    uint64_t size = 0;
    if (resume != nullptr && OsFileGetInfo(resume, nullptr, &size, nullptr) == 0) rangeStart = size;
  }

  bool keepAlive = true;
  int32_t r = RequestWithProxyFallback(request, info, &keepAlive, rangeStart, 0);
  if (r == kNetErrRangeNotSatisfiable) {
    keepAlive = true;
    r = RequestWithProxyFallback(request, info, &keepAlive, 0, 0);
  }
  if (r != kNetOk) {
    if (!keepAlive) protocol_->Close();
    OsFileClose(resume);
    return r;
  }

  // A body announced past what the target may hold is refused before any
  // of it is read (a coded one is judged by what it decodes to).
  if (info->contentCoding == kCodingNone && info->hasContentLength != 0 &&
      info->contentLength > sink->BodyLimit()) {
    protocol_->Close();
    OsFileClose(resume);
    return kNetErrDecode;
  }
  r = sink->Open();
  if (r != kNetOk) {
    protocol_->Close();
    OsFileClose(resume);
    return r;
  }
  info->bodyStarted = 1;
  if ((request.managerFlags & kReportTransferStart) != 0) {
    ReportProgress(request.progressId, params_, 1, 0);
  }
  CInflater inflater;
  if (info->contentCoding != kCodingNone &&
      inflater.Init(info->contentCoding, sink->InflateLimit()) != kNetOk) {
    r = kNetErrDecode;
  }
  if (r == kNetOk && resume != nullptr && info->status == 206) {
    r = sink->TakeResume(resume, rangeStart);
    if (r == kNetOk) {
      ReportProgressText(request.progressId, params_, 1, rangeStart, request.fileName);
    }
  }
  if (r == kNetOk) r = ReceiveBody(request, info, sink, &inflater);
  if (r != kNetOk || !keepAlive) protocol_->Close();
  inflater.End();
  OsFileClose(resume);
  int32_t closed = sink->Close();
  return r != kNetOk ? r : closed;
}

int32_t CHttpTransport::ReceiveBody(const HttpDownloadRequest& request, HttpResponseInfo* info,
                                    BodySink* sink, CInflater* inflater) {
  if (bodyBlock_ == nullptr) bodyBlock_ = new (std::nothrow) uint8_t[kBodyBlock];
  if (bodyBlock_ == nullptr) return kNetErrNoMemory;
  uint8_t* const block = bodyBlock_;
  CBuffer decoded;
  const bool coded = info->contentCoding != kCodingNone;
  uint64_t total = 0;
  bool complete = false;
  bool connectionEnded = false;
  if (info->chunked != 0) {
    int32_t r = ReadChunkSize(&info->chunkLeft);
    if (r != kNetOk) return r;
    complete = info->chunkLeft == 0;
  } else if (info->hasContentLength != 0 && info->contentLength == 0) {
    complete = true;
  }

  while (!complete && !connectionEnded) {
    // Gather a block (or what the body still holds) before it is written;
    // every read still looks at the abort flag at once, and a failure still
    // leaves every byte received before it in the target.
    size_t filled = 0;
    int32_t failure = kNetOk;
    while (filled < kBodyBlock && !complete) {
      size_t want = kBodyBlock - filled;
      if (info->chunked != 0) {
        want = static_cast<size_t>(std::min<uint64_t>(want, info->chunkLeft));
      } else if (info->hasContentLength != 0) {
        want = static_cast<size_t>(std::min<uint64_t>(want, info->contentLength - total));
      }
      int64_t n = Receive(block + filled, want, kTimeoutSeconds);
      if (AbortSet()) {
        failure = kNetErrAborted;
        break;
      }
      if (n == 0) {
        if (info->hasContentLength != 0 || info->chunked != 0) failure = kNetErrInterrupted;
        connectionEnded = true;  // without a length the body ends with the connection
        break;
      }
      if (n < 0) {
        failure = kNetErrInterrupted;
        break;
      }
      filled += static_cast<size_t>(n);
      total += static_cast<uint64_t>(n);
      if (info->chunked != 0) {
        info->chunkLeft -= static_cast<uint64_t>(n);
        if (info->chunkLeft == 0) {
          int32_t r = ReadChunkEnd();
          if (r == kNetOk) r = ReadChunkSize(&info->chunkLeft);
          if (r != kNetOk) {
            failure = r;
            break;
          }
          complete = info->chunkLeft == 0;
        }
      } else if (info->hasContentLength != 0 && total >= info->contentLength) {
        complete = true;
      }
    }

    if (filled != 0) {
      int32_t r;
      if (coded) {
        decoded.Clear();
        r = inflater->Inflate(block, filled, &decoded);
        if (r == kNetOk) r = sink->Write(decoded.Data(), decoded.Length());
      } else {
        r = sink->Write(block, filled);
      }
      if (r != kNetOk) return r;
      ReportProgressText(request.progressId, params_, 1, static_cast<uint64_t>(filled),
                         request.fileName);
    }
    if (failure != kNetOk) return failure;
  }

  // A compressed body is whole only when its stream ended.
  if (coded && !inflater->Finished()) return kNetErrDecode;
  // Whatever follows the body on the connection does not belong to any answer.
  DropReceived();
  if (protocol_->IsConnected()) (void)protocol_->Recv(block, kSkipBlock, 0);
  return kNetOk;
}

int32_t CHttpTransport::ReadChunkSize(uint64_t* size) {
  char line[kHeadSize - 1];
  size_t n = 0;
  if (ReadLine(line, sizeof line, &n) != 0) return kNetErrInterrupted;
  const char* p = line;
  while (*p == ' ' || *p == '\t') ++p;
  uint64_t value = 0;
  int digits = 0;
  for (;; ++p) {
    int d;
    if (*p >= '0' && *p <= '9') {
      d = *p - '0';
    } else if (*p >= 'a' && *p <= 'f') {
      d = *p - 'a' + 10;
    } else if (*p >= 'A' && *p <= 'F') {
      d = *p - 'A' + 10;
    } else {
      break;
    }
    if (value > (UINT64_MAX >> 4)) return kNetErrInterrupted;
    value = value << 4 | static_cast<uint64_t>(d);
    ++digits;
  }
  // A line without a size cannot be the last chunk: the body is cut or garbled.
  if (digits == 0) return kNetErrInterrupted;
  *size = value;
  if (value != 0) return kNetOk;
  // The last chunk: the trailer, if any, up to its empty line.
  for (int i = 0; i < kMaxTrailerLines; ++i) {
    if (ReadLine(line, sizeof line, &n) != 0) {
      // Every byte of the content has arrived; the connection is spent.
      protocol_->Close();
      return kNetOk;
    }
    if (n == 0) return kNetOk;
  }
  protocol_->Close();
  return kNetOk;
}

int32_t CHttpTransport::ReadChunkEnd() {
  char line[kHeadSize - 1];
  size_t n = 0;
  if (ReadLine(line, sizeof line, &n) != 0) return kNetErrInterrupted;
  // Anything but the line break means the chunk's size was wrong.
  return n == 0 ? kNetOk : kNetErrInterrupted;
}

void CHttpTransport::SkipBody(HttpResponseInfo* info) {
  uint64_t left;
  if (info->chunked != 0) {
    if (ReadChunkSize(&left) != kNetOk) {
      protocol_->Close();
      return;
    }
  } else if (info->hasContentLength != 0) {
    left = info->contentLength;
  } else {
    // A body that ends only with the connection cannot be read away.
    protocol_->Close();
    return;
  }
  uint8_t block[kSkipBlock];
  uint64_t skipped = 0;
  while (left > 0) {
    // A long or endless error page is not read on: the connection goes.
    if (left > kSkipLimit - skipped) {
      protocol_->Close();
      return;
    }
    int64_t n = Receive(block, static_cast<size_t>(std::min<uint64_t>(sizeof block, left)),
                        kTimeoutSeconds);
    if (n <= 0) {
      protocol_->Close();
      return;
    }
    left -= static_cast<uint64_t>(n);
    skipped += static_cast<uint64_t>(n);
    if (info->chunked != 0 && left == 0) {
      if (ReadChunkEnd() != kNetOk || ReadChunkSize(&left) != kNetOk) {
        protocol_->Close();
        return;
      }
    }
  }
}
