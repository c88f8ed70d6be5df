// A private temporary folder for one test, removed with everything in it at the end.
#pragma once

#include <map>
#include <string>

namespace test {

class TempDir {
 public:
  // Makes a new folder under TMPDIR (or /tmp); aborts the test program when it cannot.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder, without a trailing "/".
  const std::string& path() const { return path_; }
  // `name` joined to the folder with "/".
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `bytes` to `path`, replacing it; aborts on failure.
void WriteFile(const std::string& path, const std::string& bytes);

// The same, creating the missing folders of `path` first.
void WriteFileMakingFolders(const std::string& path, const std::string& bytes);

// The whole content of `path`; an empty text when it cannot be read.
std::string ReadFile(const std::string& path);

// True when `path` names an existing entry (links not followed).
bool Exists(const std::string& path);

// Every regular file below `folder` with its bytes, by path relative to it;
// empty when the folder does not exist.
using FileTree = std::map<std::string, std::string>;
FileTree TreeOf(const std::string& folder);

}  // namespace test
