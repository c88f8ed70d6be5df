// CDownloadManager: the one way the updater fetches files (HTTP, HTTPS, file paths), with validators, redirects, resume and abort.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/platform/text/buffer.h"
#include "updater/interface/updater_api.h"
#include "updater/net/download/download_cache.h"
#include "updater/net/transport/http/http_transport.h"
#include "updater/net/transport/http/smb_transport.h"
#include "updater/net/transport/connection/ssl_protocol.h"
#include "updater/net/transport/connection/tcp_protocol.h"

// Scheme kinds of a split URL.
enum : uint32_t {
  kSchemeNone = 0,
  kSchemeFtp = 1,
  kSchemeHttp = 3,
  kSchemeHttps = 4,
  kSchemeFile = 0x1001,
};

// Bit of the manager flags: each transfer reports its start (event 2 {1, 0}).
inline constexpr uint32_t kManagerReportStart = 0x80000000u;

// The size limit of a download that has none.
inline constexpr uint64_t kNoSizeLimit = ~uint64_t{0};

// A scheme prefix: {text, present}.
struct SchemePrefix {
  const char* text;
  bool present;
};

// Every updater handle owns one manager; one operation uses it at a time.
// Abort (and StopAllTransfers) may be called from other threads while a
// transfer runs. Results are the updater's codes (net_result.h).
class CDownloadManager {
 public:
  // Redirects followed by one Download before it gives up with 4612.
  static constexpr int kMaxRedirects = 10;

  CDownloadManager();
  ~CDownloadManager();
  CDownloadManager(const CDownloadManager&) = delete;
  CDownloadManager& operator=(const CDownloadManager&) = delete;

  // Opens the resume cache in `cacheFolder` (a missing index starts empty),
  // builds the protocols and transports, installs the server-certificate check
  // on the TLS protocol and opens the process's wake-up socket.
  void Initialize(const char* cacheFolder);
  // Closes the wake-up socket and destroys what Initialize built.
  void Uninitialize();

  // Prepares for a new operation: forgets the host verdicts, clears the abort
  // flags (the process-wide one too), the protocols' cancel and tunnel bytes
  // and the transports' proxy-failed state and cached addresses; forgets the
  // cached User-Agent when asked.
  void Reset(bool forgetUserAgent);
  // Aborts every transfer of this manager and sets the process-wide abort
  // flag; returns that flag's value before the call.
  uint8_t Abort();
  // Ends the kept-alive HTTP and HTTPS connections.
  void CloseConnections();
  // Drops resume-cache entries older than 14 days.
  void ExpireCache();
  // The folder (cut to 4095 characters, "/" added) where trust lists are kept;
  // installs the server-certificate check again.
  void SetCertificateCacheDir(const char* folder);

  // Whether URLs of kind kSchemeFile may be served (off after construction):
  // they copy local files, so the engine allows them only when the source the
  // user configured is itself a file path. Off, such a URL gives 4611 and
  // nothing is opened.
  void SetLocalSourcesAllowed(bool allowed) { localSources_ = allowed; }
  bool LocalSourcesAllowed() const { return localSources_; }

  // "FTP://", "HTTP://", "HTTPS://" or "FILE:" for the kind last split; {null, false} otherwise.
  SchemePrefix GetSchemePrefix() const;

  // Fetches `url` into `target`, or into `out` when it is given (cleared
  // first). progressId goes into every progress event. With `conditional`,
  // an HTTP(S) URL whose copy under `mirrorBase` (UrlToCachePath) exists is
  // asked for with the stored validators, and a complete answer's validators
  // are stored. `resumePath` names a partial file to continue. `localPath`
  // (may be null) receives the URL's path under mirrorBase. Returns 0 or a
  // code: 4611 for a URL that is not understood, whose path under mirrorBase
  // is refused, or that has no transport (FTP; file paths while local sources
  // are off; a redirect to a file path); 8449 when the host application
  // refuses the server (event 23); 4612 after more than kMaxRedirects
  // redirects, or for "not modified" to a conditional request that sent no
  // validator; 4100 for an HTTP(S) body that would take the target past
  // `sizeLimit` bytes (nothing past it is written); the transport's code
  // otherwise.
  [[nodiscard]] int32_t Download(const char* url, const char* target, const UPDATER_PARAMS* params,
                                 int32_t progressId, bool conditional, const char* mirrorBase,
                                 const char* resumePath, CBuffer* out, bool spreadControl,
                                 bool skipHead, const char* domain, std::string* localPath,
                                 uint64_t sizeLimit = kNoSizeLimit);

  // Download with retries into `target`. A URL beginning with "data" (any
  // case) with an INI-data path is written from that INI file
  // (ExtractIniDataFile). With a non-empty cache key an interrupted HTTP(S)
  // download is kept in the resume cache and continued by the next attempt
  // (and the next call); attempts go on while they make progress, but after
  // 8 resumes in a row that each brought less than 64 KiB the download ends
  // with the interruption (the partial file stays in the cache). Without a
  // key an interrupted download is tried once more. An HTTP(S) file that
  // would grow past `sizeLimit` bytes fails with 4100, is not tried again
  // and leaves no partial file in the resume cache.
  [[nodiscard]] int32_t DownloadFile(int32_t progressId, const char* url, const char* target,
                                     const UPDATER_PARAMS* params, const char* iniDataPath,
                                     const char* mirrorBase, const char* cacheKey,
                                     bool spreadControl, bool skipHead, const char* domain,
                                     uint64_t sizeLimit = kNoSizeLimit);

  // True when the host application refuses the server of `url` (event 23
  // answered 1). The answer is kept per first resolved address until Reset; a
  // host name that does not resolve is asked about every time.
  [[nodiscard]] bool CheckHostAllowed(const UPDATER_PARAMS* params, const char* url);

  // Fills the split members; false (members unchanged) when no scheme fits.
  friend bool SplitDownloadUrl(CDownloadManager* manager, const char* url);

  uint32_t Flags() const { return flags_; }
  void SetFlags(uint32_t flags) { flags_ = flags; }
  uint32_t SchemeKind() const { return schemeKind_; }
  const char* Host() const { return host_; }
  const char* Path() const { return path_; }
  const char* FileName() const { return fileName_; }

  // The parts the manager is built of (valid between Initialize and Uninitialize).
  CDownloadCache& Cache() { return cache_; }
  CTcpProtocol* TcpProtocol() { return tcpProtocol_.get(); }
  CSslProtocol* SslProtocol() { return sslProtocol_.get(); }
  CHttpTransport* HttpTransport() { return httpTransport_.get(); }
  CHttpTransport* HttpsTransport() { return httpsTransport_.get(); }
  CSmbTransport* FileTransport() { return fileTransport_.get(); }

 private:
  struct Verdict {
    HostAddressEntry entry;
    uint8_t refused;
  };

  // Download that also hands back the head of the last answer.
  int32_t Fetch(const char* url, const char* target, const UPDATER_PARAMS* params,
                int32_t progressId, bool conditional, const char* mirrorBase,
                const char* resumePath, CBuffer* out, bool spreadControl, bool skipHead,
                const char* domain, std::string* localPath, HttpResponseInfo* info,
                uint64_t sizeLimit);
  void InstallCertificateCheck();

  uint32_t flags_ = 0;
  uint32_t schemeKind_ = kSchemeNone;
  char host_[256] = {};
  char path_[4096] = {};
  char fileName_[256] = {};
  CDownloadCache cache_;
  std::unique_ptr<CTcpProtocol> tcpProtocol_;
  std::unique_ptr<CHttpTransport> httpTransport_;
  std::unique_ptr<CSslProtocol> sslProtocol_;
  std::unique_ptr<CHttpTransport> httpsTransport_;
  std::unique_ptr<CSmbTransport> fileTransport_;
  std::map<std::array<uint8_t, 16>, Verdict> hostVerdicts_;
  bool localSources_ = false;
};

bool SplitDownloadUrl(CDownloadManager* manager, const char* url);

// Sends the wake-up datagram of the process (nothing listens to it; the abort
// that follows does the stopping).
void StopAllTransfers();

// Writes into `out` (size bytes) the path below `base` that mirrors `url`:
// base, "/", then the URL without its scheme ("host:port/dir/file" with ":"
// turned into "_"; a drive path keeps its letter; a share path loses its two
// leading separators), then "/" and `suffix` when one is given. Every name
// after the base must be a safe relative name (common/platform/os/safe_path.h).
// False, with `out` empty, for a URL of no known form, a refused name, or a
// result that does not fit.
[[nodiscard]] bool UrlToCachePath(const char* base, const char* url, const char* suffix, char* out,
                                  size_t size);

// The addresses `host` ("name", "name:port", "[v6]:port") resolves to, as
// handed to the host application with event 23 (free with std::free), or null
// when it does not resolve or memory runs out.
[[nodiscard]] HostAddressList* ResolveHostAddresses(const char* host);

// Writes the file carried Base64-encoded in the keys "data0000", "data0001", ...
// of `section` of the INI file `iniPath` (taken from the process INI cache)
// to `target` (through a temporary file beside it that replaces it once
// complete). Returns 0; 4114 when the INI file is not there, 4121 when the
// text is not Base64, 4118 when the target cannot be created, 4119 (or 4128)
// when writing fails (no new target is left, an earlier one stays as it
// was), 12545 without memory.
[[nodiscard]] int32_t ExtractIniDataFile(const char* section, const char* target,
                                         const char* iniPath);
