// Chooses the build of the HTTP/1.1 client family: Skerry's (namespace Orm::Common::Library) or the updater's.
//
// The client's sources are compiled twice: once in common_net_http for Skerry, and
// once in updater_net with SKERRY_HTTP_UPDATER_BUILD defined, where the
// classes and functions sit in the global namespace, TLS is refused and the
// updater's status rows and head fields apply. Code of one build includes the
// client's headers only in that build; one translation unit never mixes them.
#pragma once

#if defined(SKERRY_HTTP_UPDATER_BUILD)
#define SKERRY_HTTP_IS_UPDATER 1
#define SKERRY_HTTP_NAMESPACE_BEGIN
#define SKERRY_HTTP_NAMESPACE_END
#else
#define SKERRY_HTTP_IS_UPDATER 0
#define SKERRY_HTTP_NAMESPACE_BEGIN namespace Orm::Common::Library {
#define SKERRY_HTTP_NAMESPACE_END }
#endif
