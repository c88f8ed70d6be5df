// libFuzzer target: metadata3 text through the package selector, queried with a fixed condition.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "common/metadata/application_text.h"
#include "common/metadata/package_condition.h"
#include "common/metadata/package_selector.h"

namespace {

// Formats every message, as a real logger would, so that each argument is read.
class FormattingLogger : public Repository::ILoggable {
 public:
  void Log(int /*level*/, const char* format, va_list arguments) override {
    char text[256];
    std::vsnprintf(text, sizeof text, format, arguments);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  FormattingLogger logger;
  Repository::PackageSelector selector(text, &logger);

  // Strings, numbers, null and a missing variable: every kind of element.
  PackageCondition condition(&logger);
  condition.SetOsType("Linux");
  condition.SetLanguage("en-US");
  condition.SetPlatform(nullptr);
  condition.SetBase(5);
  condition.AddKey("os.bits", "[64, 32.5, true, \"64\", null]");
  condition.AddKey("deal_id", "[1");

  std::vector<ApplicationInfo> records = selector.GetResources(condition);
  // The caller's condition never changes.
  if (condition.HasKey("app.code") != false) __builtin_trap();
  for (const ApplicationInfo& info : records) {
    std::ostringstream out;
    PrintApplicationInfo(out, info);
    ApplicationInfo copy = info;
    if (!(copy == info)) __builtin_trap();
  }
  return 0;
}
