// IGetFile: the interface of the download client that fetches single files over http, https and local paths,
// with the types its calls take. The front object and the platform implementation both implement it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

namespace Orm::Common::Library::GetFile {

class CConnectionShelf;

// Response headers a download reports back; it adds "ETag" when the answer
// carries one and the key is not there yet.
using ResponseHeaders = std::map<std::string, std::string>;

// A request body and its content type; a request sent as POST carries it.
struct RequestBody {
  std::string body;
  std::string contentType;
};

// A download whose output could not be written ("GetFile: Failed to write to
// output stream", "GetFile: Error writing output file '<path>'"), with the
// errno that stopped the write (0 when the output is the caller's stream):
// the caller knows which folder the output lives in and can name a full disk.
// Asking the server again cannot mend it, so the download does not.
class OutputWriteError : public std::runtime_error {
 public:
  OutputWriteError(const std::string& text, int code) : std::runtime_error(text), m_code(code) {}
  int Code() const { return m_code; }

 private:
  int m_code;
};

// Called after every piece of body read: (bytes received so far, expected total).
using ProgressCallback = std::function<void(uint64_t received, uint64_t expected)>;

// Decides about a server's certificate chain during the TLS handshake: (chain
// blob of 4-byte little-endian lengths and DER certificates, leaf first; its
// length; the downloader; 0). Returns 0 to accept, anything else to refuse.
using CertificateCallback =
    std::function<int(const uint8_t* chain, uint64_t length, void* context, int32_t reserved)>;

// The download client. Configure with the setters (any order, last value
// wins), then download once or several times. Failures are thrown as
// std::runtime_error whose text begins "GetFile: "; the object stays usable.
class IGetFile {
 public:
  // Downloads the URL into the destination path. The file is written beside
  // the destination under a temporary name and renamed over it only once it
  // is complete, so a failed download leaves an existing destination as it
  // was. True when the file is complete; false when the server answered that
  // it is not modified (nothing written).
  virtual bool Download(ResponseHeaders& headers) = 0;
  // Appends the body of an http or https URL to stream; body (when given) is
  // sent as the request body. True when the body is complete, false when the
  // server answered that it is not modified (nothing appended).
  virtual bool DownloadToStream(std::ostream& stream, ResponseHeaders& headers,
                                const std::optional<RequestBody>& body = std::nullopt) = 0;
  // Sends the requests through an HTTP proxy (with Basic credentials when a
  // user is given); with directFallback a request that fails through the
  // proxy is repeated without it (for proxy and connection failures only).
  virtual void SetProxy(const std::string& host, uint16_t port, const std::string& user,
                        const std::string& password, bool directFallback) = 0;
  // The source URL ("http://", "https://", "file://"; "smb://" is recognised
  // and refused when downloading) and the destination file of Download. The
  // values are kept even when the scheme is unknown, which throws
  // "GetFile: Unknown url scheme in '<url>'".
  virtual void SetUrl(const std::string& url, const std::string& destinationPath) = 0;
  // Builds the User-Agent header lines (direct and through the proxy) from
  // the product name and version, product-line identifier and location; an
  // empty product name gives "orm".
  virtual void SetUserAgent(const std::string& productName, const std::string& productVersion,
                            const std::string& identifier, const std::string& locale) = 0;
  // Sends "x-auth-token: <token>" with every request (also when empty).
  virtual void SetAuthToken(const std::string& token) = 0;
  // Sends the spread-control header with every request when on.
  virtual void SetSpreadControl(bool on) = 0;
  virtual void SetProgressCallback(ProgressCallback callback) = 0;
  // Replaces the default check (system roots and the connected host's name).
  virtual void SetCertificateCallback(CertificateCallback callback) = 0;
  // Replaces the direct User-Agent line by this whole header line
  // ("User-Agent: ...\r\n").
  virtual void SetUserAgentHeader(const std::string& line) = 0;
  virtual void EnablePost() = 0;
  virtual void DisablePost() = 0;
  // Raw header lines sent with every request, each ending in "\r\n".
  virtual void SetExtraHeaders(const std::string& lines) = 0;
  // With a shelf, a connection the server keeps open goes onto it after each
  // download, and each download first takes one to its server from it, so
  // the downloaders sharing the shelf share their connections (null: this
  // object keeps its own connection, as its flags say). A downloader with a
  // certificate callable of its own neither takes nor gives.
  virtual void ShareConnections(std::shared_ptr<CConnectionShelf> shelf) = 0;
  virtual ~IGetFile() = default;
};

}  // namespace Orm::Common::Library::GetFile
