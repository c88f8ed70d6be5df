// Test helper: moves a TLS session's ciphertext over a TCP connection to 127.0.0.1.
#include "tests/common/net/tls/tls_client_pump.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace test {

TlsClientPump::~TlsClientPump() { Close(); }

bool TlsClientPump::Connect(uint16_t port) {
  // Closes any earlier socket, so Connect can be called again on the same pump.
  Close();
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  // The 5-second receive timeout makes recv fail instead of blocking forever, which Handshake
  // turns into -1 and Receive into empty text.
  timeval timeout{5, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

void TlsClientPump::Close() {
  // fd_ returns to -1, so the destructor's Close after an explicit Close does not close the
  // descriptor twice.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool TlsClientPump::Flush(SslSession* session) {
  // Drains the session in chunks of up to 16384 bytes; the inner loop resends the remainder
  // because send may accept fewer bytes than asked.
  while (SslSessionPendingOutput(session) > 0) {
    char buffer[16384];
    uint64_t length = sizeof(buffer);
    if (SslSessionTakeOutput(session, buffer, &length) != kSslOk) return false;
    for (uint64_t sent = 0; sent < length;) {
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
      // the test process.
      ssize_t n = send(fd_, buffer + sent, length - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<uint64_t>(n);
    }
  }
  return true;
}

int32_t TlsClientPump::Handshake(SslSession* session) {
  int32_t r = SslSessionStart(session);
  if (r != kSslOk) return r;
  // Each pass sends what the session produced, then feeds one recv of server data; "handshake
  // continues" and "incomplete message" both mean keep looping.
  while (SslSessionInHandshake(session)) {
    if (!Flush(session)) return -1;
    char buffer[16384];
    ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    if (n <= 0) return -1;
    r = SslSessionFeed(session, buffer, static_cast<uint64_t>(n));
    if (r != kSslOk && r != kSslHandshakeContinues && r != kSslIncompleteMessage) {
      // The flush result is ignored here; the session's error is what the caller gets.
      Flush(session);  // lets the peer see our alert
      return r;
    }
  }
  // Sends whatever the last feed produced, such as the client's final handshake message.
  return Flush(session) ? kSslOk : -1;
}

int32_t TlsClientPump::Send(SslSession* session, const std::string& text) {
  int32_t r = SslSessionWrite(session, text.data(), text.size());
  if (r != kSslOk) return r;
  return Flush(session) ? kSslOk : -1;
}

std::string TlsClientPump::Receive(SslSession* session, size_t n,
                                   std::vector<int32_t>* feedResults) {
  // PendingInput counts decrypted bytes ready to read; feeds that only absorb tickets add nothing,
  // so the loop continues.
  while (SslSessionPendingInput(session) < n) {
    char buffer[16384];
    ssize_t got = recv(fd_, buffer, sizeof(buffer), 0);
    if (got <= 0) return {};
    int32_t r = SslSessionFeed(session, buffer, static_cast<uint64_t>(got));
    feedResults->push_back(r);
    if (r != kSslOk && r != kSslIncompleteMessage) return {};
  }
  std::string text(n, '\0');
  uint64_t length = n;
  // length goes in as the space available and comes back as the bytes read, and the text is shrunk
  // to that.
  if (SslSessionRead(session, text.data(), &length) != kSslOk) return {};
  text.resize(length);
  return text;
}

}  // namespace test
