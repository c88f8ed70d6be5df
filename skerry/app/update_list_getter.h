// CUpdateListGetter: fetches the update host's products list (which product paths exist).
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace Skerry {

// The download client this needs is not part of the build yet: GetProductsList
// refuses with a clear error, so the roads that need the list end with status 1
// instead of mirroring nothing.
class CUpdateListGetter {
 public:
  explicit CUpdateListGetter(std::string versionText);
  virtual ~CUpdateListGetter();

  // Proxy for the download; the two-argument form keeps earlier credentials.
  void SetProxy(const std::string& host, int32_t port);
  void SetProxy(const std::string& host, int32_t port, const std::string& userName,
                const std::string& password);

  // The enabled product keys of the list at url, sorted. Throws std::runtime_error.
  std::set<std::string> GetProductsList(const std::string& url);

 private:
  std::string m_versionText;
  std::string m_proxyHost;
  int32_t m_proxyPort = 0;
  std::string m_proxyUserName;
  std::string m_proxyPassword;
};

}  // namespace Skerry
