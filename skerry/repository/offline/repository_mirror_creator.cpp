// CRepositoryMirrorCreator: settings of an offline repository run; the run refuses until the repository client exists.
#include "skerry/repository/offline/repository_mirror_creator.h"

#include <spdlog/spdlog.h>

#include <stdexcept>

namespace Skerry {

CRepositoryMirrorCreator::CRepositoryMirrorCreator() : m_logger(spdlog::default_logger()) {}

CRepositoryMirrorCreator::~CRepositoryMirrorCreator() = default;

void CRepositoryMirrorCreator::SetRepositoryLocations(const std::string& intermediateFolder,
                                                      const std::string& repositoryServer,
                                                      const std::string& outputFolder) {
  m_intermediateFolder = intermediateFolder;
  m_repositoryServer = repositoryServer;
  m_outputFolder = outputFolder;
}

void CRepositoryMirrorCreator::SetProxy(const std::string& host, uint16_t port) {
  m_proxyHost = host;
  m_proxyPort = port;
}

void CRepositoryMirrorCreator::SetProxyCredentials(const std::string& userName,
                                                   const std::string& password) {
  m_proxyUserName = userName;
  m_proxyPassword = password;
}

void CRepositoryMirrorCreator::SetTrustDownloadedFiles(bool trust) { m_trustDownloadedFiles = trust; }

void CRepositoryMirrorCreator::SetCompatibilityVersion(const std::string& version) {
  m_compatibilityVersion = version;
}

void CRepositoryMirrorCreator::SetFilterFilePath(const std::string& path) { m_filterFilePath = path; }

void CRepositoryMirrorCreator::SetDryRunFile(const std::string& csvPath) { m_dryRunFile = csvPath; }

void CRepositoryMirrorCreator::CreateOfflineRepository() {
  // Refuse before touching any folder: a half-made repository is worse than none.
  throw std::runtime_error(
      "CRepositoryMirrorCreator: Offline repository creation is not available in this build yet");
}

}  // namespace Skerry
