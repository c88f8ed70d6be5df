// CUpdaterDriver::UpdaterCallback: answers the updater's events during a mirror run and logs them.
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstring>

#include "common/crypto/hash/sha1.h"
#include "skerry/app/log_text.h"
#include "skerry/app/updater_driver.h"
#include "skerry/app/updater_error_code_convertor.h"
#include "skerry/net/user_agent.h"

namespace Skerry {

namespace {

int32_t ReadInt32(const void* data, size_t offset) {
  int32_t value;
  std::memcpy(&value, static_cast<const unsigned char*>(data) + offset, sizeof value);
  return value;
}

const char* StatusText(int32_t operation) {
  switch (operation) {
    case 0: return "Finished";
    case 1: return "Preparing structures and analyzing";
    case 2: return "Downloading files";
    case 3: return "Updating";
    case 4: return "Updating (continuous update)";
    case 5: return "Updating (preliminary update)";
    case 6: return "Updating PCUs";
    case 7: return "Updating finished";
    default: return "<unknown status value>";
  }
}

}  // namespace

int32_t CUpdaterDriver::UpdaterCallback(uint32_t event, void* data, void* userData) {
  // Nothing may unwind into the updater's C frames: whatever fails inside an
  // answer is logged when possible and answered with 0.
  auto* driver = static_cast<CUpdaterDriver*>(userData);
  if (driver == nullptr || data == nullptr) return 0;
  try {
    return driver->HandleEvent(event, data);
  } catch (const std::exception& e) {
    try {
      if (driver->m_logger)
        driver->m_logger->error("Updater callback failed for event {}: {}", event, e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      if (driver->m_logger) driver->m_logger->error("Updater callback failed for event {}", event);
    } catch (...) {
    }
  }
  return 0;
}

int32_t CUpdaterDriver::HandleEvent(uint32_t event, void* data) {
  switch (event) {
    case UPD_MIRROR_EVENT_NOTIFY: {
      const int32_t code = ReadInt32(data, 0);
      // A format's list that could not be fetched is a warning here: the
      // run's result says whether it failed the product (it does when the
      // mirror had published that format).
      const std::string unavailable = DescribeUnavailableList(code, m_updateUrl);
      if (!unavailable.empty()) {
        if (m_logger) m_logger->warn("{}", unavailable);
        return 0;
      }
      // An empty mirror folder is the normal start of a first mirror, not a failure.
      if (code != UPD_NOTICE_MIRROR_EMPTY) {
        m_notifiedError = code;
        if (m_logger) m_logger->error("Updater error notify: {}", code);
      }
      return 0;
    }
    case 1:
    case 10:
      return ReadInt32(data, 8);
    case UPD_EVENT_PROGRESS:
      PrintProgress();
      return 0;
    case UPD_EVENT_PROGRESS_TEXT:
      OnDownloadProgress(static_cast<const ProgressTextRecord*>(data)->text, UPD_PATH_TEXT);
      return 0;
    case UPD_MIRROR_EVENT_UPDATE_HASH:
      FillUpdateHash(static_cast<unsigned char*>(data));
      return 0;
    case UPD_EVENT_OPERATION:
      OnStatusChange(ReadInt32(data, 0));
      return 0;
    case UPD_EVENT_USER_AGENT:
      FillUserAgent(static_cast<char*>(data));
      return 0;
    case UPD_EVENT_CONFIRM_SIZE:
      if (m_logger)
        m_logger->debug("Authorizing mirror '{}' files download of total size: {} bytes",
                        LogUrl(m_updateUrl), ReadInt32(data, 0));
      return 1;
    default:
      return 0;
  }
}

void CUpdaterDriver::PrintProgress() {
  if (!m_lastDownloadText.empty()) {
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  m_lastDownloadText.clear();
}

void CUpdaterDriver::OnDownloadProgress(const char* text, size_t capacity) {
  // The library's text is bounded by its buffer even when it lacks a terminator.
  const std::string valid = KeepValidUtf8(std::string(text, strnlen(text, capacity)));
  if (valid != m_lastDownloadText) {
    if (m_logger) m_logger->debug("Download: {}", LogText(valid));
    m_lastDownloadText = valid;
  }
}

void CUpdaterDriver::OnStatusChange(int32_t operation) {
  if (m_logger)
    m_logger->info("Update status for product '{}' changed to: {}", LogText(m_productName),
                   StatusText(operation));
  m_lastDownloadText.clear();
}

void CUpdaterDriver::FillUpdateHash(unsigned char* digest) {
  // The digest covers the run's update-server user name followed by its
  // password. A mirror run sends neither, so it is the digest of no input.
  Sha1Context context;
  Sha1Init(&context);
  Sha1Final(&context);
  std::memcpy(digest, Sha1GetDigest(&context), UPD_UPDATE_HASH_SIZE);
}

void CUpdaterDriver::FillUserAgent(char* buffer) const {
  std::memset(buffer, 0, 512);
  BuildUserAgent(buffer, 512, "Skerry", m_versionText.c_str(), "Orm", 1, "", "", "", "", "", "",
                 0);
}

}  // namespace Skerry
