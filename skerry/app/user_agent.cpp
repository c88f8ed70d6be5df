// User-Agent formatting and the executable's folder.
#include "skerry/app/user_agent.h"

#include <sys/utsname.h>

#include <boost/filesystem.hpp>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

// Lets every null argument stand in as empty text, both in the format and in the checks.
const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

std::string Pair(const char* label, const char* first, const char* second) {
  // Both halves must be non-empty. For example, Pair("; CDI ", "4", "7") gives "; CDI 4.7", while
  // Pair("; CDI ", "4", nullptr) gives nothing.
  if (*OrEmpty(first) == 0 || *OrEmpty(second) == 0) return {};
  return std::string(label) + first + "." + second;
}

}  // namespace

void BuildUserAgent(char* buffer, size_t capacity, const char* productName, const char* version,
                    const char* appToken, int mirrorFlag, const char* productLineId,
                    const char* cdiFirst, const char* cdiSecond, const char* cudFirst,
                    const char* cudSecond, const char* location, int proxyFlag) {
  if (buffer == nullptr || capacity == 0) return;
  struct utsname kernel {};
  // On failure the name and release are blanked, so the text shows them empty.
  if (uname(&kernel) != 0) {
    kernel.sysname[0] = 0;
    kernel.release[0] = 0;
  }
  // Only the low byte of each flag counts, so 0x100 reads as not set.
  const bool mirror = (mirrorFlag & 0xFF) != 0;
  const char* va = "";
  // Only whether the variable exists matters, not its value. A mirror request carries no VA part
  // at all.
  if (!mirror) va = std::getenv("BRYG_VA_ENVIRONMENT") != nullptr ? "VA 1; " : "VA 0; ";
  const std::string plid =
      *OrEmpty(productLineId) != 0 ? std::string("; PLID ") + productLineId : std::string();
  const std::string cdi = Pair("; CDI ", cdiFirst, cdiSecond);
  const std::string cud = Pair("; CUD ", cudFirst, cudSecond);
  // snprintf cuts the text at capacity and still terminates it.
  std::snprintf(buffer, capacity,
                "%s (%s; %c; %dbit; BPC %s; OSR %s; UD %s; %s%sAPP %s; %sPLOC %s; PCODE 901.0.0%s; "
                "PX %s%s%s)",
                OrEmpty(productName), kernel.sysname, 'A', 64, OrEmpty(version), kernel.release,
                "unknown", va, mirror ? "Mirror; " : "", OrEmpty(appToken), "", OrEmpty(location),
                plid.c_str(), (proxyFlag & 0xFF) != 0 ? "1" : "0", cdi.c_str(), cud.c_str());
}

std::string GetExecutableDirectory() {
  boost::system::error_code ec;
  // Reads the Linux link to the running binary. An unreadable link or an empty target both end in
  // the same error.
  const boost::filesystem::path exe = boost::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty())
    throw std::runtime_error("Error getting name of path for current executable");
  return exe.parent_path().string();
}
