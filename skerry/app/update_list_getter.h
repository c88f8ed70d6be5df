// CUpdateListGetter: fetches the update host's products list and returns the product keys it enables.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace Skerry {

// The products list is plain text: in the "[ENDPOINTS]" section (any other
// "[...]" line closes it, a later "[ENDPOINTS]" opens it again) each line
// "key=1" enables the product named by key. Lines are trimmed at both ends
// (CR LF reads like LF); anything else is ignored.
class CUpdateListGetter {
 public:
  // versionText: the program's version, sent in the User-Agent (none when empty).
  explicit CUpdateListGetter(std::string versionText);
  virtual ~CUpdateListGetter();

  // Proxy for the download; the two-argument form keeps earlier credentials.
  void SetProxy(const std::string& host, int32_t port);
  void SetProxy(const std::string& host, int32_t port, const std::string& userName,
                const std::string& password);

  // The body at url, or an empty text when the download failed (logged at
  // error level). A URL of a scheme the download client does not know throws
  // its std::runtime_error.
  virtual std::string Download(const std::string& url);

  // The enabled product keys of the list at url, sorted byte-wise. Throws
  // std::runtime_error "Invalid response for products list request." when the
  // body is empty (also after a failed download) or has no "[ENDPOINTS]" line.
  std::set<std::string> GetProductsList(const std::string& url);

  // True when a trimmed line of the body is "[ENDPOINTS]".
  static bool HasEndpointsSection(const std::string& body);
  // The distinct trimmed lines of the "[ENDPOINTS]" sections (empty lines included).
  static std::set<std::string> ParseProductsList(const std::string& body);
  // The keys (text before the first "=") of the lines whose value (text after
  // it) is exactly "1"; a line without "=" is its own key and value.
  static std::set<std::string> SplitKeyValue(const std::set<std::string>& lines);

 private:
  std::string m_versionText;
  std::string m_proxyHost;
  int32_t m_proxyPort = 0;
  std::string m_proxyUserName;
  std::string m_proxyPassword;
};

}  // namespace Skerry
