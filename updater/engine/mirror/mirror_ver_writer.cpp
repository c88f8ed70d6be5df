// The writer of a mirror's update lists.
#include "updater/engine/mirror/mirror_ver_writer.h"

#include <cstdio>
#include <cstring>

#include "common/platform/os/os_file.h"
#include "updater/engine/lists/component_info.h"
#include "updater/engine/lists/module_lists.h"
#include "updater/engine/mirror/upstream_hash.h"
#include "updater/engine/support/updater_context.h"
#include "updater/net/transport/http/file_helpers.h"

namespace {

constexpr char kHashSection[] = "UP_HASH";

// The file name part of a path (after the last '/' or '\'); unlike FileNameOf
// it also splits at '\', since a list entry's file may use either separator.
const char* FileNamePart(const char* path) {
  // Starting at the whole path makes a path with no separator come back unchanged, and "a/b\c.kup"
  // gives "c.kup"; a path ending in a separator gives an empty name.
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name;
}

bool SetText(CIniSection* section, const char* key, const char* value) {
  return section->SetValue(key, value);
}

bool SetSigned(CIniSection* section, const char* key, int64_t value) {
  // 24 bytes hold any 64-bit value in decimal: the longest, the most negative, takes 20 characters
  // plus the terminator.
  char text[24];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  return section->SetValue(key, text);
}

bool SetUnsigned(CIniSection* section, const char* key, uint32_t value) {
  return section->SetUInt(key, value);
}

}  // namespace

std::string EncodeDisplayName(const char* name) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const char* p = name; *p != '\0'; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    // '%' has to be encoded too, or a reader's decoding would misread a literal percent: "50%"
    // becomes "50%25", and the UTF-8 bytes C3 A9 become "%C3%A9".
    if (byte == '%' || byte < 0x20 || byte == 0x7F || byte >= 0x80) {
      text += '%';
      text += kDigits[byte >> 4];
      text += kDigits[byte & 0xF];
    } else {
      text += static_cast<char>(byte);
    }
  }
  return text;
}

void MirrorVerWriter::Open(const char* target) {
  target_ = target;
  newPath_ = target_ + ".new";
  (void)DeleteFileChecked(newPath_.c_str(), 0);
  file_.Clear();
  (void)file_.Load(newPath_.c_str());
}

int32_t MirrorVerWriter::WriteCategory(CMirrorList& list, uint32_t category) {
  for (int64_t i = 0; i < list.GetCount(); ++i) {
    // Marking the whole category first lets the loop below pick records with FindFirstPending;
    // each pass clears the pending bit of the record it picked, so the loop ends.
    if (list[i].category == category) list[i].flags |= kInfoPendingWrite;
  }
  for (int64_t index = list.FindFirstPending(); index >= 0; index = list.FindFirstPending()) {
    _COMPONENT_INFO& entry = list[index];
    if (entry.level == -1) {
      entry.flags &= ~kInfoPendingWrite;
      if (const int32_t result = WriteEntry(entry); result != UPD_OK) return result;
      continue;
    }
    int64_t previousBuild = 0;
    // The chain is searched by category, type and platform from level 0 and stops at the first
    // missing level. A record above such a gap later becomes the picked record itself; its walk
    // writes the chain below again, stops at the same gap and only clears its bit.
    for (int32_t level = 0; level <= kHighestLevel; ++level) {
      const int64_t found = list.FindByLevel(level, entry.category, entry.type, entry.platform, false);
      if (found < 0) break;
      // Clients apply each level on top of the one below: a level whose base
      // is not the build below it would break every client that takes it.
      if (level > 0 && static_cast<uint32_t>(list[found].base) != static_cast<uint32_t>(previousBuild)) {
        return UPD_ERR_MIRROR_COPY;
      }
      previousBuild = list[found].build;
      list[found].flags &= ~kInfoPendingWrite;
      if (const int32_t result = WriteEntry(list[found]); result != UPD_OK) return result;
    }
    entry.flags &= ~kInfoPendingWrite;
  }
  return UPD_OK;
}

int32_t MirrorVerWriter::WriteEntry(const _COMPONENT_INFO& entry) {
  const bool module = IsModuleCategory(entry.category);
  const bool component = IsComponentCategory(entry.category);
  if (!module && !component) return UPD_ERR_MIRROR_COPY;
  CIniSection* section = file_.GetOrAddSection(entry.name);
  if (section == nullptr) return UPD_ERR_NO_MEMORY;

  // Each Set call short-circuits on ok, so after the first key that cannot be stored no further
  // key is written and the result is 0x3101.
  bool ok = true;
  const std::optional<const char*> platform =
      module ? GetEnginePlatformName(entry.platform) : GetComponentPlatformName(entry.platform);
  // The platform key is written only when the name table for the record's kind has a name for its
  // platform.
  if (platform) ok = ok && SetText(section, "platform", *platform);
  if (module) {
    if (entry.build != 0) ok = ok && SetSigned(section, "build", entry.build);
    ok = ok && SetUnsigned(section, "versionid", entry.versionId);
  } else {
    if (entry.build != 0) {
      // Example: build 0x0001000200030004 gives buildMS 65538 and buildLS 196612; a half with its
      // top bit set is written as a negative number.
      const uint64_t build = static_cast<uint64_t>(entry.build);
      ok = ok && SetSigned(section, "buildMS", static_cast<int32_t>(static_cast<uint32_t>(build >> 32)));
      ok = ok && SetSigned(section, "buildLS", static_cast<int32_t>(static_cast<uint32_t>(build)));
    }
    ok = ok && SetText(section, "agreed", "1");
  }
  if (const std::optional<const char*> name = GetCategoryName(entry.category)) {
    ok = ok && SetText(section, "category", *name);
  }
  if (entry.language != 0) ok = ok && SetUnsigned(section, "language", entry.language);
  if (entry.type[0] != '\0') ok = ok && SetText(section, "type", entry.type);
  if (entry.version[0] != '\0') ok = ok && SetText(section, "version", entry.version);
  if (entry.group[0] != '\0') ok = ok && SetText(section, "group", entry.group);
  if (entry.displayName[0] != '\0') {
    ok = ok && SetText(section, "display_name", EncodeDisplayName(entry.displayName).c_str());
  }
  if (entry.setup[0] != '\0') ok = ok && SetText(section, "setup", entry.setup);
  // A value of -1 means the field is absent, so its key is left out.
  if (entry.level != -1) ok = ok && SetUnsigned(section, "level", static_cast<uint32_t>(entry.level));
  if (entry.base != -1) ok = ok && SetUnsigned(section, "base", static_cast<uint32_t>(entry.base));
  if (entry.size != -1) ok = ok && SetUnsigned(section, "size", static_cast<uint32_t>(entry.size));
  const char* fileName = FileNamePart(entry.file);
  // Only the name part of the entry's file is stored, and an empty name part gets no "file" key at
  // all.
  if (fileName[0] != '\0') ok = ok && SetText(section, "file", fileName);
  return ok ? UPD_OK : UPD_ERR_NO_MEMORY;
}

int32_t MirrorVerWriter::WriteUpHash(CUpdaterContext* handle, const UPDATER_PARAMS* params,
                                     const UPDATER_MIRROR_PARAMS* mirror) {
  // 41 bytes: 40 hexadecimal digits plus the terminator.
  char text[41] = {};
  if (IsMirrorUpdateUrl(params)) {
    uint64_t length = sizeof text;
    if (RetrieveUpdateHash(handle, text, &length) != UPD_OK) return UPD_ERR_NO_UPDATE_HASH;
  } else {
    if (mirror == nullptr || mirror->callback == nullptr) return UPD_ERR_NO_UPDATE_HASH;
    unsigned char digest[UPD_UPDATE_HASH_SIZE] = {};
    // Any nonzero answer from the callback counts as there being no digest.
    if (mirror->callback(UPD_MIRROR_EVENT_UPDATE_HASH, digest, mirror->userData) != 0) {
      return UPD_ERR_NO_UPDATE_HASH;
    }
    for (size_t i = 0; i < sizeof digest; ++i) {
      // Each call writes two digits and a terminator; the next call overwrites that terminator,
      // and the last one ends up at text[40].
      std::snprintf(text + 2 * i, 3, "%02X", digest[i]);
    }
  }
  CIniSection* section = file_.GetOrAddSection(kHashSection);
  if (section == nullptr || !section->SetValue("hash", text)) return UPD_ERR_NO_MEMORY;
  return UPD_OK;
}

int32_t MirrorVerWriter::Commit() {
  int32_t result = UPD_OK;
  // When the save fails the move is skipped, so the target keeps its previous list.
  if (!file_.Save(nullptr)) {
    result = AdjustFileError(UPD_ERR_FILE_WRITE);
  } else {
    result = MoveFileWithOptions(newPath_.c_str(), target_.c_str(),
                                 kMoveReplace | kMoveCopyFallback | kMoveFlush);
    if (result == UPD_OK) (void)OsSetFileMode(target_.c_str(), kPublishedFileMode);
  }
  // On failure the ".new" file is removed, and the target is never partly replaced.
  if (result != UPD_OK) (void)DeleteFileChecked(newPath_.c_str(), 0);
  // The in-memory list is emptied whatever the result, so the writer has to be opened again before
  // it can write more.
  file_.Clear();
  // Readers of the list in this process must see the new file.
  IniCacheDrop(target_.c_str());
  return result;
}
