// A scripted local HTTP/HTTPS peer for network tests: misbehaves on demand and records every request.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/pki/test_pki.h"

namespace test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class HttpTestPeer;

// One accepted connection, handed to the script that serves it. Reads wait
// at most the peer's read time-out (5 s) so that a silent client cannot hang
// a test; every byte read is recorded.
class PeerConnection {
 public:
  PeerConnection(HttpTestPeer* peer, int fd, size_t index);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Runs the TLS handshake with the peer's certificate. False when it fails.
  bool AcceptTls();

  // Reads one request: the head up to the blank line and the body that its
  // Content-Length or chunked coding announces. Recorded in the peer's
  // request list. Empty when the client closed (or went silent) first.
  std::string ReadRequest();
  // Reads exactly n bytes (fewer when the client closes first).
  std::string ReadBytes(size_t n);
  // Reads whatever arrives within timeoutMs (empty when nothing does).
  std::string ReadSome(int timeoutMs);

  // Sends the bytes; false when the client is gone.
  bool Send(const std::string& bytes);
  // Sends in pieces of `piece` bytes with a pause of delayMs after each.
  bool SendSlowly(const std::string& bytes, size_t piece, int delayMs);
  // Waits until the test calls HttpTestPeer::Release (or the peer stops).
  void Stall();
  // Ends the connection (TLS: close_notify first).
  void Close();
  // TLS only: sends close_notify and keeps the TCP connection open, as some
  // servers do until the client hangs up.
  void SendCloseNotify();
  // Ends the TCP connection in order (FIN) but, under TLS, without
  // close_notify, as a connection cut by a middlebox looks.
  void HangUp();
  // Hangs up at once: no close_notify, pending data dropped (RST).
  void Abort();

  size_t index() const { return index_; }
  int fd() const { return fd_; }
  bool closed() const { return fd_ < 0; }

 private:
  bool Fill(int timeoutMs);  // appends received bytes to buffered_
  void End(bool closeNotify);  // Close and HangUp
  bool RawSend(const char* data, size_t n);

  HttpTestPeer* peer_;
  int fd_;
  size_t index_;
  SSL* ssl_ = nullptr;
  std::string buffered_;
};

using PeerScript = std::function<void(PeerConnection&)>;

// Listens on 127.0.0.1 (or [::1]) on an ephemeral port. Each accepted
// connection runs, on its own thread, the next queued script (then the
// default script, which reads and answers nothing and closes). Stops in Stop()
// or the destructor: waiting reads end and stalls are released.
class HttpTestPeer {
 public:
  struct Options {
    const TestCert* tlsLeaf = nullptr;        // serve TLS with this certificate
    std::vector<const TestCert*> extraChain;  // sent after the leaf
    int minTlsVersion = TLS1_2_VERSION;
    int maxTlsVersion = TLS1_3_VERSION;
    bool ipv6 = false;                        // listen on ::1 instead of 127.0.0.1
    int readTimeoutMs = 5000;
  };

  HttpTestPeer();
  explicit HttpTestPeer(const Options& options);
  ~HttpTestPeer();
  HttpTestPeer(const HttpTestPeer&) = delete;
  HttpTestPeer& operator=(const HttpTestPeer&) = delete;

  // True when ::1 can be listened on here.
  static bool Ipv6Available();

  uint16_t port() const { return port_; }
  // Queues a script for the next connection that has none yet.
  void Script(PeerScript script);
  // The script for connections beyond the queue.
  void SetDefault(PeerScript script);
  // Lets stalled connections go on.
  void Release();
  void Stop();

  // Every request read so far, raw, in arrival order.
  std::vector<std::string> Requests();
  // Waits up to timeoutMs until at least n requests were read.
  bool WaitForRequests(size_t n, int timeoutMs = 5000);
  // Raw bytes received on connection i so far (TLS: plaintext).
  std::string Received(size_t connection);
  size_t ConnectionCount();
  // TLS facts of connection i: negotiated version (0 without TLS) and SNI name.
  int TlsVersion(size_t connection);
  std::string ServerName(size_t connection);

  // For PeerConnection.
  SSL_CTX* tlsContext() const { return ctx_; }
  int readTimeoutMs() const { return options_.readTimeoutMs; }
  void RecordBytes(size_t connection, const std::string& bytes);
  void RecordRequest(const std::string& request);
  void RecordTls(size_t connection, int version, const std::string& serverName);
  // The connection's descriptor is about to be closed: Stop must not touch it.
  void ForgetDescriptor(size_t connection);
  void WaitForRelease();
  bool stopping() const { return stopping_.load(); }

 private:
  struct ConnectionRecord {
    std::string received;
    int tlsVersion = 0;
    std::string serverName;
    int fd = -1;
  };

  void Run();
  void Serve(int fd, size_t index, PeerScript script);

  Options options_;
  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<PeerScript> scripts_;
  PeerScript default_;
  std::vector<std::string> requests_;
  std::vector<ConnectionRecord> connections_;
  std::vector<std::thread> workers_;
  uint64_t releases_ = 0;
};

// ---- Building answers ------------------------------------------------------

// "HTTP/1.1 <status> <reason>", the headers, a Content-Length of the body
// unless withLength is false or the headers name one, a blank line, the body.
std::string HttpAnswer(int status, const HeaderList& headers = {}, const std::string& body = "",
                       bool withLength = true, const std::string& version = "HTTP/1.1");
// The body in chunked coding, one chunk per piece, then "0", the trailer
// lines (each "Name: value") and the blank line.
std::string ChunkedBody(const std::vector<std::string>& pieces,
                        const std::vector<std::string>& trailers = {});
// gzip and zlib (deflate) compressed forms of the data.
std::string GzipBytes(const std::string& data);
std::string DeflateBytes(const std::string& data);

// ---- Ready-made scripts -----------------------------------------------------

// Reads one request per answer and sends the answers in order on one
// connection, then closes (or waits for the client to close when keepOpen).
PeerScript AnswerInTurn(std::vector<std::string> answers, bool keepOpen = false);
// Reads one request, sends the bytes, and hangs up.
PeerScript AnswerOnce(std::string answer);
// Reads one request, sends the first `bytes` bytes of the answer, hangs up.
PeerScript HangUpAfter(std::string answer, size_t bytes);
// Reads one request, sends the head (whose headers say how the body is
// framed), then a body without end in blocks of 64 KiB (each one chunk when
// chunked) until the client stops reading or `limit` body bytes went, and
// hangs up. *sent counts the body bytes sent.
PeerScript AnswerEndlessly(std::string head, bool chunked, size_t limit, std::atomic<size_t>* sent);
// Reads one request, sends the head of the answer, stalls until released,
// then sends the rest and closes.
PeerScript StallBeforeBody(std::string answer, size_t headLength);
// What a folder server does beyond serving files; every field may stay empty.
struct FolderOptions {
  // Faults by path, read again for every request, so a test may rewrite the
  // file while the server runs. One line per path (the request path without
  // its query; blank lines and lines starting with '#' are skipped):
  //   <path> <status> [<seconds>]  answers with that status and no file; a 503
  //                                carries "Retry-After: <seconds>" (default 1)
  //   <path> cut <n>               sends the head and the first n body bytes, then hangs up
  //   <path> stall                 sends the head, then nothing until the peer stops
  //   <path> hold                  logs the request at once (status 0, " hold"),
  //                                then sends nothing until the line is taken
  //                                out of the file (30 s at most) and answers
  //                                as the file then says
  //   <path> endless [<length> [<limit>]]
  //                                sends the head with "Content-Length: <length>"
  //                                (none, and "Connection: close", for 0 or
  //                                none), then the file's bytes again and again
  //                                until the peer stops reading, or <limit>
  //                                bytes went (default: <length>, else no end);
  //                                logged when it ends
  //   <path> <status> endless <length>|chunked [<limit>]
  //                                the same with that status and an error page
  //                                instead of the file, announced with the
  //                                length or in chunked coding
  std::string controlFile;
  // When user is set, a request must carry these in "Authorization: Basic";
  // other requests get 401 with a Basic challenge.
  std::string user;
  std::string password;
  // One line appended per answered request: "<method> <path> <status>", with
  // " cut" or " stall" for those faults and " endless <body bytes sent>".
  std::string logFile;
  // Hangs up after each answer without saying so ("Connection: close" is not
  // sent), as a server that ends idle connections at once looks to a client
  // that keeps them.
  bool hangUpAfterEachAnswer = false;
  // Answers carry no ETag and If-None-Match is not looked at, as on servers
  // that give none: every request for a file gets the whole file.
  bool noEntityTags = false;
  // A path with an empty segment ("//") names no file and gets 404, as on
  // object stores and CDNs that do not merge slashes; the file system would
  // merge them otherwise.
  bool strictSlashes = false;
};

// Serves the files under root as long as the client keeps the connection:
// GET and HEAD, strong ETags (from the file's bytes) and Last-Modified (from
// its modification time), If-None-Match and If-Modified-Since (304), Range
// (206, 416), 404, and 400 for a path with ".." or "." segments; plus the
// faults, the Basic check and the request log of `options`.
PeerScript ServeFolder(std::string root, FolderOptions options = {});

}  // namespace test
