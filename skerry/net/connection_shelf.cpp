// CConnectionShelf: idle HTTP connections kept between the downloaders of one run.
#include "skerry/net/connection_shelf.h"

#include <cctype>
#include <iterator>

#include "common/net/http_client.h"

namespace Orm::Common::Library::GetFile {

// The shelf owns each response it holds, so every idle connection still on it is closed here.
CConnectionShelf::~CConnectionShelf() {
  for (auto& entry : m_idle) HttpCloseResponse(entry.second);
}

std::string CConnectionShelf::Key(const std::string& scheme, const std::string& host, uint32_t port,
                                  const std::string& proxyHost, uint32_t proxyPort) {
  std::string key = scheme + "://";
  for (const char c : host) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Appended piece by piece: "literal" + std::string trips a false -Wrestrict in GCC 12.
  key += ':';
  key += std::to_string(port);
  if (!proxyHost.empty()) {
    key += " via ";
    for (const char c : proxyHost) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    key += ':';
    key += std::to_string(proxyPort);
  }
  return key;
}

HttpResponse* CConnectionShelf::Take(const std::string& key) {
  const std::lock_guard<std::mutex> lock(m_mutex);
  // The search runs from the back, so the most recently shelved matching connection is reused
  // first.
  for (auto it = m_idle.rbegin(); it != m_idle.rend(); ++it) {
    if (it->first != key) continue;
    HttpResponse* response = it->second;
    // std::next(it).base() turns the reverse iterator into the forward iterator for the same
    // element.
    m_idle.erase(std::next(it).base());
    return response;
  }
  return nullptr;
}

void CConnectionShelf::Put(const std::string& key, HttpResponse* response) {
  if (response == nullptr) return;
  HttpResponse* dropped = nullptr;
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_idle.emplace_back(key, response);
    // Past kMaxIdle the oldest entry is dropped. It is closed after the lock is released, so
    // closing it never holds up other threads.
    if (m_idle.size() > kMaxIdle) {
      dropped = m_idle.front().second;
      m_idle.erase(m_idle.begin());
    }
  }
  if (dropped != nullptr) HttpCloseResponse(dropped);
}

size_t CConnectionShelf::IdleCount() {
  const std::lock_guard<std::mutex> lock(m_mutex);
  return m_idle.size();
}

}  // namespace Orm::Common::Library::GetFile
