// Result codes of the HTTP/1.1 client family (both builds).
#pragma once

#include <cstdint>

enum HttpClientResult : int32_t {
  kHttpOk = 0,
  kHttpNoMemory = 20000,
  kHttpHostNotResolved = 20002,
  kHttpConnectFailed = 20003,        // no address accepted; or the TLS session could not start
  kHttpProxyAuthFailed = 20004,      // 407 that cannot be answered, or a refused answer
  kHttpBadArgument = 20005,          // missing argument, wrong handle state, unformable request
  kHttpSendFailed = 20006,
  kHttpMalformed = 20007,            // malformed response; unformable request after a redirect
  kHttpProxyNotResolved = 20008,
  kHttpProxyConnectFailed = 20009,
  kHttpReceiveFailed = 20010,
  kHttpStatusNotFound = 20011,       // 0-199 as final, 300, 303, 306, 308-399, 404 (...)
  kHttpStatusRedirect = 20012,       // 201, 301, 302, 307 (...)
  kHttpStatusUseProxy = 20013,
  kHttpStatusClientError = 20014,
  kHttpServerAuthFailed = 20015,     // 401 that cannot be answered; client certificate refused
  kHttpStatusForbidden = 20016,
  kHttpStatusServerError = 20017,
  kHttpNoHead = 20018,
  kHttpConnectionEnded = 20019,      // closed before the head or the announced length
  kHttpEndOfBody = 20020,
  kHttpWouldBlock = 20021,
  kHttpBadLocation = 20022,
  kHttpStatusMethodNotAllowed = 20023,
  kHttpBypassCacheLoop = 20024,
  kHttpWrongState = 20026,
  kHttpTlsNotSupported = 20027,      // updater build: https requested
  kHttpTooManyRedirects = 20028,     // the redirect cap was reached
  kHttpNoETag = 20029,
  kHttpTlsFailure = 20031,           // TLS failure while sending; a refused server certificate
  kHttpStatusBadGateway = 20032,
  kHttpStatusUnavailable = 20033,
  kHttpStatusNotModified = 20034,
  kHttpStatusNetworkAuth = 20035,    // updater build: 511
  kHttpTimedOut = 20036,             // no answer within the time-out or the head deadline; a body below the low-speed rule
  kHttpTruncated = 20037,            // the TLS connection ended without close_notify: a body without length is cut
};
