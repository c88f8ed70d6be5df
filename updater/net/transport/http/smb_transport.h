// CSmbTransport: the download manager's transport for file paths, drive paths and share paths, copied through the file system.
#pragma once

#include <cstdint>

#include "common/platform/text/buffer.h"
#include "updater/interface/updater_api.h"
#include "updater/net/transport/http/http_transport.h"

// No network code of its own: a share path is opened like any other path.
// One thread uses a transport; only the abort flag is set by others.
class CSmbTransport : public ITransport {
 public:
  static constexpr int32_t kOpenWaitMs = 3000;
  static constexpr size_t kBlockSize = 65536;

  CSmbTransport() = default;

  // Copies the file at `source` into `target` (its folder must exist; the
  // new content replaces an existing file only once it is complete) or, when
  // `out` is given, appends it to `out`. The copy goes in
  // blocks. With a callback in params: event 2 {1, 0} first when bit 31 of
  // managerFlags is set, then event 3 with half the size before the copy and
  // again after it. Returns 0; 4113 when the source or its folder is missing,
  // 8193 when it may not be read, 4612 for other open failures, 4115 when its
  // size cannot be read, it is empty or a read fails, 4118 when the target
  // cannot be created, 4119 (or 4128) when a write fails, 12545 when the
  // buffer cannot grow, 8455 when the abort flag is set (checked between
  // blocks and at the end). A failed or aborted copy leaves no new target
  // behind and an earlier one as it was.
  [[nodiscard]] int32_t ReadFile(const UPDATER_PARAMS* params, const char* source,
                                 const char* target, uint32_t managerFlags, int32_t progressId,
                                 CBuffer* out);
};
