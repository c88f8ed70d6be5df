// Write failures of a repository run that keep their cause, and the words that say a run's disk is full.
#include "skerry/repository/publish/disk_full.h"

#include <cerrno>
#include <cstring>

#include "skerry/net/shown_url.h"

namespace Skerry {

std::string ErrnoText(int code) { return std::strerror(code); }

bool IsDiskFullCode(int code) { return code == ENOSPC || code == EDQUOT; }

std::string DiskFullText(const std::string& what, const std::string& folder, const std::string& detail) {
  return "The disk holding the " + what + " '" + Orm::Common::Library::GetFile::ShownText(folder) + "' is full (" +
         ErrnoText(ENOSPC) + "): " + detail;
}

void ThrowWriteFailure(const std::string& text, int code, const std::string& what, const std::string& folder) {
  if (IsDiskFullCode(code)) throw DiskFullError(DiskFullText(what, folder, text));
  throw FileWriteError(text, code);
}

void ThrowUnableTo(const std::string& operation, const std::string& path, int code, const std::string& what,
                   const std::string& folder) {
  ThrowWriteFailure(
      "Unable to " + operation + " '" + Orm::Common::Library::GetFile::ShownText(path) + "' Error:" + ErrnoText(code),
      code, what, folder);
}

}  // namespace Skerry
