// The updater's build of the HTTP/1.1 client: the shared sources compiled without TLS and with the updater's rows.
#define SKERRY_HTTP_UPDATER_BUILD 1
#include "common/net/http/http_transport.cpp"
#include "common/net/http/http_message.cpp"
#include "common/net/http/http_client.cpp"
