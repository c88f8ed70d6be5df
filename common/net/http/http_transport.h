// The connection layer of the HTTP/1.1 client: TCP with a time-out, a send buffer, line reads, and TLS through memory buffers.
#pragma once

#include <cstdint>

#include "common/net/http/http_build.h"
#include "common/net/http/http_result.h"
#include "common/platform/text/array.h"
#include "common/platform/text/buffer.h"
#include "common/platform/os/os_socket.h"

#if !SKERRY_HTTP_IS_UPDATER
#include "common/net/tls/ssl_stream.h"
#endif

SKERRY_HTTP_NAMESPACE_BEGIN

namespace http {

// A growable byte buffer for header values, lines and request text.
class CHTTPBuffer : public CBuffer {
 public:
  CHTTPBuffer() = default;
  ~CHTTPBuffer() override = default;
  CHTTPBuffer(CHTTPBuffer&& other) noexcept { MoveFrom(other); }
  CHTTPBuffer& operator=(CHTTPBuffer&& other) noexcept {
    MoveFrom(other);
    return *this;
  }

  // Replaces the contents with n bytes of text and a NUL. False (contents
  // emptied) when memory runs out.
  [[nodiscard]] bool Assign(const char* text, uint64_t n);
  // The NUL-terminated text, "" when empty.
  const char* Text() const { return Length() != 0 ? reinterpret_cast<const char*>(Data()) : ""; }
  // True when no text is held.
  bool IsEmpty() const { return Length() == 0 || Data()[0] == '\0'; }
};

}  // namespace http

// Size of the send buffer: heads and bodies are gathered into sends of this size.
inline constexpr uint64_t kHttpSendBufferSize = 4096;
// Size of the receive buffer that lines (response heads, chunk sizes) are read
// through; bytes past a line stay in it for the body.
inline constexpr uint64_t kHttpReceiveBufferSize = 64 * 1024;
// Bounds of a response head: one line, the header lines of one head, and the
// whole head. A head past them is refused as malformed.
inline constexpr uint64_t kHttpMaxHeaderLine = 16 * 1024;
inline constexpr uint32_t kHttpMaxHeaderCount = 200;
inline constexpr uint64_t kHttpMaxHeadSize = 64 * 1024;

// The time a waiting read of one response head may take in all, however the
// bytes trickle in (each read keeps its own time-out as well); a TLS
// handshake has the same bound.
inline constexpr int32_t kHttpHeadDeadlineMs = 60000;
// The deadline now in force, process-wide; a value of 0 or less restores
// the default.
int32_t HttpHeadDeadlineMs();
void HttpSetHeadDeadlineMs(int32_t milliseconds);

// The low-speed rule of body reads: a body that brings fewer than
// kHttpLowSpeedBytes in a window of kHttpLowSpeedWindowMs ends with 20036,
// however its bytes trickle in.
inline constexpr uint64_t kHttpLowSpeedBytes = 1024;
inline constexpr int32_t kHttpLowSpeedWindowMs = 60000;
struct HttpLowSpeedRule {
  uint64_t bytes;
  int32_t windowMs;
};
// The rule now in force, process-wide; a window of 0 or less restores the
// defaults.
HttpLowSpeedRule HttpLowSpeedRuleInForce();
void HttpSetLowSpeedRule(uint64_t bytes, int32_t windowMs);

// One TCP connection. Created unconnected; Connect/Reconnect connect, Close
// and every failed send or failed/0-byte receive disconnect (host, port, flags
// and time-out stay for Reconnect). One thread at a time.
class CTransport {
 public:
  CTransport() = default;
  virtual ~CTransport();
  CTransport(const CTransport&) = delete;
  CTransport& operator=(const CTransport&) = delete;

  // Stores host, port, flags and time-out (seconds), empties the send buffer
  // and connects to the first resolved address that accepts. 0, 20002 (does
  // not resolve) or 20003 (no address accepted).
  virtual int32_t Connect(const char* host, uint32_t port, int32_t socketFlags,
                          uint32_t timeoutSeconds);
#if SKERRY_HTTP_IS_UPDATER
  // As Connect, but the TCP connection goes to connectTo (when not null) while
  // the transport keeps host as the origin host name.
  virtual int32_t ConnectVia(const char* host, uint32_t port, int32_t socketFlags,
                             uint32_t timeoutSeconds, const char* connectTo);
#endif
  // Disconnects; nothing when not connected.
  virtual void Close();
  // 0 when connected; otherwise connects again with the stored values (20002
  // when there never was a host).
  virtual int32_t Reconnect();
  // Sends all bytes within the time-out. The count, or -1 (the transport is
  // closed); -2 for a TLS failure of the certificate kind; -3 when the TLS
  // handshake ran past the head deadline.
  virtual int64_t Send(const void* bytes, uint64_t length);
  // Waits up to the time-out (and no later than a read deadline that is
  // set), then receives at most size bytes; bytes that a line read left in
  // the receive buffer come first. 0 with *count > 0; 20010 on failure, 20036
  // when the wait timed out and 20020 when the peer closed (all close).
  int32_t ReceiveWait(void* buffer, uint64_t size, uint64_t* count);
  // Receives without waiting: as ReceiveWait, and 20021 (still connected)
  // when nothing is there yet.
  int32_t ReceiveNow(void* buffer, uint64_t size, uint64_t* count);

  // Until cleared (0), waits end no later than this OsMonotonicMs() time
  // (with 20036), whatever is left of the time-out.
  void SetReadDeadline(uint64_t monotonicMs) { readDeadline_ = monotonicMs; }

  // Puts the waiting receives under the low-speed rule in force, from now
  // on; nothing when they are already. A waiting receive then ends with
  // 20036 (and closes) once a window of the rule brought too few bytes.
  void ArmLowSpeedGuard();
  // Ends the low-speed rule (a response head is read next).
  void DisarmLowSpeedGuard() { lowSpeedArmed_ = false; }

  // Appends to the send buffer, sending it through Send each time it is full.
  // Returns length, or Send's negative result at the first failed send. The
  // caller flushes the rest with FlushBuffered.
  int64_t WriteBuffered(const void* bytes, uint64_t length);
  // Sends what is buffered and empties the buffer. Send's result (0 when
  // nothing was buffered).
  int64_t FlushBuffered();

  // One line through ReceiveWait, line feed included, as a malloc'd text the
  // caller frees; null when a receive fails or the peer closes first.
  char* ReadLine();
  // One line of at most maxLength bytes (line feed included) with waiting,
  // as a malloc'd text in *line. 0; 20007 (closed) for a longer line; the
  // receive failure otherwise (20020 when the peer closed first).
  int32_t ReadLineBounded(char** line, uint64_t maxLength);
  // One line through ReceiveNow. *pending (required) holds a partial line of
  // an earlier call, which is taken over. 0 with *pending the whole line;
  // 20021 with *pending the partial line so far (call again); 20010 when the
  // connection failed or closed (*pending null); 20007 (closed) when the line
  // grows past maxLength; 20005 for a null pointer.
  int32_t ReadLineResumable(char** pending, uint64_t maxLength = kHttpMaxHeaderLine);

  bool IsConnected() const { return socket_ != kOsInvalidSocket; }
  uint64_t SendFill() const { return sendFill_; }
  const char* Host() const;
  uint32_t Port() const { return port_; }
  int32_t TimeoutMs() const { return timeoutMs_; }
  const OsAddress* ConnectedAddress() const { return connectedAddress_; }

 protected:
  // The connection's own receive under the buffer: as ReceiveWait and
  // ReceiveNow, waiting at most timeoutMs when wait is set.
  virtual int32_t RawReceive(void* buffer, uint64_t size, uint64_t* count, bool wait,
                             int32_t timeoutMs);
  // What is left of the time-out under the read deadline; 0 when it passed.
  int32_t WaitBudgetMs() const;
  // Drops what the receive buffer holds (the connection ended or changed).
  void DropReceived() { receivedStart_ = receivedEnd_ = 0; }
  // A waiting socket receive under the low-speed guard: as
  // OsSocketRecvTimeout, -1 with the portable time-out error when a window
  // of the rule brought too few bytes.
  int64_t WaitingSocketReceive(void* buffer, uint64_t size, int32_t timeoutMs);
  // Refills the empty receive buffer through RawReceive.
  int32_t FillReceived(bool wait);
  // Appends the buffered bytes up to and with the next line feed to line,
  // refilling as needed. 0 at the line feed; 20007 (closed) past maxLength.
  int32_t TakeLine(CBuffer* line, uint64_t maxLength, bool wait);

  // Resolves the host and connects to its first address that accepts.
  int32_t ConnectAddress(const char* host);
  // The host that the TCP connection goes to.
  const char* ConnectHost() const;
  int32_t StoreTarget(const char* host, uint32_t port, int32_t socketFlags,
                      uint32_t timeoutSeconds);

  uint64_t sendFill_ = 0;
  OsSocket socket_ = kOsInvalidSocket;
  int32_t socketFlags_ = 0;
  int32_t timeoutMs_ = 0;
  uint8_t sendBuffer_[kHttpSendBufferSize];
  // Bytes received ahead of what was asked for: [receivedStart_, receivedEnd_).
  uint8_t* received_ = nullptr;
  uint64_t receivedStart_ = 0;
  uint64_t receivedEnd_ = 0;
  uint64_t readDeadline_ = 0;
  bool lowSpeedArmed_ = false;
  HttpLowSpeedRule lowSpeedRule_{kHttpLowSpeedBytes, kHttpLowSpeedWindowMs};
  uint64_t lowSpeedWindowStart_ = 0;
  uint64_t lowSpeedWindowBytes_ = 0;
  CBuffer host_;
  uint32_t port_ = 0;
  OsAddress* connectedAddress_ = nullptr;
#if SKERRY_HTTP_IS_UPDATER
  CBuffer connectTo_;
#endif
};

#if !SKERRY_HTTP_IS_UPDATER

// A client certificate for the transport's TLS sessions.
struct HttpClientCertificate {
  const void* data;
  uint32_t length;
  int32_t format;  // kSslFormat... of the client-context code
};

// A transport whose traffic can run inside a TLS session. Ciphertext moves
// only through memory: the session never sees the socket. The handshake runs
// lazily with the first Send. Holds one user of the process-wide TLS layer
// for its lifetime (the constructor throws std::runtime_error when the layer
// cannot be initialised).
class CTransportSSL : public CTransport {
 public:
  // Ciphertext is read from the socket and taken from the session in blocks
  // of this size, through one buffer that lives as long as the transport.
  static constexpr uint64_t kCipherBlockSize = 64 * 1024;
  // The protocol flags of every session and context of the transport.
  static constexpr uint32_t kTlsFlags = 30;

  CTransportSSL();
  ~CTransportSSL() override;

  int32_t Connect(const char* host, uint32_t port, int32_t socketFlags,
                  uint32_t timeoutSeconds) override;
  void Close() override;
  int32_t Reconnect() override;
  int64_t Send(const void* bytes, uint64_t length) override;

  // Switches between plain (0) and TLS (1). Empties the send buffer. Mode 1 on
  // a connected transport starts a session at once (its failure is returned);
  // mode 0 frees the session.
  int32_t SetTlsMode(int32_t mode);
  int32_t TlsMode() const { return tlsMode_; }
  // A new session for the connected transport. 0, or 20003.
  int32_t StartTls();
  // Replaces the client context by one made from the certificate. 0, 202 for
  // null, or the context code (nothing changes then).
  int32_t ApplyClientCertificate(const HttpClientCertificate* certificate);
  // The certificate decision for later sessions (null: the server's chain
  // must lead to a trusted root of the system and name the host).
  void SetVerifyCallback(SslVerifyCallbackFn callback, void* userData);
  // The name that later sessions send for SNI and that the default check
  // wants in the certificate; null or "" means the connected host. A tunnel
  // through a proxy names the origin here.
  void SetServerName(const char* name);
  const char* ServerName() const;
  // 1 handshake finished, 0 failure, -1 failure of the certificate kind, -3
  // when it did not finish within the head deadline (the transport closes).
  int32_t PumpHandshake();
  const SslSession* Session() const { return session_; }

 private:
  static int32_t VerifyThunk(const uint8_t* blob, uint64_t length, void* self, int32_t reserved);
  int32_t RawReceive(void* buffer, uint64_t size, uint64_t* count, bool wait,
                     int32_t timeoutMs) override;
  // Sends the session's waiting ciphertext; false when sending failed (closed).
  bool SendPendingOutput();
  // The ciphertext block, made on first use; null when memory runs out.
  uint8_t* CipherBlock();

  bool tlsUser_ = false;
  int32_t tlsMode_ = 0;
  SslSession* session_ = nullptr;
  SslContext* context_ = nullptr;
  SslVerifyCallbackFn verifyCallback_ = nullptr;
  void* verifyUserData_ = nullptr;
  bool certificateRefused_ = false;
  CBuffer serverName_;
  uint8_t* cipher_ = nullptr;
};

#else  // updater build

// The updater's transport has no TLS: its TLS mode is a flag only, and while
// it is set connecting, sending and receiving refuse with 20027 (sending
// returns 0 without sending).
class CTransportSSL : public CTransport {
 public:
  CTransportSSL() = default;
  ~CTransportSSL() override = default;

  int32_t Connect(const char* host, uint32_t port, int32_t socketFlags,
                  uint32_t timeoutSeconds) override;
  int32_t ConnectVia(const char* host, uint32_t port, int32_t socketFlags,
                     uint32_t timeoutSeconds, const char* connectTo) override;
  void Close() override;
  int32_t Reconnect() override;
  int64_t Send(const void* bytes, uint64_t length) override;

  int32_t SetTlsMode(int32_t mode);
  int32_t TlsMode() const { return tlsMode_; }

 private:
  int32_t RawReceive(void* buffer, uint64_t size, uint64_t* count, bool wait,
                     int32_t timeoutMs) override;
  int32_t tlsMode_ = 0;
  int32_t closeWord_ = 0;
};

#endif

SKERRY_HTTP_NAMESPACE_END
