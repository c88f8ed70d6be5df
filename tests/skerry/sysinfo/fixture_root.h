// A fixture tree that stands for "/" while a test runs the machine probes.
#pragma once

#include <string>

#include "tests/support/fixtures/temp_dir.h"

namespace sysinfo_test {

// Points the probes' root-prefix seam at a fresh folder; restores "/" at the end.
class FixtureRoot {
 public:
  FixtureRoot();
  ~FixtureRoot();
  FixtureRoot(const FixtureRoot&) = delete;
  FixtureRoot& operator=(const FixtureRoot&) = delete;

  // Writes `bytes` to `absolutePath` ("/etc/os-release"...) inside the tree,
  // making its folders.
  void Write(const std::string& absolutePath, const std::string& bytes) const;
  // Makes the folder `absolutePath` inside the tree.
  void MakeFolder(const std::string& absolutePath) const;
  // The real path of `absolutePath` inside the tree.
  std::string Path(const std::string& absolutePath) const { return dir_.path() + absolutePath; }

 private:
  test::TempDir dir_;
};

}  // namespace sysinfo_test
