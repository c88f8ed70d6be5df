// The connection layer of the HTTP/1.1 client: TCP with a time-out, a send buffer, line reads, and TLS through memory buffers.
#include "common/net/http/http_transport.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/platform/os/last_error.h"
#include "common/platform/os/os_process.h"
#include "common/platform/text/strings.h"

#if !SKERRY_HTTP_IS_UPDATER
#include "common/net/tls/ssl_context.h"
#include "common/net/tls/ssl_host_check.h"
#endif

SKERRY_HTTP_NAMESPACE_BEGIN

namespace {

// Capacity of the stack copy that ConnectAddress makes of the connect host before it resolves it.
constexpr size_t kHostBufferSize = 256;

// These are process-wide settings read by every transport. They are atomics so that the setters
// may run while other threads read; a guard already armed keeps the rule it copied in
// ArmLowSpeedGuard.
std::atomic<int32_t> g_headDeadlineMs{kHttpHeadDeadlineMs};
std::atomic<uint64_t> g_lowSpeedBytes{kHttpLowSpeedBytes};
std::atomic<int32_t> g_lowSpeedWindowMs{kHttpLowSpeedWindowMs};

// Clearing first means a null or empty text leaves the buffer empty instead of keeping the
// previous name. The result of the append is discarded.
void SetBufferText(CBuffer* buffer, const char* text) {
  buffer->Clear();
  if (text != nullptr && *text != '\0') (void)buffer->AppendString(text);
}

// An empty buffer yields "" instead of Data(), so callers never get a null pointer.
const char* BufferText(const CBuffer& buffer) {
  return buffer.Length() != 0 ? reinterpret_cast<const char*>(buffer.Data()) : "";
}

// Hands the bytes of a line buffer to the caller as a malloc'd text.
char* DetachText(CBuffer* line) {
  // An empty buffer gives null. ReadLineResumable then stores no pending line, and ReadLineBounded
  // reports kHttpNoMemory.
  if (line->Length() == 0) return nullptr;
  // The appended NUL makes the detached bytes a C string. Detach passes the memory to the caller,
  // which releases it with std::free (as ReadLineResumable does).
  if (line->Append("", 1) == kBufferFailed) return nullptr;
  return static_cast<char*>(line->Detach());
}

}  // namespace

int32_t HttpHeadDeadlineMs() { return g_headDeadlineMs.load(); }

void HttpSetHeadDeadlineMs(int32_t milliseconds) {
  // Zero or a negative value restores kHttpHeadDeadlineMs instead of turning the deadline off.
  g_headDeadlineMs.store(milliseconds > 0 ? milliseconds : kHttpHeadDeadlineMs);
}

HttpLowSpeedRule HttpLowSpeedRuleInForce() {
  return HttpLowSpeedRule{g_lowSpeedBytes.load(), g_lowSpeedWindowMs.load()};
}

void HttpSetLowSpeedRule(uint64_t bytes, int32_t windowMs) {
  // A window of zero or less resets both fields to the defaults, ignoring bytes. With a positive
  // window, bytes 0 means no window can fail, since lowSpeedWindowBytes_ < 0 never holds.
  bool defaults = windowMs <= 0;
  g_lowSpeedBytes.store(defaults ? kHttpLowSpeedBytes : bytes);
  g_lowSpeedWindowMs.store(defaults ? kHttpLowSpeedWindowMs : windowMs);
}

// A failed append clears again, so the buffer is either the full n bytes or empty, never partly
// filled.
bool http::CHTTPBuffer::Assign(const char* text, uint64_t n) {
  Clear();
  if (AppendText(text, n) == kBufferFailed) {
    Clear();
    return false;
  }
  return true;
}

// ---- CTransport -----------------------------------------------------------

CTransport::~CTransport() {
  // Resources are released directly instead of through Close, because a virtual call from a
  // destructor would not reach a derived Close anyway.
  delete[] received_;
  OsAddressListFree(connectedAddress_);
  connectedAddress_ = nullptr;
  if (socket_ != kOsInvalidSocket) OsSocketClose(socket_);
}

const char* CTransport::Host() const { return BufferText(host_); }

// In the updater build, a non-empty connectTo_ chooses where the socket goes, while Host() keeps
// naming the target.
const char* CTransport::ConnectHost() const {
#if SKERRY_HTTP_IS_UPDATER
  if (connectTo_.Length() != 0) return BufferText(connectTo_);
#endif
  return BufferText(host_);
}

// Records the target for later ConnectAddress and Reconnect calls. Bytes buffered for an earlier
// target are dropped, and the kept address is freed. It always returns kHttpOk.
int32_t CTransport::StoreTarget(const char* host, uint32_t port, int32_t socketFlags,
                                uint32_t timeoutSeconds) {
  SetBufferText(&host_, host);
  port_ = port;
  socketFlags_ = socketFlags;
  uint64_t ms = static_cast<uint64_t>(timeoutSeconds) * 1000;
  // Seconds become milliseconds clamped to INT32_MAX. For example, 3,000,000 s gives 3,000,000,000
  // ms, which is stored as 2147483647. Zero seconds gives a 0 ms time-out.
  timeoutMs_ = ms > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(ms);
  sendFill_ = 0;
  OsAddressListFree(connectedAddress_);
  connectedAddress_ = nullptr;
  return kHttpOk;
}

int32_t CTransport::Connect(const char* host, uint32_t port, int32_t socketFlags,
                            uint32_t timeoutSeconds) {
#if SKERRY_HTTP_IS_UPDATER
  // Passing no connectTo also clears any override left from an earlier ConnectVia.
  return ConnectVia(host, port, socketFlags, timeoutSeconds, nullptr);
#else
  StoreTarget(host, port, socketFlags, timeoutSeconds);
  return ConnectAddress(ConnectHost());
#endif
}

#if SKERRY_HTTP_IS_UPDATER
int32_t CTransport::ConnectVia(const char* host, uint32_t port, int32_t socketFlags,
                               uint32_t timeoutSeconds, const char* connectTo) {
  StoreTarget(host, port, socketFlags, timeoutSeconds);
  SetBufferText(&connectTo_, connectTo);
  return ConnectAddress(ConnectHost());
}
#endif

int32_t CTransport::ConnectAddress(const char* host) {
  char name[kHostBufferSize];
  StrCopy(name, sizeof(name), host);
  // An empty name fails before any state of the current connection is touched.
  if (name[0] == '\0') return kHttpHostNotResolved;
  // Nothing received on an earlier connection belongs to the next one.
  DropReceived();
  // Disarming lets the first waiting body read on the new connection start a fresh low-speed
  // window.
  lowSpeedArmed_ = false;
  if (socket_ != kOsInvalidSocket) {
    OsSocketClose(socket_);
    socket_ = kOsInvalidSocket;
  }
  // The port is the one recorded by the last StoreTarget.
  OsAddress* list = OsResolveAddress(name, static_cast<int32_t>(port_), kOsResolveStream);
  if (list == nullptr) return kHttpHostNotResolved;
  // Addresses are tried in resolver order, each with timeoutMs_ as the connect time-out. The first
  // that connects wins; a socket that cannot be created is skipped, and one that fails to connect
  // is closed before the next try.
  for (OsAddress* entry = list; entry != nullptr; entry = OsAddressNext(entry)) {
    OsSocket s = OsSocketCreate(entry);
    if (s == kOsInvalidSocket) continue;
    if (OsSocketConnect(s, entry, timeoutMs_) == 0) {
      // Only this entry is kept: cut the list behind it for the copy.
      OsAddress* rest = entry->next;
      entry->next = nullptr;
      OsAddressListFree(connectedAddress_);
      connectedAddress_ = OsAddressListClone(entry);
      entry->next = rest;
      OsAddressListFree(list);
      // Nagle's delay is turned off so that small heads and chunks leave at once; the result of
      // the option call is ignored.
      OsSocketSetOptionInt(s, kOsSockOptNoDelay, 1);
      socket_ = s;
      return kHttpOk;
    }
    OsSocketClose(s);
  }
  OsAddressListFree(list);
  // Reached when no entry connected, including when no socket could be created.
  return kHttpConnectFailed;
}

// Received bytes and the guard are dropped even when already closed. The kept address and unsent
// send-buffer bytes are discarded only if a socket was open.
void CTransport::Close() {
  DropReceived();
  lowSpeedArmed_ = false;
  if (socket_ == kOsInvalidSocket) return;
  OsAddressListFree(connectedAddress_);
  connectedAddress_ = nullptr;
  OsSocketClose(socket_);
  sendFill_ = 0;
  socket_ = kOsInvalidSocket;
}

// Reuses the stored name, port and time-out; an open connection is left as it is.
int32_t CTransport::Reconnect() {
  if (IsConnected()) return kHttpOk;
  return ConnectAddress(ConnectHost());
}

// A failed send closes the transport at once. The OS result, -1 on failure, is returned unchanged.
int64_t CTransport::Send(const void* bytes, uint64_t length) {
  int64_t sent = OsSocketSendTimeout(socket_, bytes, static_cast<size_t>(length), socketFlags_,
                                     timeoutMs_);
  if (sent == -1) Close();
  return sent;
}

// Without a read deadline (0), the plain time-out applies; past the deadline, 0. Otherwise the
// smaller of the two is used: with timeoutMs_ 30000, 4500 ms left gives 4500 and 60000 ms left
// gives 30000. A negative timeoutMs_ always yields the time left.
int32_t CTransport::WaitBudgetMs() const {
  if (readDeadline_ == 0) return timeoutMs_;
  uint64_t now = OsMonotonicMs();
  if (now >= readDeadline_) return 0;
  uint64_t left = readDeadline_ - now;
  return timeoutMs_ >= 0 && left > static_cast<uint64_t>(timeoutMs_) ? timeoutMs_
                                                                      : static_cast<int32_t>(left);
}

// *count is zeroed first so that every failure reports no bytes.
int32_t CTransport::RawReceive(void* buffer, uint64_t size, uint64_t* count, bool wait,
                               int32_t timeoutMs) {
  *count = 0;
  if (socket_ == kOsInvalidSocket) return kHttpReceiveFailed;
  // Waiting reads pass through the low-speed guard; non-waiting reads are a single plain recv.
  int64_t got = wait ? WaitingSocketReceive(buffer, size, timeoutMs)
                     : OsSocketRecv(socket_, buffer, static_cast<size_t>(size), socketFlags_);
  if (got > 0) {
    *count = static_cast<uint64_t>(got);
    return kHttpOk;
  }
  // Only a -1 result has an OS error; 0 is an orderly close by the peer.
  int32_t error = got == -1 ? OsGetLastError() : kOsErrNone;
  // A non-waiting read with nothing there keeps the connection open; every other outcome below
  // closes it.
  if (!wait && error == kOsErrWouldBlock) return kHttpWouldBlock;
  Close();
  // An orderly close comes back as kHttpEndOfBody, the same code that ends a body running to the
  // end of the connection.
  if (got == 0) return kHttpEndOfBody;
  // A peer that stays silent is not one that hung up: the caller reports it
  // and decides about retries differently.
  return wait && error == kOsErrTimedOut ? kHttpTimedOut : kHttpReceiveFailed;
}

// Arming is idempotent until ConnectAddress or Close disarms it. The rule in force is copied now,
// and the first window starts now with zero bytes.
void CTransport::ArmLowSpeedGuard() {
  if (lowSpeedArmed_) return;
  lowSpeedArmed_ = true;
  lowSpeedRule_ = HttpLowSpeedRuleInForce();
  lowSpeedWindowStart_ = OsMonotonicMs();
  lowSpeedWindowBytes_ = 0;
}

// Without the guard this is one plain wait of timeoutMs.
int64_t CTransport::WaitingSocketReceive(void* buffer, uint64_t size, int32_t timeoutMs) {
  if (!lowSpeedArmed_) {
    return OsSocketRecvTimeout(socket_, buffer, static_cast<size_t>(size), socketFlags_, timeoutMs);
  }
  // A body that trickles a few bytes now and then never lets one wait run
  // out: the waits are cut into the rule's windows, and a window that
  // brought too few bytes ends the read as a time-out.
  const uint64_t window = static_cast<uint64_t>(lowSpeedRule_.windowMs);
  // This is the end of this call's whole wait; a negative time-out counts as 0. The first pass is
  // never cut off by waitEnd, so at least one recv happens.
  const uint64_t waitEnd = OsMonotonicMs() + static_cast<uint64_t>(timeoutMs < 0 ? 0 : timeoutMs);
  // The window state lives in the transport, so bytes counted by earlier calls still count toward
  // the current window.
  for (bool first = true;; first = false) {
    uint64_t now = OsMonotonicMs();
    // For a rule of 1024 bytes per 10000 ms, a window that brought only 300 bytes ends the read at
    // 10 s even under a 60 s time-out. The synthetic time-out becomes kHttpTimedOut in RawReceive.
    if (now - lowSpeedWindowStart_ >= window) {
      if (lowSpeedWindowBytes_ < lowSpeedRule_.bytes) {
        OsSetPortableError(kOsErrTimedOut);
        return -1;
      }
      lowSpeedWindowStart_ = now;
      lowSpeedWindowBytes_ = 0;
    }
    if (!first && now >= waitEnd) {
      OsSetPortableError(kOsErrTimedOut);
      return -1;
    }
    // The slice is the smaller of the wait left and the window left, so recv wakes at the window
    // boundary for the check. With waitEnd 25 s away and 4 s of window left, the slice is 4000 ms.
    uint64_t slice = waitEnd > now ? waitEnd - now : 0;
    uint64_t windowLeft = lowSpeedWindowStart_ + window - now;
    if (windowLeft < slice) slice = windowLeft;
    int64_t got = OsSocketRecvTimeout(socket_, buffer, static_cast<size_t>(size), socketFlags_,
                                      static_cast<int32_t>(slice));
    if (got > 0) lowSpeedWindowBytes_ += static_cast<uint64_t>(got);
    // Data, a peer close or a non-time-out error is returned as it is. A slice that timed out
    // loops to check the window and waitEnd again.
    if (got >= 0 || OsGetLastError() != kOsErrTimedOut) return got;
  }
}

// Bytes left in received_ after TakeLine, such as body bytes that came with the head, are served
// before the socket is touched. At most size bytes are copied, and the rest stays for the next
// call.
int32_t CTransport::ReceiveWait(void* buffer, uint64_t size, uint64_t* count) {
  *count = 0;
  if (receivedEnd_ > receivedStart_ && size != 0) {
    uint64_t n = receivedEnd_ - receivedStart_;
    if (n > size) n = size;
    std::memcpy(buffer, received_ + receivedStart_, static_cast<size_t>(n));
    receivedStart_ += n;
    *count = n;
    return kHttpOk;
  }
  return RawReceive(buffer, size, count, true, WaitBudgetMs());
}

// Buffered bytes go through ReceiveWait's copy branch, which never waits; otherwise one
// non-waiting read is made, giving kHttpWouldBlock when nothing has arrived.
int32_t CTransport::ReceiveNow(void* buffer, uint64_t size, uint64_t* count) {
  *count = 0;
  if (receivedEnd_ > receivedStart_ && size != 0) return ReceiveWait(buffer, size, count);
  if (socket_ == kOsInvalidSocket) return kHttpReceiveFailed;
  return RawReceive(buffer, size, count, false, 0);
}

// The receive buffer is allocated once and kept until destruction.
int32_t CTransport::FillReceived(bool wait) {
  if (received_ == nullptr) {
    received_ = new (std::nothrow) uint8_t[kHttpReceiveBufferSize];
    if (received_ == nullptr) return kHttpNoMemory;
  }
  uint64_t got = 0;
  int32_t r = RawReceive(received_, kHttpReceiveBufferSize, &got, wait, wait ? WaitBudgetMs() : 0);
  receivedStart_ = 0;
  // TakeLine calls this only when the buffer is empty, so resetting the bounds loses nothing. A
  // failure marks the buffer empty.
  receivedEnd_ = r == kHttpOk ? got : 0;
  return r;
}

// Moves bytes up to and including the next LF into line, refilling received_ as needed. Bytes
// after the LF stay for the next line or for body reads. The line keeps its CR LF.
int32_t CTransport::TakeLine(CBuffer* line, uint64_t maxLength, bool wait) {
  for (;;) {
    if (receivedStart_ == receivedEnd_) {
      int32_t r = FillReceived(wait);
      if (r != kHttpOk) return r;
    }
    const uint8_t* begin = received_ + receivedStart_;
    uint64_t available = receivedEnd_ - receivedStart_;
    const auto* feed = static_cast<const uint8_t*>(std::memchr(begin, '\n', available));
    uint64_t take = feed != nullptr ? static_cast<uint64_t>(feed - begin) + 1 : available;
    // Bytes already in line, such as a resumed partial line, count toward the bound. With a bound
    // of 8192, 8000 bytes held and an LF 250 bytes on, 8250 > 8192 gives kHttpMalformed.
    if (line->Length() + take > maxLength) {
      // An endless line must not fill the memory: the answer is refused.
      Close();
      return kHttpMalformed;
    }
    // On allocation failure the bytes are not consumed and stay in received_.
    if (line->Append(begin, take) == kBufferFailed) return kHttpNoMemory;
    receivedStart_ += take;
    if (feed != nullptr) return kHttpOk;
  }
}

// Copies into the fixed send buffer, sending only when it becomes exactly full; the remainder
// waits for FlushBuffered. With 10 bytes of room and 25 bytes given, 10 are copied, the full
// buffer is sent, and 15 are copied.
int64_t CTransport::WriteBuffered(const void* bytes, uint64_t length) {
  const auto* from = static_cast<const uint8_t*>(bytes);
  uint64_t left = length;
  while (left != 0) {
    uint64_t room = kHttpSendBufferSize - sendFill_;
    uint64_t n = left < room ? left : room;
    std::memcpy(sendBuffer_ + sendFill_, from, static_cast<size_t>(n));
    sendFill_ += n;
    from += n;
    left -= n;
    if (sendFill_ == kHttpSendBufferSize) {
      int64_t sent = Send(sendBuffer_, kHttpSendBufferSize);
      if (sent < 0) return sent;
      sendFill_ = 0;
    }
  }
  // The whole length is reported even though up to kHttpSendBufferSize - 1 bytes may still wait
  // unsent.
  return static_cast<int64_t>(length);
}

// Returns 0 when nothing is pending, else the Send result.
int64_t CTransport::FlushBuffered() {
  if (sendFill_ == 0) return 0;
  int64_t sent = Send(sendBuffer_, sendFill_);
  // The fill is reset whether or not the send worked, so failed bytes are not resent.
  sendFill_ = 0;
  return sent;
}

// This is a waiting read without a bound; every failure, whatever its reason, becomes null.
char* CTransport::ReadLine() {
  char* line = nullptr;
  return ReadLineBounded(&line, ~uint64_t{0}) == kHttpOk ? line : nullptr;
}

// TakeLine's result passes through unchanged; on success *line is a malloc'd text with its CR LF.
int32_t CTransport::ReadLineBounded(char** line, uint64_t maxLength) {
  *line = nullptr;
  CBuffer text;
  int32_t r = TakeLine(&text, maxLength, true);
  if (r != kHttpOk) return r;
  *line = DetachText(&text);
  return *line != nullptr ? kHttpOk : kHttpNoMemory;
}

// The saved partial line is rejoined first so that the length bound covers it. *pending is always
// freed before the read, so on return it holds either the new partial or whole line, or null.
int32_t CTransport::ReadLineResumable(char** pending, uint64_t maxLength) {
  if (pending == nullptr) return kHttpBadArgument;
  CBuffer line;
  if (*pending != nullptr) {
    bool kept = line.Append(*pending, std::strlen(*pending)) != kBufferFailed;
    std::free(*pending);
    *pending = nullptr;
    if (!kept) return kHttpNoMemory;
  }
  // A non-waiting take: kHttpWouldBlock stores the partial line, which is null if no byte has come
  // yet.
  int32_t r = TakeLine(&line, maxLength, false);
  if (r == kHttpWouldBlock) {
    *pending = DetachText(&line);
    return kHttpWouldBlock;
  }
  if (r == kHttpMalformed || r == kHttpNoMemory) return r;
  // A connection end or other transport failure becomes kHttpReceiveFailed.
  if (r != kHttpOk) return kHttpReceiveFailed;
  *pending = DetachText(&line);
  return *pending != nullptr ? kHttpOk : kHttpNoMemory;
}

#if !SKERRY_HTTP_IS_UPDATER

// ---- CTransportSSL (Skerry) ----------------------------------------------

CTransportSSL::CTransportSSL() {
  // Each instance takes one reference on the global TLS setup, which its destructor gives back.
  SslGlobalInitAcquire();
  tlsUser_ = true;
}

CTransportSSL::~CTransportSSL() {
  delete[] cipher_;
  SslContextFree(context_);
  context_ = nullptr;
  SslSessionFree(session_);
  session_ = nullptr;
  // The base part closes the socket; the layer must outlive the session only.
  if (tlsUser_) SslGlobalInitRelease();
}

// The TLS session starts only in mode 1. A failed TLS start returns kHttpConnectFailed while the
// TCP socket stays open.
int32_t CTransportSSL::Connect(const char* host, uint32_t port, int32_t socketFlags,
                               uint32_t timeoutSeconds) {
  int32_t r = CTransport::Connect(host, port, socketFlags, timeoutSeconds);
  if (r == kHttpOk && tlsMode_ == 1) r = StartTls();
  return r;
}

// Close freed the old session, so a new socket in TLS mode needs a fresh StartTls.
int32_t CTransportSSL::Reconnect() {
  if (IsConnected()) return kHttpOk;
  int32_t r = ConnectAddress(ConnectHost());
  if (r == kHttpOk && tlsMode_ == 1) r = StartTls();
  return r;
}

// The session goes first, so no later write or read can use a session whose socket is gone.
void CTransportSSL::Close() {
  SslSessionFree(session_);
  session_ = nullptr;
  CTransport::Close();
}

// A static trampoline: self is the transport handed to SslSessionCreate. A caller's callback
// replaces the built-in chain and host check entirely.
int32_t CTransportSSL::VerifyThunk(const uint8_t* blob, uint64_t length, void* self,
                                   int32_t reserved) {
  auto* transport = static_cast<CTransportSSL*>(self);
  int32_t verdict = transport->verifyCallback_ != nullptr
                        ? transport->verifyCallback_(blob, length, transport->verifyUserData_,
                                                     reserved)
                        : SslVerifyChainForHost(blob, length, transport->ServerName());
  // The flag lets PumpHandshake report a certificate refusal (-1) instead of a broken connection.
  if (verdict != 0) transport->certificateRefused_ = true;
  return verdict;
}

// Any old session and refusal flag are dropped first, and a connected socket is required. The
// handshake itself is driven by PumpHandshake from the first Send.
int32_t CTransportSSL::StartTls() {
  SslSessionFree(session_);
  session_ = nullptr;
  certificateRefused_ = false;
  if (!IsConnected()) return kHttpConnectFailed;
  // An empty server name passes null as the host.
  const char* host = *ServerName() != '\0' ? ServerName() : nullptr;
  // Every session gets a certificate decision: the caller's, or the check of
  // the system's roots and the host name. A session never runs unchecked.
  if (SslSessionCreate(host, nullptr, context_, 0, kTlsFlags, &CTransportSSL::VerifyThunk, this,
                       &session_, nullptr) != kSslOk) {
    session_ = nullptr;
    return kHttpConnectFailed;
  }
  if (SslSessionStart(session_) != kSslOk) {
    SslSessionFree(session_);
    session_ = nullptr;
    return kHttpConnectFailed;
  }
  return kHttpOk;
}

// An unchanged mode does nothing.
int32_t CTransportSSL::SetTlsMode(int32_t mode) {
  if (mode == tlsMode_) return kHttpOk;
  tlsMode_ = mode;
  // Bytes buffered for the old mode must not be sent under the new one.
  sendFill_ = 0;
  // On an open connection TLS starts over the existing socket. Otherwise the next Connect or
  // Reconnect starts it; leaving mode 1 frees the session but keeps the socket.
  if (mode == 1) return IsConnected() ? StartTls() : kHttpOk;
  SslSessionFree(session_);
  session_ = nullptr;
  return kHttpOk;
}

// A null certificate gives kSslBadParameters. Failures return SSL codes, and success returns
// kHttpOk.
int32_t CTransportSSL::ApplyClientCertificate(const HttpClientCertificate* certificate) {
  if (certificate == nullptr) return kSslBadParameters;
  SslContext* fresh = nullptr;
  int32_t r = SslContextCreateWithCredentials(certificate->data, certificate->length,
                                              certificate->format, nullptr, 0, kSslFormatDer,
                                              nullptr, 0, kTlsFlags, &fresh);
  if (r != kSslOk) return r;
  // The old context is replaced only after the new one was built, so a failed load keeps the
  // previous credentials; sessions created later use the new one.
  SslContextFree(context_);
  context_ = fresh;
  return kHttpOk;
}

void CTransportSSL::SetServerName(const char* name) { SetBufferText(&serverName_, name); }

// An explicit name wins; otherwise Host() is used, so the updater's connectTo_ never reaches the
// name check.
const char* CTransportSSL::ServerName() const {
  return serverName_.Length() != 0 ? BufferText(serverName_) : Host();
}

// A null callback brings back the built-in check on the next session.
void CTransportSSL::SetVerifyCallback(SslVerifyCallbackFn callback, void* userData) {
  verifyCallback_ = callback;
  verifyUserData_ = userData;
}

// Allocated once on first use and shared by sending and receiving; null when memory runs out.
uint8_t* CTransportSSL::CipherBlock() {
  if (cipher_ == nullptr) cipher_ = new (std::nothrow) uint8_t[kCipherBlockSize];
  return cipher_;
}

// Sends all of the session's queued ciphertext block by block. A socket error closes and returns
// false; when the session yields nothing, the loop simply stops.
bool CTransportSSL::SendPendingOutput() {
  uint8_t* block = CipherBlock();
  if (block == nullptr) return false;
  while (SslSessionPendingOutput(session_) != 0) {
    uint64_t n = kCipherBlockSize;
    if (SslSessionTakeOutput(session_, block, &n) != kSslOk || n == 0) break;
    if (OsSocketSendTimeout(socket_, block, static_cast<size_t>(n), socketFlags_, timeoutMs_) == -1) {
      Close();
      return false;
    }
  }
  return true;
}

// Returns 1 when the handshake is done, 0 for a failure, -1 for a refused certificate, and -3 when
// the deadline passed.
int32_t CTransportSSL::PumpHandshake() {
  if (session_ == nullptr || !IsConnected()) return 0;
  uint8_t* block = CipherBlock();
  if (block == nullptr) return 0;
  // A server that drips its handshake never lets one wait run out: the whole
  // handshake has the deadline of a response head.
  const uint64_t deadline = OsMonotonicMs() + static_cast<uint64_t>(HttpHeadDeadlineMs());
  // Restores the caller's read deadline on every return.
  struct DeadlineEnd {
    CTransportSSL* transport;
    uint64_t previous;
    ~DeadlineEnd() { transport->SetReadDeadline(previous); }
  } deadlineEnd{this, readDeadline_};
  // The tighter deadline is kept. With an existing deadline 5 s away and a head deadline of 15000
  // ms, the 5 s one stays; with none, it becomes now + 15000.
  if (readDeadline_ == 0 || readDeadline_ > deadline) SetReadDeadline(deadline);
  while (SslSessionInHandshake(session_)) {
    if (!SendPendingOutput()) return 0;
    // Checked before each wait, so a handshake that keeps dripping data still ends at the
    // deadline.
    if (OsMonotonicMs() >= readDeadline_) {
      Close();
      return -3;
    }
    uint64_t count = 0;
    // The base read is used because these bytes are ciphertext that is fed straight to the
    // session.
    int32_t received = CTransport::RawReceive(block, kCipherBlockSize, &count, true, WaitBudgetMs());
    if (received != kHttpOk) {
      if (certificateRefused_) return -1;
      // A timed-out wait counts as -3 only once the deadline itself has passed.
      return received == kHttpTimedOut && OsMonotonicMs() >= readDeadline_ ? -3 : 0;
    }
    int32_t fed = SslSessionFeed(session_, block, count);
    // kSslIncompleteMessage only means the record needs more bytes.
    if (fed != kSslOk && fed != kSslIncompleteMessage) {
      // A server certificate that the check refused is reported as such, not
      // as a broken connection.
      return fed == kSslBadCertificateFormat || certificateRefused_ ? -1 : 0;
    }
  }
  // The last flight of the handshake (a TLS 1.3 Finished) may still wait.
  return SendPendingOutput() ? 1 : 0;
}

// Returns the length, or -1 for a general failure, -2 for a refused certificate and -3 for the
// handshake deadline.
int64_t CTransportSSL::Send(const void* bytes, uint64_t length) {
  if (tlsMode_ == 0) return CTransport::Send(bytes, length);
  if (session_ == nullptr) return -1;
  // The handshake is finished here, before the first application bytes are written.
  if (SslSessionInHandshake(session_)) {
    int32_t pumped = PumpHandshake();
    if (pumped == -1) return -2;
    if (pumped == -3) return -3;
    if (pumped == 0) return -1;
  }
  // The session encrypts the plaintext, and the result is sent at once.
  if (SslSessionWrite(session_, bytes, length) != kSslOk) return -1;
  if (!SendPendingOutput()) return -1;
  return static_cast<int64_t>(length);
}

// Plaintext already decrypted in the session is served first; otherwise ciphertext is read until
// the session can yield plaintext or the peer closed.
int32_t CTransportSSL::RawReceive(void* buffer, uint64_t size, uint64_t* count, bool wait,
                                  int32_t timeoutMs) {
  *count = 0;
  if (tlsMode_ == 0) return CTransport::RawReceive(buffer, size, count, wait, timeoutMs);
  if (session_ == nullptr) return kHttpReceiveFailed;
  // Without waiting, the base read may return kHttpWouldBlock, which passes through unchanged.
  if (SslSessionPendingInput(session_) == 0) {
    // After close_notify no plaintext can follow: the connection has ended
    // in order, whether or not the server closes the socket as well.
    if (SslSessionPeerClosed(session_)) {
      Close();
      return kHttpEndOfBody;
    }
    uint8_t* block = CipherBlock();
    if (block == nullptr) return kHttpNoMemory;
    uint64_t total = 0;
    int32_t fed = kSslOk;
    do {
      uint64_t got = 0;
      int32_t r = CTransport::RawReceive(block, kCipherBlockSize, &got, wait,
                                         wait ? WaitBudgetMs() : 0);
      // A TCP close without close_notify may be an attacker's or a broken
      // middlebox's: what came so far is not known to be all there is.
      if (r == kHttpEndOfBody) return kHttpTruncated;
      if (r != kHttpOk) return r;
      total += got;
      fed = SslSessionFeed(session_, block, got);
    } while (fed == kSslIncompleteMessage && !SslSessionPeerClosed(session_));
    // Nothing received, a feed error, or records that gave no plaintext all end the connection; it
    // is a clean end only when close_notify was seen.
    if (total == 0 || fed != kSslOk || SslSessionPendingInput(session_) == 0) {
      // close_notify: the server ended the connection in order, which ends a
      // body that runs to the end of the connection.
      bool peerClosed = SslSessionPeerClosed(session_);
      Close();
      return peerClosed ? kHttpEndOfBody : kHttpReceiveFailed;
    }
  }
  // At most size bytes are read; the rest stays in the session for the next call.
  uint64_t n = size;
  if (SslSessionRead(session_, buffer, &n) != kSslOk) {
    Close();
    return kHttpReceiveFailed;
  }
  *count = n;
  return kHttpOk;
}

#else

// ---- CTransportSSL (updater) ---------------------------------------------

int32_t CTransportSSL::Connect(const char* host, uint32_t port, int32_t socketFlags,
                               uint32_t timeoutSeconds) {
  // No connect-to override is used, so one left from earlier is cleared.
  return ConnectVia(host, port, socketFlags, timeoutSeconds, nullptr);
}

int32_t CTransportSSL::ConnectVia(const char* host, uint32_t port, int32_t socketFlags,
                                  uint32_t timeoutSeconds, const char* connectTo) {
  // The TCP connection is made first; in TLS mode the result is kHttpTlsNotSupported.
  int32_t r = CTransport::ConnectVia(host, port, socketFlags, timeoutSeconds, connectTo);
  if (r == kHttpOk && tlsMode_ == 1) return kHttpTlsNotSupported;
  return r;
}

int32_t CTransportSSL::Reconnect() {
  int32_t r = CTransport::Reconnect();
  if (r == kHttpOk && tlsMode_ == 1) return kHttpTlsNotSupported;
  return r;
}

void CTransportSSL::Close() {
  closeWord_ = 0;
  CTransport::Close();
}

int64_t CTransportSSL::Send(const void* bytes, uint64_t length) {
  // In TLS mode zero bytes are reported instead of an error code.
  if (tlsMode_ == 1) return 0;
  return CTransport::Send(bytes, length);
}

int32_t CTransportSSL::RawReceive(void* buffer, uint64_t size, uint64_t* count, bool wait,
                                  int32_t timeoutMs) {
  if (tlsMode_ == 1) {
    *count = 0;
    return kHttpTlsNotSupported;
  }
  return CTransport::RawReceive(buffer, size, count, wait, timeoutMs);
}

// Only the mode is recorded and buffered send bytes are dropped; this build has no session.
int32_t CTransportSSL::SetTlsMode(int32_t mode) {
  if (mode == tlsMode_) return kHttpOk;
  tlsMode_ = mode;
  sendFill_ = 0;
  return kHttpOk;
}

#endif

SKERRY_HTTP_NAMESPACE_END
