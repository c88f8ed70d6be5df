// The program's own file and its updater library: by /proc where it can be read, else by argv[0] and PATH.
#include "skerry/app/program_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/fixtures/scoped_env.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

namespace fs = std::filesystem;

void WriteProgram(const std::string& path) {
  test::WriteFileMakingFolders(path, "#!/bin/sh\n");
  fs::permissions(path, fs::perms(0755));
}

TEST(ProgramFiles, TheProgramsOwnFileIsTheOneItRunsFrom) {
  const std::string running = fs::read_symlink("/proc/self/exe");
  // The name it was started by does not matter where the system tells it.
  EXPECT_EQ(Skerry::ProgramFile("skerry"), running);
  EXPECT_EQ(Skerry::ProgramFile(""), running);
}

// Where /proc cannot be read, the name the program was started by leads to
// its file as the shell found it: a path from the current folder, or a bare
// name through PATH, the first folder that holds an executable file of that
// name. Nothing found is no file, never a guess.
TEST(ProgramFiles, TheNameTheProgramWasStartedByLeadsToItsFile) {
  test::TempDir dir;
  const std::string program = dir / "bin/skerry";
  WriteProgram(program);
  test::WriteFileMakingFolders(dir / "plain/skerry", "not executable");
  WriteProgram(dir / "later/skerry");
  const test::ScopedEnv path("PATH", dir / "missing" + ":" + dir / "plain" + ":" + dir / "bin" + ":" + dir / "later");
  const std::string relative = fs::relative(program, fs::current_path());
  ASSERT_NE(relative.find('/'), std::string::npos);
  const struct {
    std::string name;
    std::string file;
  } cases[] = {
      {program, program},                    // a path as it is
      {dir / "bin/../bin/skerry", program},  // made plain
      {relative, program},                   // from the current folder
      {"skerry", program},                   // through PATH: not the file that is no program, nor the later one
      {"other", ""},                         // in no folder of PATH
      {dir / "plain/skerry", ""},            // no program
      {dir / "bin", ""},                     // a folder
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Skerry::ProgramFileNamed(c.name), c.file);
  }
  const test::ScopedEnv none("PATH", nullptr);
  EXPECT_EQ(Skerry::ProgramFileNamed("skerry"), "");
}

TEST(ProgramFiles, TheUpdaterLibraryIsInTheProgramsFolder) {
  EXPECT_EQ(Skerry::UpdaterLibraryIn("/opt/skerry"), "/opt/skerry/updater.so");
  EXPECT_EQ(Skerry::UpdaterLibraryIn("/opt/skerry/"), "/opt/skerry/updater.so");
  EXPECT_EQ(Skerry::UpdaterLibraryIn("/"), "/updater.so");
}

}  // namespace
