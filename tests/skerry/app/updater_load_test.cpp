// Loading updater.so from the program's own folder, for each arrangement of that folder.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <array>
#include <boost/filesystem.hpp>
#include <cstdio>
#include <string>

#include "skerry/app/updater_driver.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

namespace fs = boost::filesystem;

// Copies the probe program into `folder`, runs it there and returns its output:
// the outcome line, then what it logged.
std::string RunProbeIn(const std::string& folder) {
  const std::string probe = folder + "/probe";
  fs::copy_file(UPDATER_LOAD_PROBE_PATH, probe, fs::copy_options::overwrite_existing);
  std::string output;
  FILE* pipe = popen(("'" + probe + "' 2>&1").c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::array<char, 4096> chunk;
  size_t n;
  while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output.append(chunk.data(), n);
  pclose(pipe);
  return output;
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(UpdaterLoad, MissingLibraryNamesThePathItLookedFor) {
  test::TempDir dir;
  const std::string out = RunProbeIn(dir.path());
  EXPECT_EQ(FirstLine(out),
            "runtime_error|Updater.dll file is missing - path: " + dir.path() + "/updater.so");
  // One slash between the folder and the file name.
  EXPECT_NE(out.find("\nLoading updater from: " + dir.path() + "/updater.so\n"), std::string::npos)
      << out;
}

TEST(UpdaterLoad, FolderOfTheLibrarysNamePassesTheExistenceTestButDoesNotLoad) {
  test::TempDir dir;
  fs::create_directory(dir / "updater.so");
  const std::string line = FirstLine(RunProbeIn(dir.path()));
  // The path and the loader's own message, not only Poco's class text.
  const std::string path = dir.path() + "/updater.so";
  EXPECT_EQ(line, "LibraryLoadException|Cannot load library: the updater library '" + path +
                      "': " + path + ": cannot read file data: Is a directory");
}

TEST(UpdaterLoad, LibraryWithoutEveryExportIsRefused) {
  test::TempDir dir;
  fs::copy_file(FAKE_UPDATER_NO_SWITCH_PATH, dir / "updater.so");
  const std::string line = FirstLine(RunProbeIn(dir.path()));
  EXPECT_EQ(line, "NotFoundException|Not found: function 'UpdSwitchUpdateGroup' in the updater "
                  "library '" + dir.path() + "/updater.so'");
}

TEST(UpdaterLoad, CompleteLibraryLoads) {
  test::TempDir dir;
  fs::copy_file(FAKE_UPDATER_PATH, dir / "updater.so");
  EXPECT_EQ(FirstLine(RunProbeIn(dir.path())), "loaded");
}

TEST(UpdaterLoad, NoDefaultLoggerIsRefusedBeforeLoading) {
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(nullptr);
  Skerry::CUpdaterDriver driver("1.2.202.0");
  try {
    driver.Load();
    ADD_FAILURE() << "Load succeeded without a logger";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Default logger not found!");
  }
  spdlog::set_default_logger(previous);
}

}  // namespace
