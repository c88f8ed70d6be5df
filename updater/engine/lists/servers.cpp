// Update servers: the server entries of an update list, the default servers kept in the host's settings store, and the weighted roulette that picks among them.
#include "updater/engine/lists/servers.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/settings/ini_file.h"
#include "common/platform/settings/settings_provider.h"
#include "common/platform/text/strings.h"
#include "updater/engine/support/list_url_rules.h"
#include "updater/net/transport/http/url_text.h"

namespace {

// Capacity, terminator included, of the buffers that ProfileValue and SectionValues read the
// settings file into.
constexpr uint32_t kProfileValueSize = 20480;

// Value of key in section, or an empty string when the key is absent (the default passed is "");
// the text ends at the first NUL of the buffer.
std::string ProfileValue(const char* path, const char* section, const char* key) {
  std::vector<char> buffer(kProfileValueSize, '\0');
  (void)IniProfileGetString(section, key, "", buffer.data(), kProfileValueSize, path);
  return buffer.data();
}

// One entry of a server text: the server part and its weight as written, not yet summed.
struct ServerEntry {
  std::string server;
  uint64_t weight;
};

// A stored count is only a claim of the settings file: at most this many
// entries are looked at, so a damaged or hostile count cannot hold the caller.
constexpr uint32_t kMaxStoredServers = 1000;

uint32_t StoredServerBound(uint32_t count) {
  return count < kMaxStoredServers ? count : kMaxStoredServers;
}

// Weights as written, kept sane: below 0 counts 0, past the cap counts the cap.
uint64_t ReadWeight(const std::string& text) {
  // strtol reads a leading decimal number; text that does not start with one gives 0, so "x@host"
  // weighs 0.
  long weight = std::strtol(text.c_str(), nullptr, 10);
  if (weight < 0) return 0;
  return static_cast<uint64_t>(weight) > kMaxServerWeight ? kMaxServerWeight
                                                          : static_cast<uint64_t>(weight);
}

// Entries are separated by any run of blanks, tabs, commas or semicolons. In "weight@server" the
// part before the first '@' is the weight; an entry without '@' weighs 1. Example: "3@srv1; srv2"
// gives {srv1, 3} and {srv2, 1}.
std::vector<ServerEntry> SplitEntries(const std::string& text) {
  std::vector<ServerEntry> entries;
  size_t i = 0;
  while (i < text.size()) {
    if (std::strchr(" \t,;", text[i]) != nullptr) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && std::strchr(" \t,;", text[end]) == nullptr) ++end;
    std::string entry = text.substr(i, end - i);
    size_t at = entry.find('@');
    if (at == std::string::npos) {
      entries.push_back({entry, 1});
    } else {
      entries.push_back({entry.substr(at + 1), ReadWeight(entry.substr(0, at))});
    }
    i = end;
  }
  return entries;
}

// Appends `server` made absolute against the list's folder, when the list may name it.
void AppendServer(const std::string& server, uint64_t weight, const char* baseUrl,
                  CDefServersArray* out) {
  // An entry the list may not name is dropped silently; callers see it only in what `out` holds.
  if (!IsListEntryAllowed(baseUrl, server.c_str())) return;
  char folder[4096];
  char root[4096];
  StrCopy(folder, sizeof folder, baseUrl != nullptr ? baseUrl : "");
  // Works on a writable copy of baseUrl (empty when null) and yields the root that
  // ResolveRelativeUrl needs next to the folder.
  SplitServerRoot(folder, sizeof folder, root, sizeof root);
  _DEF_SERVER entry{};
  StrCopy(entry.url, sizeof entry.url, server.c_str());
  (void)ResolveRelativeUrl(entry.url, sizeof entry.url, folder, root);
  // The weight is stored as given, not as a running sum.
  entry.weight = weight;
  out->Add(entry);
}

// "key=value" texts of a whole section.
std::vector<std::string> SectionValues(const char* path, const char* section) {
  std::vector<char> buffer(kProfileValueSize, '\0');
  (void)IniProfileGetSection(section, buffer.data(), kProfileValueSize, path);
  std::vector<std::string> values;
  // The section text is a run of NUL-terminated "key=value" strings closed by an empty one; items
  // without '=' are skipped and keys are dropped.
  for (const char* p = buffer.data(); *p != '\0'; p += std::strlen(p) + 1) {
    const char* eq = std::strchr(p, '=');
    if (eq != nullptr) values.emplace_back(eq + 1);
  }
  return values;
}

SettingsProvider* OpenStore(const char* url, const char* section) {
  if (url == nullptr) return nullptr;
  return SettingsProviderOpen(url, 1, const_cast<char*>(section));
}

std::string Numbered(const char* name, int64_t i) { return name + std::to_string(i); }

}  // namespace

bool CLinksServerFormat::LoadGroupServers(const char* listPath, const char* key, const char* baseUrl,
                                          CDefServersArray* out) {
  // LINKS format: LINKS[key] is a path appended to each server of SERVERS/list, the result cut to
  // 255 characters.
  const std::string value = ProfileValue(listPath, "LINKS", key);
  if (value.empty()) return false;
  const std::string servers = ProfileValue(listPath, "SERVERS", "list");
  if (servers.empty()) return false;
  for (const ServerEntry& entry : SplitEntries(servers)) {
    AppendServer((entry.server + value).substr(0, 255), entry.weight, baseUrl, out);
  }
  // True once both texts exist, even when AppendServer refused every entry; the HOSTS format is
  // then not tried for this key.
  return true;
}

bool CLinksServerFormat::LoadAllServers(const char* listPath, const char* baseUrl,
                                        CDefServersArray* out) {
  const std::string servers = ProfileValue(listPath, "SERVERS", "list");
  // Every server is joined with every LINKS value, so two servers and three links give six
  // candidates.
  const std::vector<std::string> links = SectionValues(listPath, "LINKS");
  for (const ServerEntry& entry : SplitEntries(servers)) {
    for (const std::string& link : links) {
      AppendServer((entry.server + link).substr(0, 255), entry.weight, baseUrl, out);
    }
  }
  // The result also counts entries `out` held before the call.
  return !out->IsEmpty();
}

bool CHostsServerFormat::LoadGroupServers(const char* listPath, const char* key, const char* baseUrl,
                                          CDefServersArray* out) {
  // HOSTS format: HOSTS[key] holds complete server entries. Unlike the LINKS version this reports
  // only whether `out` holds anything.
  const std::string value = ProfileValue(listPath, "HOSTS", key);
  if (value.empty()) return false;
  for (const ServerEntry& entry : SplitEntries(value)) {
    AppendServer(entry.server.substr(0, 255), entry.weight, baseUrl, out);
  }
  return !out->IsEmpty();
}

bool CHostsServerFormat::LoadAllServers(const char* listPath, const char* baseUrl,
                                        CDefServersArray* out) {
  for (const std::string& value : SectionValues(listPath, "HOSTS")) {
    for (const ServerEntry& entry : SplitEntries(value)) {
      AppendServer(entry.server.substr(0, 255), entry.weight, baseUrl, out);
    }
  }
  return !out->IsEmpty();
}

bool LoadServersForGroup(const char* listPath, uint32_t serverListNumber, const char* group,
                         const char* baseUrl, const char* settingsUrl, const char* settingsSection,
                         CDefServersArray* out) {
  const std::string number = std::to_string(serverListNumber);
  char stored[64] = {};
  // Without a group the stored UpdateServerGroup is used; if the store cannot be opened or has
  // none, `stored` stays empty and only the ungrouped keys are tried.
  if ((group == nullptr || group[0] == '\0') && settingsUrl != nullptr && settingsSection != nullptr) {
    SettingsProvider* store = OpenStore(settingsUrl, settingsSection);
    if (store != nullptr) {
      (void)SettingsProviderGetString(store, "UpdateServerGroup", stored, sizeof stored);
      SettingsProviderClose(store);
    }
    group = stored;
  }
  CLinksServerFormat links;
  CHostsServerFormat hosts;
  // For one key the LINKS format is tried first, the HOSTS format only when LINKS reports nothing.
  auto tryKey = [&](const std::string& key) {
    return links.LoadGroupServers(listPath, key.c_str(), baseUrl, out) ||
           hosts.LoadGroupServers(listPath, key.c_str(), baseUrl, out);
  };
  if (group != nullptr && group[0] != '\0') {
    // Key order, e.g. group "Beta" and number 2: "Beta-2", then "Beta-Other" only when that yields
    // nothing, then "2" and "Other" while `out` is still empty. Entries `out` held on entry
    // therefore skip the ungrouped fallbacks.
    if (!tryKey(std::string(group) + "-" + number)) (void)tryKey(std::string(group) + "-Other");
  }
  if (out->IsEmpty()) (void)tryKey(number);
  if (out->IsEmpty()) (void)tryKey("Other");
  return !out->IsEmpty();
}

bool CDefServersArray::LoadFromVerFile(const char* listPath, uint32_t serverListNumber,
                                       const char* group, const char* baseUrl,
                                       const char* settingsUrl, const char* settingsSection) {
  // Collected apart so the fallbacks and the result judge this call's finds alone; they are then
  // appended after any entries this array already holds.
  CDefServersArray found;
  bool ok = LoadServersForGroup(listPath, serverListNumber, group, baseUrl, settingsUrl,
                                settingsSection, &found);
  for (int64_t i = 0; i < found.GetCount(); ++i) Add(found[i]);
  return ok;
}

bool CDefServersArray::LoadFromSettings(const UPDATER_PARAMS* params, char* fallback,
                                        size_t fallbackSize) {
  // Emptied before any check, so a failed load leaves the array empty.
  RemoveAll();
  if (params == nullptr) return false;
  SettingsProvider* store = OpenStore(params->settingsPath, params->settingsSection);
  if (store == nullptr) return false;
  // fallback gets FailSafeServer, or an empty string when none is stored; it is untouched when
  // params or the store is missing.
  if (fallback != nullptr && fallbackSize != 0 &&
      SettingsProviderGetString(store, "FailSafeServer", fallback, fallbackSize) != 1) {
    fallback[0] = '\0';
  }
  uint32_t count = 0;
  uint64_t sum = 0;
  // Without a stored count nothing is read and the result is false.
  if (SettingsProviderGetNumber(store, "DefaultServerCount", &count) == 1) {
    for (uint32_t i = 0; i < StoredServerBound(count); ++i) {
      _DEF_SERVER entry{};
      // The entries are written in one run from index 0: the first missing
      // one ends them, whatever the stored count claims.
      if (SettingsProviderGetString(store, Numbered("DefaultServer", i).c_str(), entry.url,
                                    sizeof entry.url) != 1) {
        break;
      }
      uint32_t weight = 1;
      if (SettingsProviderGetNumber(store, Numbered("DefaultServerWeight", i).c_str(), &weight) != 1) {
        weight = 1;
      }
      // Stored weights pass the same bounds as those read from a list.
      sum += weight > kMaxServerWeight ? kMaxServerWeight : weight;
      // Stored as running sums, the form Pick works on: weights 2, 0, 3 give 2, 2, 5, and the
      // zero-weight server can never be drawn.
      entry.weight = sum;
      Add(entry);
    }
  }
  SettingsProviderClose(store);
  // False when nothing was read or every weight is 0, even though entries may then be in the
  // array.
  return sum != 0;
}

bool CDefServersArray::Contains(const char* url) const {
  for (int64_t i = 0; i < GetCount(); ++i) {
    if (StrICmp((*this)[i].url, url) == 0) return true;
  }
  return false;
}

bool SaveDefaultServers(const UPDATER_PARAMS* params, const char* listPath, const char* baseUrl,
                        const char* fallback) {
  if (params == nullptr) return false;
  CDefServersArray fresh;
  // The server list number is params->languageId and no group is passed, so the group comes from
  // the stored UpdateServerGroup.
  if (!LoadServersForGroup(listPath, params->languageId, nullptr, baseUrl, params->settingsPath,
                           params->settingsSection, &fresh)) {
    return false;
  }
  CDefServersArray stored;
  (void)stored.LoadFromSettings(params, nullptr, 0);
  // fresh holds raw weights and stored holds running sums, so fresh weights are summed while
  // comparing: fresh 2, 3 matches stored 2, 5.
  bool same = stored.GetCount() == fresh.GetCount();
  uint64_t sum = 0;
  for (int64_t i = 0; same && i < fresh.GetCount(); ++i) {
    sum += fresh[i].weight;
    same = sum == stored[i].weight && StrICmp(fresh[i].url, stored[i].url) == 0;
  }
  // An unchanged list writes nothing; true means the store was written.
  if (same) return false;
  SettingsProvider* store = OpenStore(params->settingsPath, params->settingsSection);
  if (store == nullptr) return false;
  // Raw weights are written, cut to 32 bits; LoadFromSettings sums them again. Older entries past
  // the new count stay but lie outside DefaultServerCount.
  for (int64_t i = 0; i < fresh.GetCount(); ++i) {
    (void)SettingsProviderSetString(store, Numbered("DefaultServer", i).c_str(), fresh[i].url);
    (void)SettingsProviderSetNumber(store, Numbered("DefaultServerWeight", i).c_str(),
                                    static_cast<uint32_t>(fresh[i].weight));
  }
  (void)SettingsProviderSetNumber(store, "DefaultServerCount", static_cast<uint32_t>(fresh.GetCount()));
  if (fallback != nullptr) (void)SettingsProviderSetString(store, "FailSafeServer", fallback);
  SettingsProviderClose(store);
  return true;
}

void DeleteDefaultServers(const UPDATER_PARAMS* params) {
  if (params == nullptr) return;
  SettingsProvider* store = OpenStore(params->settingsPath, params->settingsSection);
  if (store == nullptr) return;
  uint32_t count = 0;
  // Without a stored count nothing is deleted, not even indexed entries.
  if (SettingsProviderGetNumber(store, "DefaultServerCount", &count) == 1) {
    // A missing entry costs no write, so a gap does not end the deletion.
    for (uint32_t i = 0; i < StoredServerBound(count); ++i) {
      (void)SettingsProviderDeleteValue(store, Numbered("DefaultServer", i).c_str());
      (void)SettingsProviderDeleteValue(store, Numbered("DefaultServerWeight", i).c_str());
    }
    (void)SettingsProviderDeleteValue(store, "DefaultServerCount");
  }
  SettingsProviderClose(store);
}

// Seeds the process-wide C generator with the current second; Pick uses it only when no draw
// function is set.
CServerRoulette::CServerRoulette() { std::srand(static_cast<unsigned>(std::time(nullptr))); }

const _DEF_SERVER* CServerRoulette::Pick() {
  // -1 marks a spent roulette: every later call returns null.
  if (pickIndex == -1) return nullptr;
  // The weights are running sums, so the last one is the total still to share out.
  const uint64_t total = IsEmpty() ? 0 : (*this)[GetCount() - 1].weight;
  if (total == 0) {
    pickIndex = -1;
    return nullptr;
  }
  // A draw value is reduced to the range of rand(), 0 to RAND_MAX, so both sources scale alike.
  const uint64_t value = draw ? draw() % (uint64_t{RAND_MAX} + 1) : static_cast<uint64_t>(std::rand());
  // r lies in [0, total), so the search below always stops at a real entry.
  const uint64_t r = value * total / (uint64_t{RAND_MAX} + 1);
  int64_t chosen = 0;
  while (chosen < GetCount() && (*this)[chosen].weight <= r) ++chosen;
  pickIndex = static_cast<int32_t>(chosen);
  // Subtracting the winner's share from it and every later sum leaves it zero width, so each
  // server is picked at most once. Example: sums 2, 5 and r = 3 pick entry 1 (share 3), leaving 2,
  // 2; the next pick takes entry 0, then the total is 0 and Pick returns null.
  const uint64_t share = (*this)[chosen].weight - (chosen > 0 ? (*this)[chosen - 1].weight : 0);
  for (int64_t i = chosen; i < GetCount(); ++i) (*this)[i].weight -= share;
  return &(*this)[chosen];
}
