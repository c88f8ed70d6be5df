// CUpdaterDriver: loads updater.so from the program's folder and runs one module mirror per product path.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "updater/interface/updater_api.h"

namespace Poco {
class SharedLibrary;
}
namespace spdlog {
class logger;
}

namespace Skerry {

// The updater's file format for "dat" (1), "dll" (2) or "dylib" (3), compared
// without regard to case; nullopt for any other text.
std::optional<int32_t> MirrorFileFormatOf(const std::string& text);

// The program's one handle on the updater library. main builds one driver per
// run, calls Load once, then for every product path sets the settings and calls
// PerformMirror. Settings are never cleared between product paths: what is not
// set again keeps its earlier value. Main thread only; no lock.
class CUpdaterDriver {
 public:
  // versionText is the program's version; it goes into the User-Agent.
  explicit CUpdaterDriver(std::string versionText);
  // Unloads the library (when loaded), then drops the logger and library references.
  ~CUpdaterDriver();

  CUpdaterDriver(const CUpdaterDriver&) = delete;
  CUpdaterDriver& operator=(const CUpdaterDriver&) = delete;

  // Takes spdlog's default logger, loads "<program folder>/updater.so" and binds
  // its six exports. Throws std::runtime_error ("Default logger not found!",
  // "Updater.dll file is missing - path: <path>", or the executable-folder
  // error), boost::filesystem::filesystem_error when the path's status cannot be
  // read, Poco::LibraryLoadException naming the path and the loader's message
  // when the library does not load, and Poco::NotFoundException naming the
  // first missing export and the path. The Poco texts are in displayText().
  void Load();

  // The two steps of Load; exposed for callers that already hold a logger.
  void LoadLibrary();
  void ResolveFunctions();

  // Throws std::runtime_error "Updater.dll file is missing - path: <path>" when
  // nothing of that name exists (a directory passes); filesystem_error when the
  // status cannot be read.
  static void CheckLibraryExists(const std::string& path);

  void SetMirrorPaths(const std::string& intermediateDirectory, int32_t mirrorType,
                      const std::string& updateUrl, const std::string& outputFolder);
  void SetProxy(const std::string& host, int32_t port);
  void SetProxyCredentials(const std::string& userName, const std::string& password);
  void SetProductName(const std::string& productName);
  void SetMirrorOnlyLevelUpdates();
  // "dat" -> 1, "dll" -> 2, "dylib" -> 3, compared without regard to case; any
  // other text leaves the format as it was.
  void SetMirrorFileFormat(const std::string& format);
  // Back to all formats (0), for product paths that take no format choice.
  void ResetMirrorFileFormat() { m_fileFormat = UPD_FORMAT_ALL; }

  // One mirror run for the current settings: returns when it succeeded, throws
  // std::runtime_error otherwise. The handle is freed and the updater's settings
  // file removed however the run ends. Requires a successful Load.
  void PerformMirror();

  // Throws "Perform full mirror failed with error: <text> Error code is: <code>".
  [[noreturn]] static void ReportError(int32_t code);

  // The host callback for both records; userData is the driver. Never throws.
  static int32_t UpdaterCallback(uint32_t event, void* data, void* userData);

 private:
  // The export `name` of the loaded library; Poco::NotFoundException naming
  // it and the library's path when it is missing.
  void* Symbol(const std::string& name) const;
  int32_t HandleEvent(uint32_t event, void* data);
  void PrintProgress();
  void OnDownloadProgress(const char* text, size_t capacity);
  void OnStatusChange(int32_t operation);
  static void FillUpdateHash(unsigned char* digest);
  void FillUserAgent(char* buffer) const;
  void RemoveSettingsFile(const std::string& path) const noexcept;
  void Uninitialize(CUpdaterContext* handle) noexcept;

  std::string m_versionText;
  std::string m_lastDownloadText;
  int32_t m_mirrorType = 0;
  std::string m_updateUrl;
  std::string m_outputFolder;
  std::string m_proxyHost;
  std::string m_intermediateDirectory;
  int32_t m_proxyPort = 0;
  std::string m_proxyUserName;
  std::string m_proxyPassword;
  std::string m_productName;
  bool m_proxySet = false;
  bool m_proxyCredentialsSet = false;
  std::shared_ptr<Poco::SharedLibrary> m_library;
  PFN_UpdInitialize2 m_updInitialize2 = nullptr;
  PFN_UpdPerformFullMirror m_updPerformFullMirror = nullptr;
  PFN_UpdPerformUpdate m_updPerformUpdate = nullptr;
  PFN_UpdPerformMirror m_updPerformMirror = nullptr;
  PFN_UpdSwitchUpdateGroup m_updSwitchUpdateGroup = nullptr;
  PFN_UpdUninitialize m_updUninitialize = nullptr;
  int32_t m_notifiedError = 0;
  bool m_levelUpdatesOnly = false;
  int32_t m_fileFormat = 0;
  std::shared_ptr<spdlog::logger> m_logger;
};

}  // namespace Skerry
