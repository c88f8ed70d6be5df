// Update lists for tests: entry records shared with the Kup builder, the sections around them, and the CR LF writer.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/update_kit/kit_options.h"

namespace kit {

// One section of an INI text: its name and its "key=value" lines, in order.
struct IniSection {
  std::string name;
  KeyValues keys;
};

// "[name]\r\n" and "key=value\r\n" lines of every section, in order.
std::string IniText(const std::vector<IniSection>& sections);

// The value of the first key spelled exactly `key`, or null.
const std::string* FindKey(const KeyValues& keys, const std::string& key);
// Sets `key` (replacing the first one spelled so, else appending).
void SetKey(KeyValues* keys, const std::string& key, const std::string& value);

// One component of an update list. The same record writes its list section
// and its Kup, so the two cannot disagree: the Kup's "[update_info]" holds
// "name" (= section), every key of `keys`, "filesize" and "crc"; the list
// section holds `keys`, then "file" and "size" (where the Kup lies and how
// long it is, which only the list can say).
struct ListEntry {
  std::string section;
  KeyValues keys;         // component keys: "category", "platform", "type", "build", ...
  std::string payload;    // the Kup's data
  bool hasKup = true;     // false for sections without a package (pico)
  std::string file;       // list key "file": the Kup's path relative to the list's folder
  int64_t size = -1;      // list key "size" when not -1 (the tree writer sets the Kup's length)
  std::string fragment;   // not empty: the list holds only "ver=<fragment>" for this
                          // section, and the section itself goes to that fragment file
  KupOptions kup;         // how its Kup is damaged, if at all
  SignOptions signing;    // how its Kup is signed
};

// Deterministic payload bytes for a section (binary, includes NUL and 0x1A).
std::string DefaultPayload(const std::string& section, size_t length = 300);

// A module of category "engine", "dll" or "dylib". Level -1 and base -1 are
// not written (they are the readers' defaults).
ListEntry ModuleEntry(const std::string& section, const std::string& type, uint32_t build, int level,
                      int64_t base, const std::string& category = "engine",
                      const std::string& platform = "x64");

// Levels 0..levels-1 of one module type: level 0 is the base package of
// firstBuild; level i (section namePrefix + i) has build firstBuild + i and is
// based on the build of level i - 1.
std::vector<ListEntry> EngineChain(const std::string& namePrefix, const std::string& type,
                                   uint32_t firstBuild, int levels, const std::string& category = "engine",
                                   const std::string& platform = "x64");

// Channel sections: "CONTINUOUS_", "PRELIMINARY_" and "REVERSE_" + name.
enum class Channel { kContinuous, kPreliminary, kReverse };
std::string ChannelPrefix(Channel channel);
// A level -1 module of the channel, built on `base` ("base" key) with `build`.
ListEntry ChannelEntry(Channel channel, const std::string& name, const std::string& type, uint32_t build,
                       int64_t base, const std::string& category = "engine",
                       const std::string& platform = "x64");

// A program component: section component + "_" + part, category
// "component", its "version" (a.b.c.d) and percent-encoded "display_name".
ListEntry ComponentEntry(const std::string& component, const std::string& part, const std::string& version,
                         const std::string& displayName, const std::string& platform = "winnt64");

// A pico section (category "pico"; no Kup): "type", "id", "base", "interval"
// and "file" = "pico/<id>".
ListEntry PicoEntry(const std::string& section, const std::string& type, uint32_t id, uint32_t base,
                    uint32_t interval);

// A server for "HOSTS" or "SERVERS": weight 1 is written without "@".
struct ServerRef {
  std::string url;
  int weight = 1;
};
// "3@http://a/, http://b/": entries joined by ", ".
std::string ServerListText(const std::vector<ServerRef>& servers);

// A whole update list.
struct UpdateList {
  std::vector<IniSection> setup;   // written first ("SETUP", "PRELIMINARY" throttles, ...)
  KeyValues hosts;                 // "HOSTS": server key -> ServerListText
  KeyValues links;                 // "LINKS": server key -> path appended to every server
  std::vector<ServerRef> servers;  // "SERVERS" "list" (written when not empty)
  std::string ver;                 // "VER" "ver" (redirect or "auto") when not empty
  bool lb = false;                 // an (empty) "LB" section
  std::vector<ListEntry> entries;  // component sections, in order
  std::string upHash;              // "UP_HASH" "hash" when not empty (written last)
};

// The list section of one entry ("ver=" only for a fragment entry).
IniSection ListSection(const ListEntry& entry);
// The full section of an entry, whatever its fragment says.
IniSection FullSection(const ListEntry& entry);

// The list's text with CR LF line ends, sections in the order above.
std::string WriteUpdateList(const UpdateList& list);
// The fragment files the list refers to: fragment name -> text holding the
// full sections of its entries, in list order.
std::map<std::string, std::string> WriteFragments(const UpdateList& list);

}  // namespace kit
