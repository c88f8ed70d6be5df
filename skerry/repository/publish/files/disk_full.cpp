// Write failures of a repository run that keep their cause, and the words that say a run's disk is full.
#include "skerry/repository/publish/files/disk_full.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "skerry/net/shown_url.h"

namespace Skerry {

std::string ErrnoText(int code) {
  std::string text = std::strerror(code);
  // Said where the run stops on it, so that the administrator knows what to
  // raise: a publish goes on with the fewest folders open that it can.
  struct rlimit limit {};
  if (code == EMFILE && ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    text += ": the limit on open files (ulimit -n) is " + std::to_string(limit.rlim_cur) + "; raise it";
  return text;
}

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
