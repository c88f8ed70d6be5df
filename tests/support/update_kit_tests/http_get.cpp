// A minimal HTTP/1.1 client for the kit's tests.
#include "tests/support/update_kit_tests/http_get.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "tests/support/pki/test_pki.h"

namespace kittest {

namespace {

// Passes each byte through unsigned char so that std::tolower never receives a negative value.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Searches the lowered head for CR LF + name + ':'. Because the colon must follow the name
// directly, a longer header that merely starts with the name cannot match. Offsets found in the
// lowered copy, which has the same length, are then used on the original head, so the value keeps
// its case. The head keeps the CR LF of its last line, so even the last header has an end.
std::string HttpReply::Header(const std::string& name) const {
  const std::string lowerHead = Lower(head);
  const std::string key = "\r\n" + Lower(name) + ":";
  const size_t at = lowerHead.find(key);
  if (at == std::string::npos) return "";
  const size_t start = head.find_first_not_of(" \t", at + key.size());
  const size_t end = head.find("\r\n", at + key.size());
  return start == std::string::npos || start > end ? "" : head.substr(start, end - start);
}

HttpReply HttpGet(uint16_t port, const std::string& path, const std::string& extraHeaders, SSL_CTX* tls,
                  int idleMs) {
  HttpReply reply;
  // Any socket, connect or TLS failure returns a reply with connected false and status 0.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (fd >= 0) close(fd);
    return reply;
  }
  SSL* ssl = nullptr;
  if (tls != nullptr) {
    ssl = SSL_new(tls);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1 || SSL_get_verify_result(ssl) != X509_V_OK) {
      ERR_clear_error();
      SSL_free(ssl);
      close(fd);
      return reply;
    }
  }
  reply.connected = true;
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extraHeaders + "\r\n";
  if (ssl != nullptr) {
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
  } else {
    (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  std::string answer;
  char chunk[16384];
  for (;;) {
    // Bytes OpenSSL has already decrypted do not wake poll, so poll is skipped while any are
    // pending. Without this, the loop would wait idleMs for data it already has.
    if (ssl == nullptr || SSL_pending(ssl) == 0) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, idleMs) <= 0) break;
    }
    const int n = ssl != nullptr ? SSL_read(ssl, chunk, sizeof(chunk))
                                 : static_cast<int>(recv(fd, chunk, sizeof(chunk), 0));
    if (n <= 0) break;
    answer.append(chunk, static_cast<size_t>(n));
  }
  // Clears this connection's OpenSSL errors so they do not show up in later calls on the same
  // thread.
  ERR_clear_error();
  if (ssl != nullptr) SSL_free(ssl);
  close(fd);
  const size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos) {
    reply.head = answer;
  } else {
    // The head keeps its final CR LF, and the body starts after the blank line. A reply without a
    // blank line is kept entirely as head.
    reply.head = answer.substr(0, end + 2);
    reply.body = answer.substr(end + 4);
  }
  if (reply.head.compare(0, 5, "HTTP/") == 0 && reply.head.size() > 12) {
    // For "HTTP/1.1 404 Not Found" the number starts at offset 9, giving 404. Requiring more than
    // 12 bytes ensures three characters follow that offset.
    reply.status = std::atoi(reply.head.c_str() + 9);
  }
  return reply;
}

SSL_CTX* TestCaClientContext() {
  // The caller owns the context. Only the test CA is added to its store, and no default trust
  // locations are loaded.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), test::TestPki::Get().ca.cert());
  return ctx;
}

}  // namespace kittest
