// Update lists for tests: entry records, the sections around them, and the CR LF writer.
#include "tests/support/update_kit/update_list.h"

#include <cstdio>

namespace kit {

namespace {

// Bytes other than letters, digits, '-', '.' and '_' become '%' plus two upper-case hex digits,
// one byte at a time. So "a b" gives "a%20b", and each byte of a multibyte UTF-8 character is
// encoded separately. hex holds '%', two digits and the NUL.
std::string PercentEncode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof(hex), "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace

// No blank line separates sections. An empty vector gives an empty string, and a section with no
// keys gives just its header line.
std::string IniText(const std::vector<IniSection>& sections) {
  std::string out;
  for (const IniSection& section : sections) {
    out += "[" + section.name + "]\r\n";
    for (const auto& [key, value] : section.keys) out += key + "=" + value + "\r\n";
  }
  return out;
}

// Returns the first matching pair's value. The pointer points into the vector and is invalid once
// the vector changes.
const std::string* FindKey(const KeyValues& keys, const std::string& key) {
  for (const auto& pair : keys) {
    if (pair.first == key) return &pair.second;
  }
  return nullptr;
}

// Only the first pair with the key is replaced, and later duplicates keep their values. An absent
// key is appended at the end, keeping the order of the others.
void SetKey(KeyValues* keys, const std::string& key, const std::string& value) {
  for (auto& pair : *keys) {
    if (pair.first == key) {
      pair.second = value;
      return;
    }
  }
  keys->emplace_back(key, value);
}

std::string DefaultPayload(const std::string& section, size_t length) {
  // A small generator seeded by the name: different sections get different
  // data, and the bytes a Kup reader must not trip over (NUL, 0x1A, '[') occur.
  uint32_t state = 2166136261u;
  // The state is seeded from each section byte. Each output byte is then the top 8 bits of the
  // state after a multiply-add step.
  for (unsigned char c : section) state = (state ^ c) * 16777619u;
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    state = state * 1103515245u + 12345u;
    out += static_cast<char>(state >> 24);
  }
  // Payloads shorter than 3 bytes keep only generated bytes, and length 0 gives an empty string.
  if (length >= 3) {
    out[0] = '\0';
    out[1] = '\x1A';
    out[2] = '[';
  }
  return out;
}

ListEntry ModuleEntry(const std::string& section, const std::string& type, uint32_t build, int level,
                      int64_t base, const std::string& category, const std::string& platform) {
  ListEntry entry;
  entry.section = section;
  entry.keys = {{"category", category}, {"platform", platform}, {"type", type},
                {"build", std::to_string(build)}};
  // -1 leaves the key out; other values follow build in the order level, then base.
  if (level != -1) entry.keys.emplace_back("level", std::to_string(level));
  if (base != -1) entry.keys.emplace_back("base", std::to_string(base));
  entry.payload = DefaultPayload(section);
  return entry;
}

std::vector<ListEntry> EngineChain(const std::string& namePrefix, const std::string& type,
                                   uint32_t firstBuild, int levels, const std::string& category,
                                   const std::string& platform) {
  std::vector<ListEntry> chain;
  for (int level = 0; level < levels; ++level) {
    const uint32_t build = firstBuild + static_cast<uint32_t>(level);
    // For example, firstBuild 100 with levels 3 gives prefix0 (build 100, level 0, no base),
    // prefix1 (101, base 100) and prefix2 (102, base 101). Levels of 0 or less give an empty
    // chain.
    const int64_t base = level == 0 ? -1 : static_cast<int64_t>(build - 1);
    chain.push_back(ModuleEntry(namePrefix + std::to_string(level), type, build, level, base, category,
                                platform));
  }
  return chain;
}

std::string ChannelPrefix(Channel channel) {
  switch (channel) {
    case Channel::kContinuous:
      return "CONTINUOUS_";
    case Channel::kPreliminary:
      return "PRELIMINARY_";
    case Channel::kReverse:
      return "REVERSE_";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

ListEntry ChannelEntry(Channel channel, const std::string& name, const std::string& type, uint32_t build,
                       int64_t base, const std::string& category, const std::string& platform) {
  return ModuleEntry(ChannelPrefix(channel) + name, type, build, -1, base, category, platform);
}

ListEntry ComponentEntry(const std::string& component, const std::string& part, const std::string& version,
                         const std::string& displayName, const std::string& platform) {
  ListEntry entry;
  entry.section = component + "_" + part;
  entry.keys = {{"category", "component"},
                {"platform", platform},
                {"version", version},
                {"display_name", PercentEncode(displayName)}};
  entry.payload = DefaultPayload(entry.section);
  return entry;
}

ListEntry PicoEntry(const std::string& section, const std::string& type, uint32_t id, uint32_t base,
                    uint32_t interval) {
  ListEntry entry;
  entry.section = section;
  // Pico entries carry no Kup and no payload; their file is "pico/" plus the id.
  entry.hasKup = false;
  entry.keys = {{"category", "pico"},
                {"type", type},
                {"id", std::to_string(id)},
                {"base", std::to_string(base)},
                {"interval", std::to_string(interval)},
                {"file", "pico/" + std::to_string(id)}};
  return entry;
}

std::string ServerListText(const std::vector<ServerRef>& servers) {
  std::string out;
  for (const ServerRef& server : servers) {
    if (!out.empty()) out += ", ";
    // Weight 1 is written as the bare URL. For example, weights 1 and 3 for "a" and "b" give "a,
    // 3@b".
    if (server.weight != 1) out += std::to_string(server.weight) + "@";
    out += server.url;
  }
  return out;
}

IniSection FullSection(const ListEntry& entry) {
  IniSection section{entry.section, entry.keys};
  // file and size replace a key of the same name from entry.keys, or are appended if absent. An
  // empty file or a size of -1 leaves that key out.
  if (!entry.file.empty()) SetKey(&section.keys, "file", entry.file);
  if (entry.size != -1) SetKey(&section.keys, "size", std::to_string(entry.size));
  return section;
}

IniSection ListSection(const ListEntry& entry) {
  // An entry with a fragment is listed here only as a section with ver set to the fragment name;
  // WriteFragments writes its full section.
  if (!entry.fragment.empty()) return IniSection{entry.section, {{"ver", entry.fragment}}};
  return FullSection(entry);
}

std::string WriteUpdateList(const UpdateList& list) {
  // Section order is setup, HOSTS, LINKS, SERVERS, VER, an empty LB, the entries, then UP_HASH
  // last.
  std::vector<IniSection> sections = list.setup;
  if (!list.hosts.empty()) sections.push_back({"HOSTS", list.hosts});
  if (!list.links.empty()) sections.push_back({"LINKS", list.links});
  if (!list.servers.empty()) sections.push_back({"SERVERS", {{"list", ServerListText(list.servers)}}});
  if (!list.ver.empty()) sections.push_back({"VER", {{"ver", list.ver}}});
  if (list.lb) sections.push_back({"LB", {}});
  for (const ListEntry& entry : list.entries) sections.push_back(ListSection(entry));
  if (!list.upHash.empty()) sections.push_back({"UP_HASH", {{"hash", list.upHash}}});
  return IniText(sections);
}

std::map<std::string, std::string> WriteFragments(const UpdateList& list) {
  std::map<std::string, std::vector<IniSection>> byName;
  for (const ListEntry& entry : list.entries) {
    // Fragments come out in name order from the map, and each holds its entries' full sections in
    // list order.
    if (!entry.fragment.empty()) byName[entry.fragment].push_back(FullSection(entry));
  }
  std::map<std::string, std::string> out;
  for (const auto& [name, sections] : byName) out[name] = IniText(sections);
  return out;
}

}  // namespace kit
