// Root-prefix seam for the system files read by the machine probes.
#include "skerry/sysinfo/sysinfo_root.h"

#include <mutex>

namespace Skerry {
namespace {

// Built on first use, so callers running during static initialization still find a ready mutex and
// the default "/".
std::mutex& RootMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& RootText() {
  static std::string root = "/";
  return root;
}

}  // namespace

void SetSysInfoRoot(const char* root) {
  // Trailing slashes go but a lone "/" stays: "/tmp/fx//" becomes "/tmp/fx", and "///" becomes
  // "/".
  std::string text = root == nullptr ? std::string() : std::string(root);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text.empty()) text.push_back('/');
  std::lock_guard<std::mutex> lock(RootMutex());
  RootText() = text;
}

std::string SysInfoRoot() {
  std::lock_guard<std::mutex> lock(RootMutex());
  return RootText();
}

std::string SysInfoPath(const char* absolutePath) {
  std::string root = SysInfoRoot();
  // Under root "/tmp/fx", "/proc/meminfo" becomes "/tmp/fx/proc/meminfo".
  if (root == "/") return absolutePath;
  return root + absolutePath;
}

}  // namespace Skerry
