// CUpdaterDriver::PerformMirror: fills the updater's records and runs one mirror for a product path.
#include <spdlog/spdlog.h>

#include <boost/filesystem.hpp>
#include <cstring>
#include <stdexcept>

#include "skerry/app/log_text.h"
#include "skerry/app/updater_driver.h"
#include "skerry/app/updater_error_code_convertor.h"

namespace Skerry {

namespace {

// Copies source with its terminator into a fixed buffer. A text that does not
// fit is refused, never cut: a shortened folder or URL would send the updater
// somewhere else.
template <size_t N>
void CopyString(char (&destination)[N], const std::string& source) {
  if (source.size() + 1 > N)
    throw std::runtime_error("CopyString: Source string is longer than destination array");
  std::memcpy(destination, source.c_str(), source.size() + 1);
}

bool IsSuccess(int32_t code) {
  return code == 0 || code == UPD_NOTHING_TO_DO || code == UPD_ALREADY_IN_GROUP;
}

}  // namespace

void CUpdaterDriver::ReportError(int32_t code) {
  std::string text;
  CUpdaterErrorCodeConvertor convertor;
  convertor.Convert(code, text);
  throw std::runtime_error("Perform full mirror failed with error: " + text +
                           " Error code is: " + std::to_string(code));
}

void CUpdaterDriver::PerformMirror() {
  if (!m_logger || !m_updInitialize2 || !m_updPerformMirror || !m_updUninitialize)
    throw std::runtime_error("Updater library is not loaded");
  m_notifiedError = 0;

  // Both records are large; they live on the heap but are filled exactly as a
  // zeroed stack record would be. The update-server user name and password stay
  // empty: the mirror run sends no update-server credentials.
  auto params = std::make_unique<UPDATER_PARAMS>();
  auto mirror = std::make_unique<UPDATER_MIRROR_PARAMS>();
  std::memset(params.get(), 0, sizeof(UPDATER_PARAMS));
  std::memset(mirror.get(), 0, sizeof(UPDATER_MIRROR_PARAMS));
  params->size = sizeof(UPDATER_PARAMS);
  params->mirror = mirror.get();

  if (m_mirrorType == 1) {
    params->channel = UPD_CHANNEL_PRERELEASE;
    m_logger->info("Mirror type changed to prerelease");
  } else if (m_mirrorType == 2) {
    params->channel = UPD_CHANNEL_DEFERRED;
    m_logger->info("Mirror type changed to delayed");
  } else {
    m_logger->info("Mirror type changed to regular");
  }

  char workFolder[UPD_PATH_TEXT] = {};
  CopyString(workFolder, m_intermediateDirectory);
  CopyString(mirror->mirrorFolder, m_outputFolder);

  m_logger->debug("Initialization");
  CUpdaterContext* handle = m_updInitialize2(workFolder, " ", nullptr, nullptr, 1);
  m_logger->debug("...finished");
  if (handle == nullptr) throw std::runtime_error("Initialization of updater failed");

  const std::string settingsFile =
      (boost::filesystem::path(m_intermediateDirectory) / "settings.cfg").string();

  // From here on the settings file goes and the handle is freed however the run
  // ends; the clean-up never replaces a failure that is already on its way.
  struct CleanUp {
    CUpdaterDriver* driver;
    CUpdaterContext* handle;
    const std::string& settingsFile;
    ~CleanUp() {
      driver->RemoveSettingsFile(settingsFile);
      driver->Uninitialize(handle);
    }
  } cleanUp{this, handle, settingsFile};

  CopyString(params->settingsPath, "file://" + settingsFile);
  params->callback = &CUpdaterDriver::UpdaterCallback;
  params->userData = this;
  params->languageId = 1033;

  if (m_proxySet) {
    params->useProxy = 1;
    CopyString(params->proxyHost, m_proxyHost);
    params->proxyPort = static_cast<uint32_t>(m_proxyPort);
    if (m_proxyCredentialsSet) {
      CopyString(params->proxyUserName, m_proxyUserName);
      CopyString(params->proxyPassword, m_proxyPassword);
    }
  }

  CopyString(mirror->mirrorServer, m_updateUrl);
  mirror->callback = &CUpdaterDriver::UpdaterCallback;
  mirror->userData = this;
  mirror->levelUpdatesOnly = m_levelUpdatesOnly ? 1 : 0;
  mirror->enabled = 1;
  mirror->fileFormat = static_cast<uint32_t>(m_fileFormat);
  mirror->options = 1;
  mirror->reservedValue = 8;

  // With "AUTOSELECT" the updater takes the second server field, so the mirror
  // is built from exactly this product path's URL.
  CopyString(params->server, "AUTOSELECT");
  CopyString(params->failSafeServer, m_updateUrl);

  m_logger->info("Perform full mirror started..");
  const int32_t result = m_updPerformMirror(handle, params.get());
  m_logger->info("Perform full mirror finished.");
  if (!IsSuccess(result)) {
    // A format's list that could not be fetched is told with its URL.
    const std::string unavailable = DescribeUnavailableList(result, m_updateUrl);
    if (!unavailable.empty())
      throw std::runtime_error("Perform full mirror failed: " + unavailable +
                               " Error code is: " + std::to_string(result));
    ReportError(result);
  }
  if (!IsSuccess(m_notifiedError)) ReportError(m_notifiedError);
}

void CUpdaterDriver::RemoveSettingsFile(const std::string& path) const noexcept {
  try {
    // No existence check first: a missing file is no problem (the updater need
    // not have written one), and the check itself reports "not found" as an
    // error code. Only a real failure to remove it is worth a warning.
    boost::system::error_code ec;
    boost::filesystem::remove(path, ec);
    if (ec && ec != boost::system::errc::no_such_file_or_directory)
      m_logger->warn("Could not delete the updater settings file '{}': {}", LogText(path),
                     ec.message());
  } catch (...) {
    // Logging itself failed; the clean-up must still free the handle.
  }
}

void CUpdaterDriver::Uninitialize(CUpdaterContext* handle) noexcept {
  try {
    m_logger->debug("Uninitialization");
  } catch (...) {
  }
  m_updUninitialize(handle);
  try {
    m_logger->debug("Uninitialization finished");
  } catch (...) {
  }
}

}  // namespace Skerry
