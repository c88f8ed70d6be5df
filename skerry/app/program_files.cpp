// The program's own file and its updater library, by /proc where it can be read, else by argv[0] and PATH.
#include "skerry/app/program_files.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace Skerry {

namespace {

namespace fs = std::filesystem;

// True for an executable regular file at `path`, links followed.
bool IsExecutableFile(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error || !fs::is_regular_file(status)) return false;
  constexpr fs::perms kExecute = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  return (status.permissions() & kExecute) != fs::perms::none;
}

// `path` made absolute from the current folder; empty where that cannot be done.
std::string Absolute(const fs::path& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  return error ? std::string() : absolute.lexically_normal().string();
}

}  // namespace

std::string ProgramFile(const std::string& programName) {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  // A program whose file was removed since it started reads as
  // "<path> (deleted)": that path names some other file now, or none.
  if (!error && exe.is_absolute() && IsExecutableFile(exe)) return exe.string();
  return ProgramFileNamed(programName);
}

std::string ProgramFileNamed(const std::string& programName) {
  if (programName.empty()) return std::string();
  if (programName.find('/') != std::string::npos)
    return IsExecutableFile(programName) ? Absolute(programName) : std::string();
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::string();
  std::string_view folders = path;
  for (;;) {
    const size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    const fs::path candidate = fs::path(folder.empty() ? std::string_view(".") : folder) / programName;
    if (IsExecutableFile(candidate)) return Absolute(candidate);
    if (colon == std::string_view::npos) return std::string();
    folders.remove_prefix(colon + 1);
  }
}

std::string UpdaterLibraryIn(const std::string& folder) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  return path + "updater.so";
}

}  // namespace Skerry
