// A fixture tree that stands for "/" while a test runs the machine probes.
#include "tests/skerry/sysinfo/fixture_root.h"

#include <filesystem>

#include "skerry/sysinfo/sysinfo_root.h"

namespace sysinfo_test {

FixtureRoot::FixtureRoot() { Skerry::SetSysInfoRoot(dir_.path().c_str()); }

FixtureRoot::~FixtureRoot() { Skerry::SetSysInfoRoot(nullptr); }

void FixtureRoot::Write(const std::string& absolutePath, const std::string& bytes) const {
  std::filesystem::path target(Path(absolutePath));
  std::filesystem::create_directories(target.parent_path());
  test::WriteFile(target.string(), bytes);
}

void FixtureRoot::MakeFolder(const std::string& absolutePath) const {
  std::filesystem::create_directories(Path(absolutePath));
}

}  // namespace sysinfo_test
