// A private temporary folder for one test, removed with everything in it at the end.
#include "tests/support/temp_dir.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace test {

TempDir::TempDir() {
  // An empty TMPDIR counts as unset: TMPDIR="" gives the pattern "/tmp/skerry-test.XXXXXX".
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/skerry-test.XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  // The error_code overload keeps a clean-up failure from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the check flushes the buffer, so a late write failure shows in the stream
  // state.
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

void WriteFileMakingFolders(const std::string& path, const std::string& bytes) {
  const size_t slash = path.rfind('/');
  // A slash at index 0 means the parent is "/", and no slash means the current folder; neither
  // needs creating. Errors are ignored here because WriteFile aborts if the folder is still
  // missing.
  if (slash != std::string::npos && slash != 0) {
    std::error_code error;
    std::filesystem::create_directories(path.substr(0, slash), error);
  }
  WriteFile(path, bytes);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
  struct stat st{};
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

FileTree TreeOf(const std::string& folder) {
  namespace fs = std::filesystem;
  FileTree tree;
  // The directory iterator throws for a missing folder, hence the early empty return.
  if (!fs::exists(folder)) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) tree[fs::relative(entry.path(), folder).string()] = ReadFile(entry.path());
  return tree;
}

}  // namespace test
