// CUpdaterDriver: settings, library loading and export binding.
#include "skerry/app/updater_driver.h"

#include <Poco/SharedLibrary.h>
#include <spdlog/spdlog.h>

#include <boost/filesystem.hpp>
#include <locale>
#include <stdexcept>

#include "skerry/app/log_text.h"
#include "skerry/app/program_files.h"
#include "skerry/net/user_agent.h"

namespace Skerry {

CUpdaterDriver::CUpdaterDriver(std::string versionText) : m_versionText(std::move(versionText)) {}

CUpdaterDriver::~CUpdaterDriver() {
  // Unload before the references go, so the library leaves while the logger
  // still exists.
  try {
    if (m_library && m_library->isLoaded()) m_library->unload();
  } catch (...) {
  }
  m_logger.reset();
  m_library.reset();
}

void CUpdaterDriver::Load() {
  m_logger = spdlog::default_logger();
  if (!m_logger) throw std::runtime_error("Default logger not found!");
  LoadLibrary();
  ResolveFunctions();
}

void CUpdaterDriver::LoadLibrary() {
  const std::string path = UpdaterLibraryIn(GetExecutableDirectory());
  if (m_logger) m_logger->debug("Loading updater from: {}", LogText(path));
  CheckLibraryExists(path);
  // Poco opens with lazy binding and global symbols. Its exception carries
  // the loader's text alone, which need not name the file: both go into ours.
  std::shared_ptr<Poco::SharedLibrary> library;
  try {
    library = std::make_shared<Poco::SharedLibrary>(path);
  } catch (const Poco::LibraryLoadException& e) {
    throw Poco::LibraryLoadException("the updater library '" + path + "': " + e.message(),
                                     e.code());
  }
  m_library = std::move(library);
}

void CUpdaterDriver::CheckLibraryExists(const std::string& path) {
  // status() without an error code throws filesystem_error when the status
  // cannot be read at all; "not found" is an ordinary answer.
  const boost::filesystem::file_status status = boost::filesystem::status(path);
  if (status.type() == boost::filesystem::file_not_found)
    throw std::runtime_error("Updater.dll file is missing - path: " + path);
}

void CUpdaterDriver::ResolveFunctions() {
  if (!m_library) throw std::runtime_error("Updater library is not loaded");
  // All six are required, though a mirror run calls only three of them: a
  // library without the others is not the one this program was built against.
  m_updInitialize2 = reinterpret_cast<PFN_UpdInitialize2>(Symbol("UpdInitialize2"));
  m_updPerformUpdate = reinterpret_cast<PFN_UpdPerformUpdate>(Symbol("UpdPerformUpdate"));
  m_updPerformMirror = reinterpret_cast<PFN_UpdPerformMirror>(Symbol("UpdPerformMirror"));
  m_updPerformFullMirror =
      reinterpret_cast<PFN_UpdPerformFullMirror>(Symbol("UpdPerformFullMirror"));
  m_updSwitchUpdateGroup =
      reinterpret_cast<PFN_UpdSwitchUpdateGroup>(Symbol("UpdSwitchUpdateGroup"));
  m_updUninitialize = reinterpret_cast<PFN_UpdUninitialize>(Symbol("UpdUninitialize"));
}

void* CUpdaterDriver::Symbol(const std::string& name) const {
  try {
    return m_library->getSymbol(name);
  } catch (const Poco::NotFoundException& e) {
    // Poco names the symbol only; say which library lacks it.
    throw Poco::NotFoundException(
        "function '" + name + "' in the updater library '" + m_library->getPath() + "'", e.code());
  }
}

void CUpdaterDriver::SetMirrorPaths(const std::string& intermediateDirectory, int32_t mirrorType,
                                    const std::string& updateUrl,
                                    const std::string& outputFolder) {
  m_intermediateDirectory = intermediateDirectory;
  m_mirrorType = mirrorType;
  m_updateUrl = updateUrl;
  m_outputFolder = outputFolder;
}

void CUpdaterDriver::SetProxy(const std::string& host, int32_t port) {
  m_proxyHost = host;
  m_proxyPort = port;
  m_proxySet = true;
}

void CUpdaterDriver::SetProxyCredentials(const std::string& userName,
                                         const std::string& password) {
  m_proxyUserName = userName;
  m_proxyPassword = password;
  m_proxyCredentialsSet = true;
}

void CUpdaterDriver::SetProductName(const std::string& productName) {
  m_productName = productName;
}

void CUpdaterDriver::SetMirrorOnlyLevelUpdates() { m_levelUpdatesOnly = true; }

std::optional<int32_t> MirrorFileFormatOf(const std::string& text) {
  const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
  std::string lower = text;
  for (char& c : lower) c = ctype.tolower(c);
  if (lower == "dat") return UPD_FORMAT_DAT;
  if (lower == "dll") return UPD_FORMAT_DLL;
  if (lower == "dylib") return UPD_FORMAT_DYLIB;
  return std::nullopt;
}

void CUpdaterDriver::SetMirrorFileFormat(const std::string& format) {
  if (const std::optional<int32_t> known = MirrorFileFormatOf(format)) m_fileFormat = *known;
}

}  // namespace Skerry
