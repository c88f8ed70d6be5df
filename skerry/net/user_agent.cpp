// User-Agent text from the caller's values, the kernel, the system description and the machine identifier.
#include "skerry/net/user_agent.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "common/net/tls/allocator_string.h"
#include "skerry/sysinfo/machine_uuid.h"
#include "skerry/sysinfo/system_info.h"

namespace {

// Lets a null text be tested and printed as an empty one, so callers can pass null for any
// optional part.
const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

std::string Pair(const char* label, const char* first, const char* second) {
  // The whole part is dropped when either half is null or empty: ("; CDI ", "3", "7") gives "; CDI
  // 3.7", but ("; CDI ", "3", "") gives nothing.
  if (*OrEmpty(first) == 0 || *OrEmpty(second) == 0) return {};
  return std::string(label) + first + "." + second;
}

// A non-zero result from the collector gives "unknown" without parsing anything.
std::string Distribution() {
  AllocatorString document;
  if (Skerry::CollectSystemInfo(&document) != 0) return "unknown";
  return UserAgentDistribution(std::string(document.Data(), document.size));
}

}  // namespace

std::string UserAgentDistribution(const std::string& document) {
  try {
    // The flags allow exceptions and refuse comments, so malformed text throws a json parse error,
    // caught below together with the errors of at() and get().
    const nlohmann::json parsed = nlohmann::json::parse(document, nullptr, true, false);
    const nlohmann::json& os = parsed.at("Parsed").at("Os");
    const std::string name = os.at("Name").get<std::string>();
    // A version that is not an array of integers throws a json type error and so gives "unknown".
    const std::vector<int64_t> numbers = os.at("Version").get<std::vector<int64_t>>();
    if (name.empty() || numbers.empty()) return "unknown";
    std::string text = name + " ";
    // Numbers are printed without padding: name "x" with version [22, 4] gives "x 22.4".
    for (size_t i = 0; i < numbers.size(); ++i) {
      if (i != 0) text += '.';
      text += std::to_string(numbers[i]);
    }
    return text;
  } catch (const nlohmann::json::exception&) {
    return "unknown";
  }
}

void BuildUserAgent(char* buffer, size_t capacity, const char* productName, const char* version,
                    const char* appToken, int mirrorFlag, const char* productLineId,
                    const char* cdiFirst, const char* cdiSecond, const char* cudFirst,
                    const char* cudSecond, const char* location, int proxyFlag) {
  // Zero-initialised. On failure the two fields used are reset, so the text carries an empty
  // kernel name and release instead of stopping.
  struct utsname kernel {};
  if (uname(&kernel) != 0) {
    kernel.sysname[0] = 0;
    kernel.release[0] = 0;
  }
  const std::string distribution = Distribution();
  const bool mirror = (mirrorFlag & 0xFF) != 0;
  const char* va = "";
  // The VA part is only worked out without the mirror flag. With it, this slot stays empty and
  // "Mirror; " fills the next one.
  if (!mirror) va = std::getenv("BRYG_VA_ENVIRONMENT") != nullptr ? "VA 1; " : "VA 0; ";

  // One byte more than the 128 passed, so the identifier stays terminated even when all 128 are
  // filled.
  char machine[129] = {};
  OsGetMachineUuid(machine, 128, 0, nullptr, nullptr);
  const std::string hwf = std::string("HWF: ") + machine + "; ";

  const std::string plid =
      *OrEmpty(productLineId) != 0 ? std::string("; PLID ") + productLineId : std::string();
  const std::string cdi = Pair("; CDI ", cdiFirst, cdiSecond);
  const std::string cud = Pair("; CUD ", cudFirst, cudSecond);
  // Checked only after the collecting, so a null buffer still runs the system description and
  // identifier routines, with their exceptions.
  if (buffer == nullptr || capacity == 0) return;
  std::snprintf(buffer, capacity,
                "%s (%s; %c; %dbit; BPC %s; OSR %s; UD %s; %s%sAPP %s; %sPLOC %s; PCODE 901.0.0%s; "
                "PX %s%s%s)",
                OrEmpty(productName), kernel.sysname, 'A', 64, OrEmpty(version), kernel.release,
                distribution.c_str(), va, mirror ? "Mirror; " : "", OrEmpty(appToken), hwf.c_str(),
                OrEmpty(location), plid.c_str(), (proxyFlag & 0xFF) != 0 ? "1" : "0", cdi.c_str(),
                cud.c_str());
}

std::string GetExecutableDirectory() {
  // readlink does not terminate its result. Reading at most 4096 bytes into this zeroed 4097-byte
  // array leaves a terminator.
  char target[4096 + 1] = {};
  if (readlink("/proc/self/exe", target, 4096) == -1)
    throw std::runtime_error("Error getting name of path for current executable");
  // "/opt/app/bin/tool" gives "/opt/app/bin".
  return boost::filesystem::path(target).parent_path().string();
}
