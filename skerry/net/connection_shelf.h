// CConnectionShelf: idle HTTP connections that the downloaders of one run hand to each other, so that requests to one server share a connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Orm::Common::Library {
struct HttpResponse;
}

namespace Orm::Common::Library::GetFile {

// Holds finished responses whose connections the server keeps open, by the
// place they lead to. Thread-safe. The connections are closed when the shelf
// goes (or when more than kMaxIdle wait: the oldest first).
class CConnectionShelf {
 public:
  static constexpr size_t kMaxIdle = 8;

  CConnectionShelf() = default;
  ~CConnectionShelf();
  CConnectionShelf(const CConnectionShelf&) = delete;
  CConnectionShelf& operator=(const CConnectionShelf&) = delete;

  // The key of a connection: scheme ("http"/"https"), host (letter case
  // ignored), port, and the proxy it goes through (empty host: direct).
  static std::string Key(const std::string& scheme, const std::string& host, uint32_t port,
                         const std::string& proxyHost, uint32_t proxyPort);

  // Hands over the newest idle connection kept under key (the caller owns it
  // then), or null when there is none.
  HttpResponse* Take(const std::string& key);
  // Takes over the response and keeps its connection under key.
  void Put(const std::string& key, HttpResponse* response);
  // Idle connections kept now.
  size_t IdleCount();

 private:
  std::mutex m_mutex;
  std::vector<std::pair<std::string, HttpResponse*>> m_idle;  // oldest first
};

}  // namespace Orm::Common::Library::GetFile
