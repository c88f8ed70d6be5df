// In-place replacement of installed files by an application update: component files, and EULA documents committed together with ".old" copies and a roll-back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "updater/interface/updater_api.h"

struct ApplicationInfo;
class CRepositoryClient;

// One EULA document to replace. Destroying the record deletes the file at
// `temporaryPath` when the name is still set.
struct FileReplacement {
  // Bits of `flags`.
  static constexpr uint32_t kBackedUp = 1;  // the old document was moved to backupPath
  static constexpr uint32_t kReplaced = 2;  // the new document was moved to targetPath

  FileReplacement(std::string backup, std::string target, const char* temporary);
  ~FileReplacement();
  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&&) = delete;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  uint32_t flags = 0;
  std::string backupPath;     // targetPath + ".old"
  std::string targetPath;
  char temporaryPath[4096];   // empty once the file is consumed or gone
};

// Downloads the newer package of every listed component (`componentUpdates`,
// matched to `components`, the host's list of APP_COMPONENT, by exact "id")
// into an "IUC" temporary file in its installed file's folder and checks its
// digest; only when every package is good does it move each one over its
// installed file, which keeps its permission bits. Returns 0 (also when
// nothing matched), 0x1301 when a matched component's path has no folder
// (before any download), the first download or digest failure (no installed
// file touched, no temporary file left), or the failing move's code (files
// moved before it stay replaced, the others untouched).
[[nodiscard]] int32_t UpdateComponentFiles(CRepositoryClient& client, const ApiVector& components,
                                           const std::vector<ApplicationInfo>& componentUpdates);

// Replaces every installed EULA document of `eulaTargets` (the host's list of
// APP_EULA_TARGET) that is not current for `agreedEula` with its document of
// the target's format, downloaded into an "EUL" temporary file next to it,
// and commits them together (CommitFileReplacements). A replaced document
// keeps the old one's permission bits; a new one gets 0644. Returns 0, 0x500C
// when no document needed replacing, 0x1301 when a target that needs
// replacing has no folder (before any download), the first download failure
// (nothing replaced), or the commit's failure (the old documents back in
// place). No temporary file is left.
[[nodiscard]] int32_t UpdateEulaDocuments(CRepositoryClient& client, const ApiVector& eulaTargets,
                                          const ApplicationInfo& agreedEula);

// Moves every record's new document into place, the old one aside to its
// ".old" name first. When all succeed, the ".old" copies are deleted and the
// temporary names cleared: 0. On the first failing move, every record is put
// back (the new document to its temporary file, the old one to its target)
// and that move's code is returned; an old document that cannot be moved
// back stays at its ".old" name. 0x500C for an empty list.
[[nodiscard]] int32_t CommitFileReplacements(std::vector<FileReplacement>& replacements);
