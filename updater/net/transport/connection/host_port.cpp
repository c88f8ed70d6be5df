// Splitting of "host", "host:port" and "[IPv6]:port" texts of the download stack.
#include "updater/net/transport/connection/host_port.h"

#include <cstring>

#include "common/platform/text/strings.h"

uint32_t PortNumber(const char* text) {
  // A return of 0 covers both an empty text and a bad one. Callers cannot tell port 0 from no
  // port.
  if (*text == '\0') return 0;
  uint32_t port = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    port = port * 10 + static_cast<uint32_t>(*p - '0');
    // The check after each digit keeps the value small: "70000" gives 0.
    if (port > 65535) return 0;
  }
  return port;
}

uint32_t ParseHostPort(const char* text, char* host, size_t size) {
  if (size == 0 || host == nullptr) return 0;
  host[0] = '\0';
  if (text == nullptr || *text == '\0') return 0;
  // "[::1]:8080" gives host "::1" and port 8080. "[::1]" keeps the host and returns 0.
  if (text[0] == '[') {
    const char* close = std::strchr(text, ']');
    if (close == nullptr) return 0;
    StrCopyCount(host, size, text + 1, static_cast<size_t>(close - text - 1));
    if (close[1] != ':') return 0;
    return PortNumber(close + 2);
  }
  // The first colon splits the text, so an unbracketed "::1" gives an empty host and port 0.
  const char* colon = std::strchr(text, ':');
  if (colon == nullptr) {
    StrCopy(host, size, text);
    return 0;
  }
  StrCopyCount(host, size, text, static_cast<size_t>(colon - text));
  return PortNumber(colon + 1);
}
