// CTcpProtocol: a plain TCP connection with resolve and connect retries, per-call time-outs and a cached address.
#include "updater/net/transport/connection/tcp_protocol.h"

#include <climits>

#include "common/platform/os/os_process.h"
#include "updater/net/transport/connection/host_port.h"
#include "updater/net/transport/connection/net_result.h"

namespace {

// Same clamp: 0 for non-positive seconds, INT32_MAX above 2147483 s.
int32_t SecondsToMs(int32_t seconds) {
  if (seconds <= 0) return 0;
  if (seconds > INT32_MAX / 1000) return INT32_MAX;
  return seconds * 1000;
}

}  // namespace

// Installs the defaults so that resolver_ and sleeper_ are never empty.
CTcpProtocol::CTcpProtocol() {
  SetResolver(nullptr);
  SetSleeper(nullptr);
}

CTcpProtocol::~CTcpProtocol() {
  CTcpProtocol::Close();
  FreeAddressCache();
}

void CTcpProtocol::SetResolver(Resolver resolver) {
  // An empty function falls back to OsResolveAddress, so tests can restore the default by passing
  // nullptr.
  resolver_ = resolver ? std::move(resolver) : Resolver(OsResolveAddress);
}

void CTcpProtocol::SetSleeper(Sleeper sleeper) {
  sleeper_ = sleeper ? std::move(sleeper) : Sleeper(OsSleep);
}

void CTcpProtocol::FreeAddressCache() {
  OsAddressListFree(addresses_);
  addresses_ = nullptr;
}

// Up to kConnectRetries + 1 = 4 attempts, with a 1000 ms pause before each retry. Cancellation is
// checked only before a retry, and each connect may take up to 60000 ms.
bool CTcpProtocol::ConnectAddress(const OsAddress* address) {
  for (int attempt = 0; attempt <= kConnectRetries; ++attempt) {
    if (attempt > 0) {
      if (Cancelled()) return false;
      sleeper_(kRetryPauseMs);
    }
    OsSocket s = OsSocketCreate(address);
    // A socket of this family cannot be made: no retry helps.
    if (s == kOsInvalidSocket) return false;
    if (OsSocketConnect(s, address, kConnectTimeoutMs) == 0) {
      socket_ = s;
      return true;
    }
    OsSocketClose(s);
  }
  return false;
}

int32_t CTcpProtocol::Connect(const char* host, uint32_t port, const char*) {
  // An earlier socket is dropped; the address cache is kept.
  if (socket_ != kOsInvalidSocket) {
    OsSocketClose(socket_);
    socket_ = kOsInvalidSocket;
  }
  connected_ = 0;
  char name[260];
  // The host text is cut to 259 characters. Its port is discarded: the port parameter is what gets
  // used.
  ParseHostPort(host, name, sizeof name);

  OsAddress* fresh = nullptr;
  // Resolution happens only without a cache. With a cache, the host argument is not used at all.
  if (addresses_ == nullptr) {
    fresh = resolver_(name, static_cast<int32_t>(port), kOsResolveStream);
    // At most six resolves with five pauses between them; cancellation makes this report the host
    // as unresolved.
    for (int retry = 0; fresh == nullptr && retry < kResolveRetries; ++retry) {
      if (Cancelled()) return kNetErrHostNotFound;
      sleeper_(kRetryPauseMs);
      fresh = resolver_(name, static_cast<int32_t>(port), kOsResolveStream);
    }
    if (fresh == nullptr) return kNetErrHostNotFound;
  }

  const OsAddress* list = fresh != nullptr ? fresh : addresses_;
  for (const OsAddress* a = list; a != nullptr; a = OsAddressNext(a)) {
    if (!ConnectAddress(a)) continue;
    // Keep the address that worked and those after it for the next connect.
    OsAddress* keep = OsAddressListClone(a);
    FreeAddressCache();
    addresses_ = keep;
    break;
  }
  // fresh is freed whether or not an address connected. If every address fails, an existing cache
  // stays as it was.
  OsAddressListFree(fresh);
  connected_ = socket_ != kOsInvalidSocket ? 1 : 0;
  return connected_ != 0 ? kNetOk : kNetErrConnect;
}

int64_t CTcpProtocol::TcpSend(const void* data, size_t length, int32_t timeoutMs) {
  int64_t n = OsSocketSendTimeout(socket_, data, length, 0, timeoutMs);
  // Only -1 marks the connection lost; a short count keeps it.
  connected_ = n != -1 ? connected_ : 0;
  return n;
}

int64_t CTcpProtocol::TcpRecv(void* buffer, size_t size, int32_t timeoutMs) {
  int64_t n = OsSocketRecvTimeout(socket_, buffer, size, 0, timeoutMs);
  // Zero means the peer closed; -1 (a failure or time-out) leaves the connected byte as it was.
  if (n == 0) connected_ = 0;
  return n;
}

int64_t CTcpProtocol::Send(const void* data, size_t length, int32_t timeoutSeconds) {
  return TcpSend(data, length, SecondsToMs(timeoutSeconds));
}

int64_t CTcpProtocol::Recv(void* buffer, size_t size, int32_t timeoutSeconds) {
  return TcpRecv(buffer, size, SecondsToMs(timeoutSeconds));
}

int32_t CTcpProtocol::Close() {
  if (socket_ != kOsInvalidSocket) {
    OsSocketClose(socket_);
    socket_ = kOsInvalidSocket;
  }
  connected_ = 0;
  return 0;
}

// Mode 2 shuts both directions. The socket stays open until Close.
void CTcpProtocol::Shutdown() {
  if (connected_ != 0 && socket_ != kOsInvalidSocket) {
    OsSocketShutdown(socket_, 2);
    connected_ = 0;
  }
}
