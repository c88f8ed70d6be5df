// CRepositoryMirrorCreator: the settings of an offline repository run and the run itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace spdlog {
class logger;
}

namespace Skerry {

// Collects the settings of one offline repository run and runs it. The run
// itself is not part of this build yet: CreateOfflineRepository refuses with a
// clear error, so a repository command line never reports success.
class CRepositoryMirrorCreator {
 public:
  // Empty settings; takes the default logger as it is now.
  CRepositoryMirrorCreator();
  virtual ~CRepositoryMirrorCreator();

  // Replaces the three locations. The server may be "AUTOSELECT" (the default repository).
  void SetRepositoryLocations(const std::string& intermediateFolder,
                              const std::string& repositoryServer, const std::string& outputFolder);
  void SetProxy(const std::string& host, uint16_t port);
  void SetProxyCredentials(const std::string& userName, const std::string& password);
  // True: files already in the intermediate folder are not hash-checked again.
  void SetTrustDownloadedFiles(bool trust);
  void SetCompatibilityVersion(const std::string& version);
  void SetFilterFilePath(const std::string& path);
  void SetDryRunFile(const std::string& csvPath);

  // Runs the offline repository creation with the stored settings. Throws a
  // std::exception-derived error on every failure; at present always
  // std::runtime_error, since the repository client is not built yet.
  void CreateOfflineRepository();

  // True when the product filter of the last run restricts platforms; false before.
  bool HasPlatformRestrictions() const { return m_platformRestrictions; }

 private:
  std::string m_intermediateFolder;
  std::string m_repositoryServer;
  std::string m_outputFolder;
  std::optional<std::string> m_proxyHost;
  std::optional<uint16_t> m_proxyPort;
  std::optional<std::string> m_proxyUserName;
  std::optional<std::string> m_proxyPassword;
  bool m_trustDownloadedFiles = false;
  bool m_platformRestrictions = false;
  std::optional<std::string> m_compatibilityVersion;
  std::optional<std::string> m_filterFilePath;
  std::optional<std::string> m_dryRunFile;
  std::shared_ptr<spdlog::logger> m_logger;
};

}  // namespace Skerry
