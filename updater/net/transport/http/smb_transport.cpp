// CSmbTransport: the download manager's transport for file paths, drive paths and share paths, copied through the file system.
#include "updater/net/transport/http/smb_transport.h"

#include <memory>

#include "common/platform/os/last_error.h"
#include "common/platform/os/os_file.h"
#include "updater/net/transport/http/file_helpers.h"
#include "updater/net/transport/http/host_reports.h"
#include "updater/net/transport/connection/net_result.h"

namespace {

constexpr uint32_t kReportTransferStart = 0x80000000u;

int32_t OpenErrorCode(uint32_t error) {
  if (error == 11 || error == 12) return kNetErrSourceMissing;
  if (error == 13) return kNetErrServerAuth;
  return kNetErrUnexpectedAnswer;
}

}  // namespace

int32_t CSmbTransport::ReadFile(const UPDATER_PARAMS* params, const char* source,
                                const char* target, uint32_t managerFlags, int32_t progressId,
                                CBuffer* out) {
  OsFile* input = OsFileOpenEx(source, kOsFileRead, kOsFileOpenExisting, kOpenWaitMs);
  if (input == nullptr) return OpenErrorCode(OsGetLastError());
  uint64_t size = 0;
  const bool sized = OsFileGetInfo(input, nullptr, &size, nullptr) == 0;
  const bool reports = params != nullptr && params->callback != nullptr;
  if (reports) {
    if ((managerFlags & kReportTransferStart) != 0) ReportProgress(progressId, params, 1, 0);
    ReportProgressText(progressId, params, 1, sized ? size / 2 : 0, source);
  }
  if (!sized || size == 0) {
    OsFileClose(input);
    return kNetErrFileRead;
  }

  // The copy goes to a temporary file beside the target that replaces it only
  // once complete: a failed copy leaves an earlier target as it was.
  OsFileSave* save = nullptr;
  OsFile* output = nullptr;
  if (out == nullptr) {
    save = OsFileSaveBegin(target);
    if (save == nullptr) {
      OsFileClose(input);
      return kNetErrTargetCreate;
    }
    output = OsFileSaveHandle(save);
  }
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kBlockSize]);
  int32_t r = block != nullptr ? kNetOk : kNetErrNoMemory;
  uint64_t done = 0;
  while (r == kNetOk && done < size) {
    if (AbortSet()) {
      r = kNetErrAborted;
      break;
    }
    const size_t want = size - done < kBlockSize ? static_cast<size_t>(size - done) : kBlockSize;
    const int64_t n = OsFileRead(input, block.get(), want);
    // A file that shrinks under us is a failed read, not a shorter file.
    if (n <= 0) {
      r = kNetErrFileRead;
      break;
    }
    if (out != nullptr) {
      if (out->Append(block.get(), static_cast<uint64_t>(n)) == kBufferFailed) r = kNetErrNoMemory;
    } else if (OsFileWrite(output, block.get(), static_cast<size_t>(n)) != n) {
      r = AdjustFileError(kNetErrFileWrite);
    }
    done += static_cast<uint64_t>(n);
  }
  OsFileClose(input);
  if (save != nullptr) {
    if (r != kNetOk) {
      OsFileSaveAbort(save);
    } else if (OsFileSaveCommit(save) != 0) {
      // The commit writes out what the stream still holds.
      r = AdjustFileError(kNetErrFileWrite);
    }
  }
  if (r != kNetOk) return r;
  if (reports) ReportProgressText(progressId, params, 1, size / 2, source);
  return AbortSet() ? kNetErrAborted : kNetOk;
}
