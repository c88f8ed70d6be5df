// A minimal HTTP/1.1 client for the kit's tests: one GET per connection over TCP or TLS, raw answer kept.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>

namespace kittest {

struct HttpReply {
  bool connected = false;
  int status = 0;
  std::string head;  // status line and headers, up to the blank line
  std::string body;  // what followed the head (possibly cut short)
  // The value of header `name` (case-insensitive), or "".
  std::string Header(const std::string& name) const;
};

// Sends "GET <path>" to 127.0.0.1:port with "Connection: close" and the
// extra header lines (each ended by CR LF), and reads until the server closes
// or nothing arrives for idleMs. With `tls` the connection runs TLS with that
// client context and checks the server's certificate for 127.0.0.1.
HttpReply HttpGet(uint16_t port, const std::string& path, const std::string& extraHeaders = "",
                  SSL_CTX* tls = nullptr, int idleMs = 5000);

// A client context that trusts only the test CA (TLS 1.2 and later).
SSL_CTX* TestCaClientContext();

}  // namespace kittest
