// Pieces that the source files of CHttpTransport share: request texts, routes, body sinks and head helpers.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "common/platform/os_file.h"
#include "updater/net/transport/http_transport.h"

// Bounded copies of one request's inputs.
struct CHttpTransport::Texts {
  char host[4096];
  char path[4096];
  char fileName[4096];
  char etag[64];
  char lastModified[64];
  char domain[64];
  char user[128];
  char password[128];
  char proxyHost[256];
  uint32_t proxyPort;
  char proxyUser[128];
  char proxyPassword[128];
};

// Where one request goes: the host and port to connect to (the proxy when one
// is used), the proxy credentials (empty without a proxy) and the port of the
// server itself (its host is the transport's targetHost_).
struct CHttpTransport::Route {
  char connectHost[260];
  uint32_t connectPort;
  char proxyUser[128];
  char proxyPassword[128];
  uint32_t targetPort;
};

namespace http_detail {

// Appends printf output to the NUL-terminated text in head (size bytes).
// False, with the text cut back to what it was, when the result would leave
// fewer than 3 bytes free: every head must keep room for its closing "\r\n".
bool HeadAppend(char* head, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// True when the text holds a CR or LF byte.
bool HasLineBreak(const char* text);

// Deletes every line of head that begins with `name` followed by ":".
void RemoveHeaderLines(char* head, const char* name);

}  // namespace http_detail
