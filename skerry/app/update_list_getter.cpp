// CUpdateListGetter: settings of the products-list download; the download itself is not built yet.
#include "skerry/app/update_list_getter.h"

#include <stdexcept>

#include "skerry/app/log_text.h"

namespace Skerry {

CUpdateListGetter::CUpdateListGetter(std::string versionText)
    : m_versionText(std::move(versionText)) {}

CUpdateListGetter::~CUpdateListGetter() = default;

void CUpdateListGetter::SetProxy(const std::string& host, int32_t port) {
  m_proxyHost = host;
  m_proxyPort = port;
}

void CUpdateListGetter::SetProxy(const std::string& host, int32_t port, const std::string& userName,
                                 const std::string& password) {
  SetProxy(host, port);
  m_proxyUserName = userName;
  m_proxyPassword = password;
}

std::set<std::string> CUpdateListGetter::GetProductsList(const std::string& url) {
  throw std::runtime_error("CUpdateListGetter: Unable to download products list from '" +
                           LogUrl(url) +
                           "': the download client is not available in this build yet");
}

}  // namespace Skerry
