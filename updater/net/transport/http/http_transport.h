// CHttpTransport: the updater's HTTP/1.1 client that fetches one file per call into a file or a CBuffer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/platform/text/buffer.h"
#include "updater/interface/updater_api.h"
#include "updater/net/transport/http/http_auth.h"
#include "updater/net/transport/http/http_body.h"
#include "updater/net/transport/http/inflater.h"
#include "updater/net/transport/connection/tcp_protocol.h"

// Base of the updater's transports: an abort flag changed only by atomic exchange.
class ITransport {
 public:
  virtual ~ITransport() = default;
  // Exchange the flag with 0 / 1; return the old value.
  uint8_t ClearAbort() { return abort_.exchange(0); }
  uint8_t SetAbort() { return abort_.exchange(1); }
  bool AbortSet() const { return abort_.load() != 0; }

 protected:
  std::atomic<uint8_t> abort_{0};
};

// A Content-Encoding the transport cannot decode (the body is refused with 4100).
inline constexpr uint32_t kCodingUnsupported = 3;

// The parsed head of the last response; owned by the caller, cleared before
// every request.
struct HttpResponseInfo {
  uint32_t status = 0;
  int32_t authScheme = kAuthNone;  // best challenge offered
  char challenge[1024] = {};       // its parameters (the text after the scheme word)
  uint64_t contentLength = 0;
  uint8_t hasContentLength = 0;    // 1 when a Content-Length header came
  uint32_t bypassCache = 0;        // 1 when a 200 carried "X-Bypass-Cache"
  char location[1024] = {};        // Location of a redirect
  char lastModified[64] = {};
  char etag[64] = {};              // first word of the ETag value
  uint8_t chunked = 0;
  uint64_t chunkLeft = 0;          // bytes left in the current chunk
  uint32_t contentCoding = kCodingNone;
  // 1 once the target was opened (a file created or emptied) for this answer's body.
  uint8_t bodyStarted = 0;

  void Clear() { *this = HttpResponseInfo{}; }
};

// One file to fetch. Texts are NUL-terminated; null counts as empty.
struct HttpDownloadRequest {
  const char* host = nullptr;          // "name", "name:port" or "[v6]:port"
  const char* path = nullptr;          // folder with its leading and trailing "/"
  const char* fileName = nullptr;
  const char* etag = nullptr;          // sent as If-None-Match
  const char* lastModified = nullptr;  // sent as If-Modified-Since
  // Proxy settings, User-Agent callback, mirror and CDN switches; may be null.
  const UPDATER_PARAMS* params = nullptr;
  // The update credentials. The caller passes them only for the server they
  // belong to; without them neither they nor the update identifier are sent.
  const char* user = nullptr;
  const char* password = nullptr;
  uint32_t managerFlags = 0;           // bit 31: report the start of the transfer (event 2)
  int32_t progressId = 0;              // phase of the progress events
  bool spreadControl = false;          // "yes" or "no" in the spread-control header
  bool skipHead = false;               // GET at once, without a HEAD first
  const char* domain = nullptr;        // spread-control domain
  const char* resumePath = nullptr;    // partial file to resume from, or null
  // The most bytes the target may take in all, a resumed part included: a
  // body announced or grown past it fails with 4100 and no byte past it is
  // written.
  uint64_t bodyLimit = ~uint64_t{0};
};

// Kinds of request exchanges.
enum : int32_t {
  kHttpModeHead = 0,
  kHttpModeGet = 1,
  kHttpModeConnect = 3,
};

// Results are the updater's codes (net_result.h). The transport does not own
// its protocol. One thread drives a transport; only the abort flag is written
// by others.
class CHttpTransport : public ITransport {
 public:
  static constexpr uint64_t kDefaultFileInflateLimit = uint64_t{1} << 30;
  static constexpr uint64_t kDefaultBufferInflateLimit = uint64_t{256} << 20;
  static constexpr size_t kHeadSize = 4096;
  static constexpr int32_t kTimeoutSeconds = 60;
  // Sends of one request in all while the server keeps asking to bypass its cache.
  static constexpr int kAttempts = 10;
  // Sends of a request whose exchange was interrupted.
  static constexpr int kInterruptedSends = 3;
  // Bounds of a response head: one line, its header lines, the whole head,
  // and the time reading it may take however the bytes trickle in. A head
  // past one of them is refused with 8450.
  static constexpr size_t kMaxHeaderLine = 16 * 1024;
  static constexpr int kMaxHeaderCount = 200;
  static constexpr size_t kMaxHeadSize = 64 * 1024;
  static constexpr int32_t kHeadDeadlineSeconds = 60;
  // Lines are read through a buffer of this size; what follows a head in it
  // is the start of the body.
  static constexpr size_t kReceiveBufferSize = 64 * 1024;

  // tls: the HTTPS transport (default port 443) over a CSslProtocol; else
  // HTTP (port 80). The limits cap the decoded size of gzip and deflate bodies.
  CHttpTransport(CTcpProtocol* protocol, bool tls,
                 uint64_t fileInflateLimit = kDefaultFileInflateLimit,
                 uint64_t bufferInflateLimit = kDefaultBufferInflateLimit);
  ~CHttpTransport() override;
  CHttpTransport(const CHttpTransport&) = delete;
  CHttpTransport& operator=(const CHttpTransport&) = delete;

  // Clears the abort flag and the proxy-failed state, forgets the cached
  // User-Agent when asked and the protocol's cached addresses; a kept
  // connection stays open.
  void Reset(bool forgetUserAgent);
  void CloseConnection();

  // Fetches the file into targetPath (created with its folders). A resume
  // file is asked for from its size on and, when the server answers 206, put
  // in front of the received bytes. On failure after the head the part
  // received stays in the target. Returns 0 or a result code.
  [[nodiscard]] int32_t DownloadToFile(const HttpDownloadRequest& request, const char* targetPath,
                                       HttpResponseInfo* info);
  // The same, appending to `out`.
  [[nodiscard]] int32_t DownloadToBuffer(const HttpDownloadRequest& request, CBuffer* out,
                                         HttpResponseInfo* info);

  // Sends the request (through the proxy of the parameters, and directly when
  // that fails and the parameters allow it) and reads the response head; on 0
  // the body waits on the connection. keepAlive: in, ask to keep the
  // connection; out, the server keeps it. rangeStart 0: no range.
  [[nodiscard]] int32_t RequestWithProxyFallback(const HttpDownloadRequest& request,
                                                 HttpResponseInfo* info, bool* keepAlive,
                                                 uint64_t rangeStart, uint64_t rangeEnd);

  // State read by the server-certificate check and by tests.
  const UPDATER_PARAMS* Params() const { return params_; }
  const char* TargetHost() const { return targetHost_; }
  const char* CertificateCacheDir() const { return certificateCacheDir_; }
  void SetCertificateCacheDir(const char* folder);
  // The time a response head may take in all (kHeadDeadlineSeconds unless
  // changed; 0 or less restores it).
  void SetHeadDeadlineSeconds(int32_t seconds) {
    headDeadlineSeconds_ = seconds > 0 ? seconds : kHeadDeadlineSeconds;
  }
  const std::string& UserAgent() const { return userAgent_; }
  bool ProxyInUse() const { return proxyInUse_ != 0; }
  bool ProxyFailed() const { return proxyFailed_ != 0; }
  bool IsTls() const { return tls_ != 0; }
  CTcpProtocol* Protocol() const { return protocol_; }

 private:
  struct Texts;  // bounded copies of one request's inputs
  struct Route;  // where a request goes and the proxy credentials for it
  using BodySink = HttpBodySink;

  int32_t Download(const HttpDownloadRequest& request, BodySink* sink, HttpResponseInfo* info);
  int32_t ReceiveBody(const HttpDownloadRequest& request, HttpResponseInfo* info, BodySink* sink,
                      CInflater* inflater);
  int32_t Request(const Texts& texts, HttpResponseInfo* info, bool* keepAlive, bool spreadControl,
                  bool skipHead, uint64_t rangeStart, uint64_t rangeEnd);
  int32_t SendRequest(char* head, size_t size, HttpResponseInfo* info, const Route& route,
                      bool* keepAlive, int32_t mode);
  int32_t Exchange(const char* head, HttpResponseInfo* info, bool* keepAlive, int32_t mode);
  // Sends a request head (its closing empty line added), connecting first when
  // no connection is open: kNetOk, kNetErrBadUrl for a head too long, a
  // connect failure, or kNetErrConnect for a failed send (connection closed).
  int32_t SendHead(const char* head);
  // ReadLine for the response head: kNetOk, or kNetErrInterrupted for a failed
  // read and kNetErrBadResponse for a line too long or a head past its
  // deadline, with the connection closed.
  int32_t ReadHeadLine(char* line, size_t max, size_t* length);
  int32_t OpenTunnel(const Route& route, HttpResponseInfo* info);
  int32_t AnswerBasic(char* head, size_t size, HttpResponseInfo* info, const Route& route, bool proxy,
                      const char* user, const char* password, bool* keepAlive, int32_t mode);
  int32_t AnswerDigest(char* head, size_t size, HttpResponseInfo* info, const Route& route,
                       bool proxy, const char* user, const char* password, bool* keepAlive,
                       int32_t mode);
  int32_t Resend(char* head, size_t size, HttpResponseInfo* info, const Route& route, bool proxy,
                 bool* keepAlive, int32_t mode);
  void AskUserAgent();

  // Reads one line (up to its line feed) without its trailing CR and LF
  // bytes. 0; -1 when a read fails first (a wait in which no byte of the head
  // ever came is such a failure, also when the head deadline cut it); -2
  // when the line does not fit max - 1 bytes; -3 when the head deadline
  // passed while the head trickled in (the connection is closed for -2 and
  // -3).
  int ReadLine(char* line, size_t max, size_t* length);
  // Receives up to size bytes, the buffered ones first: as IProtocol::Recv.
  int64_t Receive(void* buffer, size_t size, int32_t timeoutSeconds);
  // Forgets buffered bytes (a new exchange starts, or the body has ended).
  void DropReceived() { receivedStart_ = receivedEnd_ = 0; }
  // The next chunk's size; for the last chunk (0) the trailer is read too.
  // 0, or 8453 for a failed read or a line without hexadecimal digits.
  int32_t ReadChunkSize(uint64_t* size);
  // Reads the line break after a chunk's data: 0, or 8453.
  int32_t ReadChunkEnd();
  // Reads an error response's body away so that a kept connection stays usable.
  void SkipBody(HttpResponseInfo* info);

  CTcpProtocol* protocol_;
  const UPDATER_PARAMS* params_ = nullptr;
  uint32_t lastPort_ = 0;
  char lastHost_[260] = {};
  std::string userAgent_;
  char targetHost_[260] = {};
  char certificateCacheDir_[4096] = {};
  uint8_t tls_;
  uint8_t proxyInUse_ = 0;
  uint8_t proxyFailed_ = 0;
  // The target of the CONNECT tunnel that the open connection carries.
  char tunnelHost_[260] = {};
  uint32_t tunnelPort_ = 0;
  uint64_t fileInflateLimit_;
  uint64_t bufferInflateLimit_;
  int32_t headDeadlineSeconds_ = kHeadDeadlineSeconds;
  // OsMonotonicMs() time by which the head being read must be complete; 0
  // while no head is read.
  uint64_t headDeadline_ = 0;
  // Some byte of the head being read has arrived.
  bool headArrived_ = false;
  // The block that body bytes are gathered in, made on the first body.
  uint8_t* bodyBlock_ = nullptr;
  // Bytes received ahead of what was asked for: [receivedStart_, receivedEnd_).
  uint8_t* received_ = nullptr;
  size_t receivedStart_ = 0;
  size_t receivedEnd_ = 0;
};

// Returns 0 and the first whitespace-delimited word after `prefix` (compared
// without regard to ASCII case) in `out` (cut to outSize - 1), or -1 when the
// line does not begin with the prefix or no word follows.
int ReadHeaderToken(const char* line, const char* prefix, char* out, size_t outSize);
