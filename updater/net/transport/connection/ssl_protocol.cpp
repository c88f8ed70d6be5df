// CSslProtocol: a TLS client session of the updater's TLS layer over a CTcpProtocol connection.
#include "updater/net/transport/connection/ssl_protocol.h"

#include <climits>
#include <memory>

#include "common/platform/os/os_process.h"
#include "updater/net/transport/connection/net_result.h"
#include "updater/net/transport/connection/ssl_updater.h"

namespace {

// Protocol flags of the updater's sessions: TLS 1.2 (and with it TLS 1.3).
constexpr uint32_t kSessionFlags = 272;
// A day in milliseconds, the value the layer's global setting is offered.
constexpr uint64_t kGlobalSettingValue = 86400000;

// Set as every session's log callback in Connect, so the TLS layer's log messages are dropped.
void IgnoreLog(void*, const char*, ...) {}

// Non-positive seconds give 0 ms. Anything above INT32_MAX / 1000 (2147483 s) is clamped to
// INT32_MAX so the multiplication cannot overflow; for example, 30 gives 30000.
int32_t SecondsToMs(int32_t seconds) {
  if (seconds <= 0) return 0;
  if (seconds > INT32_MAX / 1000) return INT32_MAX;
  return seconds * 1000;
}

// What is left of a time budget that started at `start`.
int32_t Remaining(uint64_t start, int32_t budgetMs) {
  // The subtraction is unsigned, and once the used time reaches the budget the result is 0. For
  // example, a 5000 ms budget with 1200 ms used leaves 3800 ms.
  uint64_t used = OsMonotonicMs() - start;
  return used >= static_cast<uint64_t>(budgetMs) ? 0 : budgetMs - static_cast<int32_t>(used);
}

}  // namespace

// The TLS layer is set up only when it has no function table yet. The global setting's result is
// ignored, since this layer answers it with kSslNotImplemented.
CSslProtocol::CSslProtocol() {
  if (!SslIsInitialized()) (void)SslStreamGlobalInit();
  (void)SslGlobalSetting(kGlobalSettingValue);
}

// The session is freed before the socket closes, and the block is freed last. The base
// destructor's Close then finds no socket and only clears the connected byte.
CSslProtocol::~CSslProtocol() {
  FreeSession();
  CTcpProtocol::Close();
  delete[] block_;
}

// Allocated with nothrow, so a failed allocation yields null instead of throwing; every caller
// treats null as a failure.
uint8_t* CSslProtocol::Block() {
  if (block_ == nullptr) block_ = new (std::nothrow) uint8_t[kBlockSize];
  return block_;
}

// session_ is cleared so that Connect, Close and the destructor can each call this without freeing
// the same session twice.
void CSslProtocol::FreeSession() {
  SslSessionFree(session_);
  session_ = nullptr;
}

// Only stored here. It takes effect at the next Connect's SslSessionCreate, and a session that
// already exists keeps the callback it was created with.
void CSslProtocol::SetVerifyCallback(SslVerifyCallbackFn callback, void* context) {
  verify_ = callback;
  verifyContext_ = context;
}

// The order matters. TCP connects first, so addresses_ then starts at the address that connected.
// Any old session is dropped, and the new session is created with those addresses and started. No
// TLS bytes flow here; Handshake runs on the first Send or Recv.
int32_t CSslProtocol::Connect(const char* host, uint32_t port, const char* serverName) {
  if (!SslIsInitialized()) return kNetErrTlsMissing;
  int32_t r = CTcpProtocol::Connect(host, port, serverName);
  if (r != kNetOk) return r;
  FreeSession();
  SslSession* session = nullptr;
  if (SslSessionCreate(serverName, addresses_, nullptr, 0, kSessionFlags, verify_, verifyContext_,
                       &session, nullptr) != kSslOk) {
    // Without a session the socket is of no use; nothing has been sent on it.
    CTcpProtocol::Close();
    return kNetErrTlsSession;
  }
  session_ = session;
  SslSessionSetLogCallback(session_, nullptr, IgnoreLog);
  // On a failed start the session is freed and the socket closed, leaving no session and no
  // connection for a later Connect to clean up.
  if (SslSessionStart(session_) != kSslOk) {
    FreeSession();
    CTcpProtocol::Close();
    return kNetErrTlsSession;
  }
  return kNetOk;
}

// The session goes before the socket; the base Close always returns 0.
int32_t CSslProtocol::Close() {
  FreeSession();
  return CTcpProtocol::Close();
}

// Each round takes at most kBlockSize bytes: n goes in as the capacity and comes back as the count
// taken. A zero-byte take while output is pending counts as failure, so the loop cannot spin.
// Every chunk gets the whole timeoutMs rather than a shared budget.
bool CSslProtocol::Flush(uint8_t* block, int32_t timeoutMs) {
  while (SslSessionPendingOutput(session_) != 0) {
    uint64_t n = kBlockSize;
    if (SslSessionTakeOutput(session_, block, &n) != kSslOk || n == 0) return false;
    if (TcpSend(block, n, timeoutMs) != static_cast<int64_t>(n)) return false;
  }
  return true;
}

// Each round sends what the session produced, then feeds it one socket read. kSslIncompleteMessage
// only means a record arrived in part, so reading goes on. The time-out applies per read, so the
// whole handshake can run longer than timeoutSeconds.
bool CSslProtocol::Handshake(int32_t timeoutSeconds) {
  if (session_ == nullptr || connected_ == 0) return false;
  uint8_t* block = Block();
  if (block == nullptr) return false;
  int32_t timeoutMs = SecondsToMs(timeoutSeconds);
  while (SslSessionInHandshake(session_)) {
    if (!Flush(block, timeoutMs)) return false;
    int64_t n = TcpRecv(block, kBlockSize, timeoutMs);
    if (n <= 0) return false;
    int32_t fed = SslSessionFeed(session_, block, static_cast<uint64_t>(n));
    if (fed != kSslOk && fed != kSslIncompleteMessage) return false;
  }
  return true;
}

// The tunnel byte bypasses TLS for the plaintext proxy exchange. Otherwise the handshake is
// finished first. The result is length only after every ciphertext byte has gone out.
int64_t CSslProtocol::Send(const void* data, size_t length, int32_t timeoutSeconds) {
  if (tunnel_ != 0) return CTcpProtocol::Send(data, length, timeoutSeconds);
  if (session_ == nullptr || connected_ == 0) return -1;
  if (SslSessionInHandshake(session_) && !Handshake(timeoutSeconds)) return -1;
  uint8_t* block = Block();
  if (block == nullptr) return -1;
  if (SslSessionWrite(session_, data, length) != kSslOk) return -1;
  if (!Flush(block, SecondsToMs(timeoutSeconds))) return -1;
  return static_cast<int64_t>(length);
}

int64_t CSslProtocol::Recv(void* buffer, size_t size, int32_t timeoutSeconds) {
  if (tunnel_ != 0) return CTcpProtocol::Recv(buffer, size, timeoutSeconds);
  if (session_ == nullptr || connected_ == 0) return -1;
  if (SslSessionInHandshake(session_) && !Handshake(timeoutSeconds)) return -1;
  uint8_t* block = nullptr;
  const int32_t budgetMs = SecondsToMs(timeoutSeconds);
  const uint64_t start = OsMonotonicMs();
  for (;;) {
    // Plaintext that the session has already decrypted is served before the socket is read. n goes
    // in as size and comes back as the count copied.
    if (SslSessionPendingInput(session_) != 0) {
      uint64_t n = size;
      if (SslSessionRead(session_, buffer, &n) != kSslOk) return -1;
      return static_cast<int64_t>(n);
    }
    // A close_notify is reported as 0 with the connected byte cleared, the same as a plain socket
    // close.
    if (SslSessionPeerClosed(session_)) {
      connected_ = 0;
      return 0;
    }
    if (block == nullptr) {
      block = Block();
      if (block == nullptr) return -1;
    }
    // Records without application data (a TLS 1.3 ticket, a key update) leave
    // nothing to read: wait for the next ones within the same time budget.
    int64_t n = TcpRecv(block, kBlockSize, Remaining(start, budgetMs));
    // Passes on TcpRecv's 0 (the peer closed the socket) or -1 (failure or time-out) unchanged.
    if (n <= 0) return n;
    int32_t fed = SslSessionFeed(session_, block, static_cast<uint64_t>(n));
    if (fed != kSslOk && fed != kSslIncompleteMessage) return -1;
  }
}
