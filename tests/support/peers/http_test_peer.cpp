// A scripted local HTTP/HTTPS peer for network tests: misbehaves on demand and records every request.
#include "tests/support/peers/http_test_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

namespace test {
namespace {

// Set-up failures end the whole test program with a message on stderr instead of returning an
// error.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "HTTP test peer: %s failed\n", what);
  std::abort();
}

// Returns a lower-cased copy; the unsigned char cast keeps std::tolower defined for high bytes.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The value of the first header `name` (case-insensitive) in a head, or "".
std::string HeaderValue(const std::string& head, const std::string& name) {
  // Matches "\r\nname:" in a lower-cased copy, so the start line is skipped and the first matching
  // header wins. Offsets carry over to `head` because lower-casing keeps the length.
  std::string lowerHead = Lower(head);
  std::string key = "\r\n" + Lower(name) + ":";
  size_t at = lowerHead.find(key);
  if (at == std::string::npos) return "";
  size_t start = at + key.size();
  size_t end = head.find("\r\n", start);
  std::string value = head.substr(start, end - start);
  size_t first = value.find_first_not_of(" \t");
  return first == std::string::npos ? "" : value.substr(first);
}

// Unlisted codes get the word "Status", so the status line always has a reason phrase.
const char* Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// zlib's windowBits decides the wrapper: 15 produces zlib-wrapped deflate data and 15 + 16 a gzip
// wrapper. The output buffer is sized from deflateBound plus a margin so that one Z_FINISH call
// must finish the stream. Any other outcome aborts the program.
std::string Compress(const std::string& data, int windowBits) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    Fail("deflateInit2");
  }
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) Fail("deflate");
  // Shrinks the buffer to the bytes actually produced.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

// ---- PeerConnection ---------------------------------------------------------

PeerConnection::PeerConnection(HttpTestPeer* peer, int fd, size_t index)
    : peer_(peer), fd_(fd), index_(index) {}

// A script that returns without closing still ends the connection through Close, including the TLS
// close_notify.
PeerConnection::~PeerConnection() { Close(); }

// Returns false when the peer has no TLS context, when the SSL object cannot be set up, or when
// the handshake fails. On success it records the negotiated version and the SNI name.
bool PeerConnection::AcceptTls() {
  if (peer_->tlsContext() == nullptr) return false;
  ssl_ = SSL_new(peer_->tlsContext());
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return false;
  // The handshake runs blocking; a client that stops half-way is cut off by
  // the receive time-out.
  timeval timeout{peer_->readTimeoutMs() / 1000, (peer_->readTimeoutMs() % 1000) * 1000};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  bool ok = SSL_accept(ssl_) == 1;
  // A zero time-out switches the socket's receive time-out off again; later reads rely on the
  // time-outs of poll in Fill.
  timeval none{0, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
  // Drops queued OpenSSL errors so they are not mistaken for errors of later calls on this thread.
  ERR_clear_error();
  if (ok) {
    // The SNI name is recorded as "" when the client sent none.
    const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    peer_->RecordTls(index_, SSL_version(ssl_), name != nullptr ? name : "");
  }
  return ok;
}

// Waits up to `timeoutMs` for data, reads at most 16 KiB, appends it to the buffer and records it
// with the peer. It returns false on time-out, on close and on errors.
bool PeerConnection::Fill(int timeoutMs) {
  if (fd_ < 0) return false;
  char chunk[16384];
  // Bytes already decrypted inside OpenSSL would not wake poll, so the wait is skipped while
  // SSL_pending reports any.
  if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
  }
  int n;
  if (ssl_ != nullptr) {
    n = SSL_read(ssl_, chunk, sizeof(chunk));
    ERR_clear_error();
  } else {
    n = static_cast<int>(recv(fd_, chunk, sizeof(chunk), 0));
  }
  if (n <= 0) return false;
  std::string bytes(chunk, static_cast<size_t>(n));
  buffered_ += bytes;
  peer_->RecordBytes(index_, bytes);
  return true;
}

// Frames one request: the head up to the blank line, then a chunked body, a Content-Length body,
// or no body at all. Bytes past the request stay buffered for the next call. A time-out or close
// at any point returns "" and leaves the partial request in the buffer.
std::string PeerConnection::ReadRequest() {
  size_t end;
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(peer_->readTimeoutMs())) return "";
  }
  std::string head = buffered_.substr(0, end + 4);
  size_t used = head.size();
  std::string lengthText = HeaderValue(head, "Content-Length");
  bool chunked = Lower(HeaderValue(head, "Transfer-Encoding")).find("chunked") != std::string::npos;
  if (chunked) {
    // Size lines, data and CR LF, up to the last chunk and its trailer lines.
    size_t at = used;
    for (;;) {
      size_t lineEnd;
      while ((lineEnd = buffered_.find("\r\n", at)) == std::string::npos) {
        if (!Fill(peer_->readTimeoutMs())) return "";
      }
      // Reads the chunk size as hex; strtoul stops at a ';' that starts a chunk extension.
      unsigned long size = std::strtoul(buffered_.c_str() + at, nullptr, 16);
      at = lineEnd + 2;
      if (size == 0) {
        size_t close;
        // The search starts at the size line's own CRLF, so a last chunk without trailers,
        // "0\r\n\r\n", is matched too. Otherwise the search looks for the blank line after the
        // trailers.
        while ((close = buffered_.find("\r\n\r\n", at - 2)) == std::string::npos) {
          if (!Fill(peer_->readTimeoutMs())) return "";
        }
        used = close + 4;
        break;
      }
      // Waits for the chunk data plus two bytes for its line end; those two bytes are skipped
      // without being checked.
      while (buffered_.size() < at + size + 2) {
        if (!Fill(peer_->readTimeoutMs())) return "";
      }
      at += size + 2;
    }
  } else if (!lengthText.empty()) {
    // A Content-Length that is not a number parses as 0, so no body is read.
    size_t length = std::strtoul(lengthText.c_str(), nullptr, 10);
    while (buffered_.size() < used + length) {
      if (!Fill(peer_->readTimeoutMs())) return "";
    }
    used += length;
  }
  std::string request = buffered_.substr(0, used);
  buffered_.erase(0, used);
  peer_->RecordRequest(request);
  return request;
}

// Can return fewer than `n` bytes when the time-out or a close ends the wait.
std::string PeerConnection::ReadBytes(size_t n) {
  while (buffered_.size() < n) {
    if (!Fill(peer_->readTimeoutMs())) break;
  }
  size_t take = std::min(n, buffered_.size());
  std::string bytes = buffered_.substr(0, take);
  buffered_.erase(0, take);
  return bytes;
}

// Fills the buffer once, and only when it is empty, then hands over everything buffered, unframed.
// These bytes are not recorded as a request.
std::string PeerConnection::ReadSome(int timeoutMs) {
  if (buffered_.empty()) Fill(timeoutMs);
  std::string bytes;
  bytes.swap(buffered_);
  return bytes;
}

// Loops over partial writes. MSG_NOSIGNAL stops a closed socket from raising SIGPIPE. On failure,
// earlier pieces may already have gone out.
bool PeerConnection::RawSend(const char* data, size_t n) {
  if (fd_ < 0) return false;
  while (n > 0) {
    int sent;
    if (ssl_ != nullptr) {
      sent = SSL_write(ssl_, data, static_cast<int>(n));
      ERR_clear_error();
    } else {
      sent = static_cast<int>(::send(fd_, data, n, MSG_NOSIGNAL));
    }
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

bool PeerConnection::Send(const std::string& bytes) { return RawSend(bytes.data(), bytes.size()); }

// A piece size of 0 is treated as 1. The delay follows every piece, the last one included.
bool PeerConnection::SendSlowly(const std::string& bytes, size_t piece, int delayMs) {
  if (piece == 0) piece = 1;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    if (!RawSend(bytes.data() + at, std::min(piece, bytes.size() - at))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  }
  return true;
}

// Blocks until the test calls Release or the peer stops.
void PeerConnection::Stall() { peer_->WaitForRelease(); }

void PeerConnection::Close() { End(true); }

// With closeNotify, a TLS close_notify is sent. Quiet shutdown makes SSL_free send nothing, so the
// client sees only the TCP close. The slot is cleared before close so that Stop never shuts down a
// descriptor number the system may have reused.
void PeerConnection::End(bool closeNotify) {
  if (fd_ < 0) return;
  if (ssl_ != nullptr) {
    if (closeNotify)
      SSL_shutdown(ssl_);
    else
      SSL_set_quiet_shutdown(ssl_, 1);
    SSL_free(ssl_);
    ssl_ = nullptr;
    ERR_clear_error();
  }
  peer_->ForgetDescriptor(index_);
  ::shutdown(fd_, SHUT_WR);
  ::close(fd_);
  fd_ = -1;
}

void PeerConnection::HangUp() { End(false); }

// Sends the TLS close_notify alert but keeps the socket open, so the test can watch what the
// client does next.
void PeerConnection::SendCloseNotify() {
  if (fd_ < 0 || ssl_ == nullptr) return;
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

// Frees the TLS object without any alert. SO_LINGER with a zero time makes close reset the
// connection instead of ending it with FIN.
void PeerConnection::Abort() {
  if (fd_ < 0) return;
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  linger hard{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  peer_->ForgetDescriptor(index_);
  ::close(fd_);
  fd_ = -1;
}

// ---- HttpTestPeer -----------------------------------------------------------

HttpTestPeer::HttpTestPeer() : HttpTestPeer(Options{}) {}

// TLS is set up only when a leaf certificate is given; a null context then means the peer serves
// plain HTTP.
HttpTestPeer::HttpTestPeer(const Options& options) : options_(options) {
  // OpenSSL writes with write(): a client that hangs up mid-handshake must
  // not end the test program with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  if (options_.tlsLeaf != nullptr) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr) Fail("SSL_CTX_new");
    if (SSL_CTX_set_min_proto_version(ctx_, options_.minTlsVersion) != 1 ||
        SSL_CTX_set_max_proto_version(ctx_, options_.maxTlsVersion) != 1 ||
        SSL_CTX_use_certificate(ctx_, options_.tlsLeaf->cert()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_, options_.tlsLeaf->key()) != 1) {
      Fail("TLS set-up");
    }
    // Extra certificates are sent after the leaf, in the order given.
    for (const TestCert* extra : options_.extraChain) {
      if (SSL_CTX_add1_chain_cert(ctx_, extra->cert()) != 1) Fail("adding a chain certificate");
    }
  }
  // A connection with no queued script reads once, for up to 200 ms, and is then closed by the
  // connection's destructor.
  default_ = [](PeerConnection& connection) { connection.ReadSome(200); };

  if (options_.ipv6) {
    listenFd_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) Fail("socket");
    int one = 1;
    // V6ONLY keeps the IPv6 socket from taking IPv4 connections as well.
    setsockopt(listenFd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    // Port 0 lets the system choose a free port, which getsockname reads back into port_.
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) Fail("bind");
    socklen_t length = sizeof(address);
    if (getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) Fail("getsockname");
    port_ = ntohs(address.sin6_port);
  } else {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) Fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) Fail("bind");
    socklen_t length = sizeof(address);
    if (getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) Fail("getsockname");
    port_ = ntohs(address.sin_port);
  }
  if (listen(listenFd_, 16) != 0) Fail("listen");
  // The accept thread starts last, after port_, the listening socket and the TLS context are all
  // in place.
  acceptThread_ = std::thread([this] { Run(); });
}

HttpTestPeer::~HttpTestPeer() {
  Stop();
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

// Probes whether the IPv6 loopback address can be bound, without listening on it.
bool HttpTestPeer::Ipv6Available() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return ok;
}

// Scripts form a queue, and each accepted connection takes the oldest one. A script must be queued
// before its client connects, or that connection gets the default.
void HttpTestPeer::Script(PeerScript script) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_.push_back(std::move(script));
}

void HttpTestPeer::SetDefault(PeerScript script) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_ = std::move(script);
}

// A counter rather than a flag: every waiter that saw the old value wakes, so all stalled
// connections go on at once, and a release made before a stall does not let a later stall through.
void HttpTestPeer::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++releases_;
  changed_.notify_all();
}

void HttpTestPeer::WaitForRelease() {
  std::unique_lock<std::mutex> lock(mutex_);
  uint64_t seen = releases_;
  changed_.wait(lock, [&] { return releases_ != seen || stopping_.load(); });
}

void HttpTestPeer::Stop() {
  // The exchange makes Stop run only once, whether called by the test or by the destructor.
  if (stopping_.exchange(true)) return;
  ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  ::close(listenFd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
    for (ConnectionRecord& record : connections_) {
      // Shutting down each open connection socket makes blocked polls and reads return, so worker
      // threads can end.
      if (record.fd >= 0) ::shutdown(record.fd, SHUT_RDWR);
    }
    workers.swap(workers_);
  }
  // Workers are joined outside the lock because their recording calls take it.
  for (std::thread& worker : workers) worker.join();
}

void HttpTestPeer::Run() {
  for (;;) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_.load()) return;
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked under the lock, so no worker can be added after Stop has taken the worker list.
    if (stopping_.load()) {
      ::close(fd);
      return;
    }
    PeerScript script = default_;
    if (!scripts_.empty()) {
      script = std::move(scripts_.front());
      scripts_.pop_front();
    }
    // The index is the connection's position in connections_ and serves as its number in every
    // query.
    size_t index = connections_.size();
    connections_.push_back(ConnectionRecord{});
    connections_.back().fd = fd;
    changed_.notify_all();
    workers_.emplace_back([this, fd, index, script] { Serve(fd, index, script); });
  }
}

void HttpTestPeer::Serve(int fd, size_t index, PeerScript script) {
  PeerConnection connection(this, fd, index);
  // When the TLS handshake fails the script never runs; the connection's destructor closes the
  // socket.
  if (ctx_ != nullptr && !connection.AcceptTls()) return;
  if (script) script(connection);
}

void HttpTestPeer::RecordBytes(size_t connection, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Every byte received, requests and raw reads alike, is appended here per connection.
  connections_[connection].received += bytes;
  changed_.notify_all();
}

void HttpTestPeer::RecordRequest(const std::string& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(request);
  changed_.notify_all();
}

void HttpTestPeer::RecordTls(size_t connection, int version, const std::string& serverName) {
  std::lock_guard<std::mutex> lock(mutex_);
  connections_[connection].tlsVersion = version;
  connections_[connection].serverName = serverName;
}

void HttpTestPeer::ForgetDescriptor(size_t connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  connections_[connection].fd = -1;
}

std::vector<std::string> HttpTestPeer::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Counts the requests of all connections together and waits until at least `n` have been recorded
// or the time-out passes.
bool HttpTestPeer::WaitForRequests(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return requests_.size() >= n; });
}

std::string HttpTestPeer::Received(size_t connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection < connections_.size() ? connections_[connection].received : "";
}

size_t HttpTestPeer::ConnectionCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_.size();
}

int HttpTestPeer::TlsVersion(size_t connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection < connections_.size() ? connections_[connection].tlsVersion : 0;
}

std::string HttpTestPeer::ServerName(size_t connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection < connections_.size() ? connections_[connection].serverName : "";
}

// ---- Answers ----------------------------------------------------------------

std::string HttpAnswer(int status, const HeaderList& headers, const std::string& body,
                       bool withLength, const std::string& version) {
  // Builds a status line using `version`, then the headers in the given order, a blank line and
  // the body.
  std::string text = version + " " + std::to_string(status) + " " + Reason(status) + "\r\n";
  bool hasLength = false;
  for (const auto& [name, value] : headers) {
    text += name + ": " + value + "\r\n";
    if (Lower(name) == "content-length") hasLength = true;
  }
  // The Content-Length is added only when asked for and no header of that name was given; HEAD and
  // 304 answers pass false.
  if (withLength && !hasLength) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

// For example, pieces {"hello"} without trailers give "5\r\nhello\r\n0\r\n\r\n".
std::string ChunkedBody(const std::vector<std::string>& pieces,
                        const std::vector<std::string>& trailers) {
  std::string text;
  char size[32];
  for (const std::string& piece : pieces) {
    std::snprintf(size, sizeof(size), "%zx\r\n", piece.size());
    text += size + piece + "\r\n";
  }
  text += "0\r\n";
  for (const std::string& trailer : trailers) text += trailer + "\r\n";
  return text + "\r\n";
}

std::string GzipBytes(const std::string& data) { return Compress(data, 15 + 16); }

std::string DeflateBytes(const std::string& data) { return Compress(data, 15); }

// ---- Scripts ----------------------------------------------------------------

PeerScript AnswerInTurn(std::vector<std::string> answers, bool keepOpen) {
  return [answers = std::move(answers), keepOpen](PeerConnection& connection) {
    for (const std::string& answer : answers) {
      // Each stored answer is sent only after a full request has arrived; a time-out or close ends
      // the script early.
      if (connection.ReadRequest().empty()) return;
      if (!connection.Send(answer)) return;
    }
    if (keepOpen) {
      // With keepOpen, further requests are read and left unanswered until the client closes or a
      // read times out.
      while (!connection.ReadRequest().empty()) {
      }
    }
  };
}

PeerScript AnswerOnce(std::string answer) { return AnswerInTurn({std::move(answer)}); }

PeerScript HangUpAfter(std::string answer, size_t bytes) {
  return [answer = std::move(answer), bytes](PeerConnection& connection) {
    if (connection.ReadRequest().empty()) return;
    // Sends only the first `bytes` bytes of the answer, then resets the connection.
    connection.Send(answer.substr(0, bytes));
    connection.Abort();
  };
}

// The body goes out in 64 KiB blocks; in chunked form each block gets the hex size line "10000",
// which is 65536. `sent` counts body bytes without chunk framing. The limit is checked before each
// send, so a limit of 100000 sends two blocks, 131072 bytes.
PeerScript AnswerEndlessly(std::string head, bool chunked, size_t limit, std::atomic<size_t>* sent) {
  return [head = std::move(head), chunked, limit, sent](PeerConnection& connection) {
    if (connection.ReadRequest().empty() || !connection.Send(head)) return;
    const std::string block(64 * 1024, 'e');
    const std::string piece = chunked ? "10000\r\n" + block + "\r\n" : block;
    for (size_t n = 0; n < limit && connection.Send(piece); n += block.size()) *sent += block.size();
    connection.Abort();
  };
}

PeerScript StallBeforeBody(std::string answer, size_t headLength) {
  return [answer = std::move(answer), headLength](PeerConnection& connection) {
    if (connection.ReadRequest().empty()) return;
    connection.Send(answer.substr(0, headLength));
    // The body after `headLength` is sent only once the test calls Release.
    connection.Stall();
    connection.Send(answer.substr(headLength));
  };
}

namespace {

// Each %XX with two hex digits becomes that byte; any other character, including a lone '%', is
// copied as is.
std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A path under the root, or "" when a segment is empty of meaning or unsafe.
std::string SafeRelativePath(const std::string& target) {
  std::string path = target;
  if (path.compare(0, 7, "http://") == 0 || path.compare(0, 8, "https://") == 0) {
    size_t slash = path.find('/', path.find("//") + 2);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  path = PercentDecode(path.substr(0, path.find('?')));
  if (path.empty() || path[0] != '/') return "";
  std::stringstream segments(path.substr(1));
  std::string segment;
  while (std::getline(segments, segment, '/')) {
    if (segment == "." || segment == ".." || segment.find('\0') != std::string::npos) return "";
  }
  return path.substr(1);
}

std::string EntityTag(const std::string& data) {
  // Each byte is XORed into a 32-bit state, which is then multiplied, wrapping modulo 2^32. The
  // tag is the state as eight hex digits in quotes.
  uint32_t hash = 0x811c9dc5u;
  for (unsigned char c : data) hash = (hash ^ c) * 16777619u;
  char text[16];
  std::snprintf(text, sizeof(text), "\"%08x\"", hash);
  return text;
}

// One line of the control file that names a path.
struct Fault {
  enum Kind { kNone, kStatus, kCut, kStall, kEndless, kHold } kind = kNone;
  int status = 0;
  long value = -1;  // Retry-After seconds, or the bytes sent before a cut
  uint64_t length = 0;  // endless: the Content-Length announced (0: none)
  uint64_t limit = 0;   // endless: body bytes sent at most (0: the length, or no end)
  bool chunked = false;  // endless with a status: the body in chunked coding
};

// The control file is read again on every call, so a test can edit it while the peer runs. Lines
// have the form "<path> <what> [value] [more] [last]", lines starting with '#' are skipped, and
// the first line for the path decides.
Fault FindFault(const std::string& controlFile, const std::string& path) {
  Fault fault;
  if (controlFile.empty()) return fault;
  std::ifstream file(controlFile);
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string linePath, what, value, more, last;
    words >> linePath >> what >> value >> more >> last;
    if (linePath.empty() || linePath[0] == '#' || linePath != path) continue;
    if (what == "cut") {
      fault.kind = Fault::kCut;
      fault.value = std::atol(value.c_str());
    } else if (what == "stall") {
      fault.kind = Fault::kStall;
    } else if (what == "hold") {
      fault.kind = Fault::kHold;
    } else if (what == "endless") {
      fault.kind = Fault::kEndless;
      fault.length = std::strtoull(value.c_str(), nullptr, 10);
      fault.limit = std::strtoull(more.c_str(), nullptr, 10);
    } else if (what.size() == 3 && std::all_of(what.begin(), what.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
      fault.kind = Fault::kStatus;
      fault.status = std::atoi(what.c_str());
      if (value == "endless") {
        // An error page that does not end: "<status> endless <length>|chunked [<limit>]".
        fault.kind = Fault::kEndless;
        fault.chunked = more == "chunked";
        fault.length = fault.chunked ? 0 : std::strtoull(more.c_str(), nullptr, 10);
        fault.limit = std::strtoull(last.c_str(), nullptr, 10);
      } else {
        // For a status line, the value is the Retry-After seconds; when absent it is -1.
        fault.value = value.empty() ? -1 : std::atol(value.c_str());
      }
    }
    return fault;
  }
  return fault;
}

std::string Base64(const std::string& data) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    uint32_t group = static_cast<uint8_t>(data[i]) << 16;
    if (i + 1 < data.size()) group |= static_cast<uint8_t>(data[i + 1]) << 8;
    if (i + 2 < data.size()) group |= static_cast<uint8_t>(data[i + 2]);
    out += kDigits[(group >> 18) & 63];
    out += kDigits[(group >> 12) & 63];
    out += i + 1 < data.size() ? kDigits[(group >> 6) & 63] : '=';
    out += i + 2 < data.size() ? kDigits[group & 63] : '=';
  }
  return out;
}

std::string HttpDate(time_t when) {
  tm parts{};
  gmtime_r(&when, &parts);
  char text[64];
  std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

// An HTTP date as seconds since the epoch, or -1.
time_t ParseHttpDate(const std::string& text) {
  tm parts{};
  // The whole text must match the IMF-fixdate form; anything left over gives -1. timegm reads the
  // fields as UTC.
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  if (end == nullptr || *end != '\0') return -1;
  return timegm(&parts);
}

// The answer to one request, and how to send it.
struct FolderReply {
  std::string bytes;
  int status = 0;
  size_t bodyStart = 0;          // where the head ends in bytes
  Fault::Kind fault = Fault::kNone;
  size_t cutAfter = 0;           // body bytes sent before a cut
  std::string endlessBody;       // endless: sent again and again after the head
  uint64_t endlessLength = 0;    // endless: bytes to send at most (0: no end)
  bool endlessChunked = false;   // endless: each piece sent as a chunk
};

// One chunk of a chunked body: its size line, the bytes and the line end.
std::string ChunkedPiece(const std::string& bytes) {
  char size[32];
  std::snprintf(size, sizeof(size), "%zx\r\n", bytes.size());
  return size + bytes + "\r\n";
}

FolderReply Reply(std::string bytes, int status) {
  FolderReply reply;
  // bodyStart is the offset just past the blank line that ends the head.
  reply.bodyStart = bytes.find("\r\n\r\n") + 4;
  reply.bytes = std::move(bytes);
  reply.status = status;
  return reply;
}

void LogRequest(const std::string& logFile, const std::string& method, const std::string& target, int status,
                int fault, uint64_t endlessSent = 0);

// The answer to one request for a file of the folder.
FolderReply FolderAnswer(const std::string& root, const FolderOptions& options, const std::string& request,
                         bool* close, std::string* method, std::string* target) {
  size_t lineEnd = request.find("\r\n");
  std::istringstream line(request.substr(0, lineEnd));
  std::string version;
  line >> *method >> *target >> version;
  // `head` starts at the CRLF that ends the request line, so the "\r\nname:" key of HeaderValue
  // also finds the first header.
  std::string head = request.substr(lineEnd);
  *close = Lower(HeaderValue(head, "Connection")) == "close" || version == "HTTP/1.0";
  HeaderList common;
  if (*close) common.push_back({"Connection", "close"});
  if (*method != "GET" && *method != "HEAD") return Reply(HttpAnswer(405, common), 405);
  std::string relative = SafeRelativePath(*target);
  if (relative.empty()) {
    const int status = *target == "/" ? 404 : 400;
    return Reply(HttpAnswer(status, common), status);
  }
  // With strictSlashes, an empty segment such as "/a//b" is treated as not found.
  if (options.strictSlashes && ("/" + relative).find("//") != std::string::npos)
    return Reply(HttpAnswer(404, common), 404);
  // Basic credentials must match the expected header text exactly, scheme word included.
  if (!options.user.empty() &&
      HeaderValue(head, "Authorization") != "Basic " + Base64(options.user + ":" + options.password)) {
    HeaderList challenge = common;
    challenge.push_back({"WWW-Authenticate", "Basic realm=\"skerry-test\""});
    return Reply(HttpAnswer(401, challenge), 401);
  }
  Fault fault = FindFault(options.controlFile, "/" + relative);
  if (fault.kind == Fault::kHold) {
    // Logged at once, so that a test knows the client waits; answered as
    // usual once the test takes the line out (30 s backstop).
    LogRequest(options.logFile, *method, *target, 0, Fault::kHold);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The control file is polled every 10 ms until the hold line is gone or 30 s have passed; the
    // fault found last then applies.
    while (fault.kind == Fault::kHold && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      fault = FindFault(options.controlFile, "/" + relative);
    }
  }
  if (fault.kind == Fault::kEndless && fault.status != 0) {
    // An error answer whose page goes on and on.
    HeaderList headers = common;
    if (fault.chunked)
      headers.push_back({"Transfer-Encoding", "chunked"});
    else if (fault.length != 0)
      headers.push_back({"Content-Length", std::to_string(fault.length)});
    else
      headers.push_back({"Connection", "close"});
    FolderReply reply = Reply(HttpAnswer(fault.status, headers, "", false), fault.status);
    reply.fault = Fault::kEndless;
    reply.endlessBody = "<p>error</p>\n";
    // A limit of 0 falls back to the announced length, and when both are 0 the body never ends.
    reply.endlessLength = fault.limit != 0 ? fault.limit : fault.length;
    reply.endlessChunked = fault.chunked;
    return reply;
  }
  if (fault.kind == Fault::kStatus) {
    HeaderList headers = common;
    // A 503 always carries Retry-After, 1 second when no value was given.
    if (fault.status == 503) headers.push_back({"Retry-After", std::to_string(fault.value < 0 ? 1 : fault.value)});
    return Reply(HttpAnswer(fault.status, headers), fault.status);
  }
  std::string path = root + "/" + relative;
  struct stat info {};
  // Anything that is not a regular file, such as a folder, is answered with 404.
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return Reply(HttpAnswer(404, common), 404);
  std::ifstream file(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::string tag = EntityTag(data);
  HeaderList headers = common;
  if (!options.noEntityTags) headers.push_back({"ETag", tag});
  headers.push_back({"Last-Modified", HttpDate(info.st_mtime)});
  // If-None-Match decides when present; If-Modified-Since only without it.
  const std::string match = options.noEntityTags ? std::string() : HeaderValue(head, "If-None-Match");
  const time_t since = ParseHttpDate(HeaderValue(head, "If-Modified-Since"));
  // If-None-Match decides when present: a matching tag or "*" gives 304. Otherwise a valid
  // If-Modified-Since at or after the file's time gives 304.
  if (match.empty() ? since >= 0 && info.st_mtime <= since : match == tag || match == "*") {
    return Reply(HttpAnswer(304, headers, "", false), 304);
  }
  std::string range = HeaderValue(head, "Range");
  int status = 200;
  std::string body = data;
  // Only a single "bytes=" range is served; a list with commas, or any other unit, gets the whole
  // file with 200.
  if (range.compare(0, 6, "bytes=") == 0 && range.find(',') == std::string::npos) {
    std::string spec = range.substr(6);
    size_t dash = spec.find('-');
    long long size = static_cast<long long>(data.size());
    long long first = -1;
    long long last = size - 1;
    // For a 10-byte file, "bytes=-3" gives 7–9, "bytes=-0" sets first to 10 and so gets 416,
    // "bytes=4-" gives 4–9, and "bytes=4-100" is clipped to 4–9. A spec without a dash keeps first
    // at -1 and so gets 416.
    if (dash == 0) {
      long long suffix = std::atoll(spec.c_str() + 1);
      first = suffix >= size ? 0 : size - suffix;
      if (suffix == 0) first = size;
    } else if (dash != std::string::npos) {
      first = std::atoll(spec.substr(0, dash).c_str());
      if (dash + 1 < spec.size()) last = std::min(last, std::atoll(spec.c_str() + dash + 1));
    }
    if (first < 0 || first >= size || last < first) {
      headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
      return Reply(HttpAnswer(416, headers), 416);
    }
    status = 206;
    body = data.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
    headers.push_back({"Content-Range", "bytes " + std::to_string(first) + "-" +
                                            std::to_string(last) + "/" + std::to_string(size)});
  }
  FolderReply reply;
  // Only a full GET answer becomes endless; HEAD and ranged requests are answered normally.
  if (fault.kind == Fault::kEndless && status == 200 && *method == "GET") {
    // The file's head, then its bytes over and over: announced with the
    // given length, or without one (the body ends when the connection does).
    if (fault.length != 0)
      headers.push_back({"Content-Length", std::to_string(fault.length)});
    else
      headers.push_back({"Connection", "close"});
    reply = Reply(HttpAnswer(status, headers, "", false), status);
    reply.fault = Fault::kEndless;
    // An empty file is replaced by a single 'x' so that the repeated piece is never empty.
    reply.endlessBody = data.empty() ? std::string(1, 'x') : data;
    reply.endlessLength = fault.limit != 0 ? fault.limit : fault.length;
    return reply;
  }
  // HEAD announces the length the GET body would have but sends no body.
  if (*method == "HEAD") {
    headers.push_back({"Content-Length", std::to_string(body.size())});
    reply = Reply(HttpAnswer(status, headers, "", false), status);
  } else {
    reply = Reply(HttpAnswer(status, headers, body), status);
  }
  reply.fault = fault.kind;
  // A negative cut value counts as 0, so the cut comes right after the head.
  reply.cutAfter = fault.value < 0 ? 0 : static_cast<size_t>(fault.value);
  return reply;
}

std::mutex& LogMutex() {
  // One mutex for the whole program, so appends from every connection thread and every folder peer
  // don't interleave.
  static std::mutex mutex;
  return mutex;
}

void LogRequest(const std::string& logFile, const std::string& method, const std::string& target, int status,
                int fault, uint64_t endlessSent) {
  if (logFile.empty()) return;
  // The query is dropped, so the log shows the path only.
  std::string path = target.substr(0, target.find('?'));
  std::string line = method + " " + path + " " + std::to_string(status);
  if (fault == Fault::kCut) line += " cut";
  if (fault == Fault::kStall) line += " stall";
  if (fault == Fault::kHold) line += " hold";
  if (fault == Fault::kEndless) line += " endless " + std::to_string(endlessSent);
  std::lock_guard<std::mutex> lock(LogMutex());
  std::ofstream(logFile, std::ios::app) << line << "\n";
}

}  // namespace

PeerScript ServeFolder(std::string root, FolderOptions options) {
  return [root = std::move(root), options = std::move(options)](PeerConnection& connection) {
    for (;;) {
      std::string request = connection.ReadRequest();
      if (request.empty()) return;
      bool close = false;
      std::string method, target;
      // FolderAnswer also fills in the method and target for the log, and whether to close after
      // answering.
      const FolderReply reply = FolderAnswer(root, options, request, &close, &method, &target);
      if (reply.fault == Fault::kEndless) {
        // Logged once the client stopped reading, with the body bytes it was sent.
        uint64_t sent = 0;
        if (connection.Send(reply.bytes)) {
          std::string piece;
          while (piece.size() < 64 * 1024) piece += reply.endlessBody;
          while (reply.endlessLength == 0 || sent < reply.endlessLength) {
            // With a limit, the last piece is cut to the bytes still left. For example, a limit of
            // 100 sends a single 100-byte piece.
            const uint64_t left = reply.endlessLength == 0 ? piece.size() : reply.endlessLength - sent;
            const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), left));
            const std::string bytes =
                reply.endlessChunked ? ChunkedPiece(piece.substr(0, n)) : piece.substr(0, n);
            if (!connection.Send(bytes)) break;
            sent += n;
          }
        }
        // The count of body bytes sent goes into the log line, then the connection is reset.
        LogRequest(options.logFile, method, target, reply.status, reply.fault, sent);
        connection.Abort();
        return;
      }
      LogRequest(options.logFile, method, target, reply.status, reply.fault);
      if (reply.fault == Fault::kCut) {
        // Sends the head plus `cutAfter` body bytes, then resets the connection.
        connection.Send(reply.bytes.substr(0, reply.bodyStart + reply.cutAfter));
        connection.Abort();
        return;
      }
      if (reply.fault == Fault::kStall) {
        // Sends only the head, waits for Release or Stop, then resets the connection.
        connection.Send(reply.bytes.substr(0, reply.bodyStart));
        connection.Stall();
        connection.Abort();
        return;
      }
      // A failed send or a close request ends the script; otherwise the loop serves the next
      // request on this connection.
      if (!connection.Send(reply.bytes) || close) return;
      if (options.hangUpAfterEachAnswer) {
        // Ends the connection after each answer; with TLS, no close_notify is sent.
        connection.HangUp();
        return;
      }
    }
  };
}

}  // namespace test
