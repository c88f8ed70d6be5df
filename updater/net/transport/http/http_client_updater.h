// The updater's build of the HTTP/1.1 client family (global namespace, no TLS, the updater's status rows).
#pragma once

#ifndef SKERRY_HTTP_UPDATER_BUILD
#define SKERRY_HTTP_UPDATER_BUILD 1
#endif
#include "common/net/http/http_client.h"
#include "common/net/http/http_message.h"
#include "common/net/http/http_transport.h"
