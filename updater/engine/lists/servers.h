// Update servers: the server entries of an update list, the default servers kept in the host's settings store, and the weighted roulette that picks among them.
#pragma once

#include <cstdint>
#include <functional>

#include "common/platform/text/array.h"
#include "updater/interface/updater_api.h"

// Largest weight a server entry counts with; sums are kept in 64 bits.
constexpr uint64_t kMaxServerWeight = 1000000;

// One server: its absolute URL and its weight (an entry's own weight in
// arrays read from a list; the running sum of weights in arrays read from the
// settings store and in a roulette).
struct _DEF_SERVER {
  char url[256];
  uint64_t weight;
};

class CDefServersArray : public CArray<_DEF_SERVER> {
 public:
  // Appends the servers LoadServersForGroup finds (own weights).
  bool LoadFromVerFile(const char* listPath, uint32_t serverListNumber, const char* group,
                       const char* baseUrl, const char* settingsUrl, const char* settingsSection);
  // Replaces the contents with the stored default servers as running sums,
  // read from index 0 up to the first missing entry and never more than the
  // stored count or 1,000; `fallback` (when given) receives "FailSafeServer" or an empty text. True
  // when the total is not 0.
  bool LoadFromSettings(const UPDATER_PARAMS* params, char* fallback, size_t fallbackSize);
  // An entry's URL equals `url` ignoring case.
  bool Contains(const char* url) const;
};

// The two formats of server entries in an update list.
class IServerFormat {
 public:
  virtual ~IServerFormat() = default;
  virtual bool LoadAllServers(const char* listPath, const char* baseUrl, CDefServersArray* out) = 0;
  virtual bool LoadGroupServers(const char* listPath, const char* key, const char* baseUrl,
                                CDefServersArray* out) = 0;
};

// "LINKS" (key = a path) combined with the servers of "SERVERS"/"list".
class CLinksServerFormat : public IServerFormat {
 public:
  bool LoadAllServers(const char* listPath, const char* baseUrl, CDefServersArray* out) override;
  bool LoadGroupServers(const char* listPath, const char* key, const char* baseUrl,
                        CDefServersArray* out) override;
};

// "HOSTS" (key = the servers).
class CHostsServerFormat : public IServerFormat {
 public:
  bool LoadAllServers(const char* listPath, const char* baseUrl, CDefServersArray* out) override;
  bool LoadGroupServers(const char* listPath, const char* key, const char* baseUrl,
                        CDefServersArray* out) override;
};

// The servers of the list at `listPath` (fetched from `baseUrl`) for the
// group (null or empty: "UpdateServerGroup" of the settings store) and the
// server-list number, by the keys "<group>-<n>", "<group>-Other", "<n>",
// "Other", each in "LINKS" then "HOSTS". Entries are "[weight@]server" runs
// between blanks, tabs, commas and semicolons; a weight below 0 counts 0 and
// one above kMaxServerWeight counts that much. Server entries that a list
// from `baseUrl` may not name (list_url_rules.h) are left out. True when
// `out` is not empty afterwards.
bool LoadServersForGroup(const char* listPath, uint32_t serverListNumber, const char* group,
                         const char* baseUrl, const char* settingsUrl, const char* settingsSection,
                         CDefServersArray* out);

// Stores the servers of the list at `listPath` as the default servers (and
// `fallback`, when given, as "FailSafeServer") unless the store already holds
// the same servers with the same weights. True when it wrote them.
bool SaveDefaultServers(const UPDATER_PARAMS* params, const char* listPath, const char* baseUrl,
                        const char* fallback);

// Deletes the stored default servers (the indexes below the stored count,
// at most 1,000) and their count.
void DeleteDefaultServers(const UPDATER_PARAMS* params);

// A weighted choice without repetition. Fill it with running sums, then Pick
// until it gives null.
class CServerRoulette : public CDefServersArray {
 public:
  // Seeds the C library generator with the current time.
  CServerRoulette();
  // A server not picked before, with a chance proportional to its weight
  // among those left; null once every weight is used (pickIndex -1).
  const _DEF_SERVER* Pick();

  int32_t pickIndex = 0;
  // The random source: values from 0 to RAND_MAX, the C library generator by
  // default (tests put their own generator here).
  std::function<uint32_t()> draw;
};
