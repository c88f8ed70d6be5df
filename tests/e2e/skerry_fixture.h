// Runs the installed skerry (with the fake updater beside it) in a test's own folder and reads what the fake recorded.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fixtures/run_program.h"
#include "tests/support/fixtures/temp_dir.h"

namespace e2e {

// The link that the module-mirror command lines of the tests mirror from.
inline const std::string kUrl = "http://127.0.0.1:9/vorn_upd/rk6/";

class SkerryFixture : public ::testing::Test {
 protected:
  // Runs the installed program in the test's folder, with the fake's record
  // there. Variables that steer the program or the fake are removed unless
  // `env` sets them.
  test::ProgramResult Run(const std::vector<std::string>& args,
                          std::map<std::string, std::optional<std::string>> env = {}) {
    return RunUnder({}, args, std::move(env));
  }
  // The same, started by the command line `wrapper` (such as unshare(1)),
  // the program's path and `args` after it.
  test::ProgramResult RunUnder(const std::vector<std::string>& wrapper, const std::vector<std::string>& args,
                               std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("FAKE_UPDATER_RECORD", record_);
    for (const char* name : {"FAKE_UPDATER_RESULT", "FAKE_UPDATER_EVENTS", "FAKE_UPDATER_INIT_NULL",
                             "FAKE_UPDATER_SETTINGS", "FAKE_UPDATER_RESULT_FOR", "ORM_DISABLE_CRASHDUMP",
                             "SKERRY_UPDATE_HOST", "SKERRY_PGP_CERTIFIER_KEY"})
      env.emplace(name, std::nullopt);
    if (wrapper.empty()) return test::RunProgram(SKERRY_INSTALLED, args, env, dir_.path());
    std::vector<std::string> line(wrapper.begin() + 1, wrapper.end());
    line.push_back(SKERRY_INSTALLED);
    line.insert(line.end(), args.begin(), args.end());
    return test::RunProgram(wrapper.front(), line, env, dir_.path());
  }

  // A complete module-mirror command line from a link, plus `extra`.
  std::vector<std::string> MirrorArgs(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--mirrorType", "regular", "--intermediateUpdateDirectory",
                                     dir_ / "work", "--outputDirectory", dir_ / "mirror",
                                     "--updateServer", kUrl};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // The first value the fake recorded for key, or "<missing>".
  std::string Recorded(const std::string& key) const {
    const std::vector<std::string> all = RecordedAll(key);
    return all.empty() ? "<missing>" : all.front();
  }

  // Every value the fake recorded for key, in order (one per call).
  std::vector<std::string> RecordedAll(const std::string& key) const {
    std::vector<std::string> values;
    std::ifstream in(record_);
    for (std::string l; std::getline(in, l);)
      if (l.rfind(key + "=", 0) == 0) values.push_back(l.substr(key.size() + 1));
    return values;
  }

  // Runs `args`, a command line the program refuses: exit 1 and, where
  // `err` is given, exactly that on standard error and nothing on standard
  // output, else nothing on standard error and exactly the error lines
  // `said` on standard output.
  test::ProgramResult RunRefused(const std::vector<std::string>& args, const std::string& err,
                                 const std::vector<std::string>& said) {
    std::string line;
    for (const std::string& arg : args) line += arg + " ";
    SCOPED_TRACE(line);
    const test::ProgramResult r = Run(args);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    if (!err.empty()) {
      EXPECT_EQ(r.err, err);
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(LinesStarting(r.out, "[error]"), said) << r.out;
      EXPECT_EQ(r.err, "");
    }
    return r;
  }

  static bool HasLine(const std::string& text, const std::string& line) {
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
      if (l == line) return true;
    return false;
  }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // The lines of text that start with `start`.
  static std::vector<std::string> LinesStarting(const std::string& text, const std::string& start) {
    std::vector<std::string> found;
    for (const std::string& l : Lines(text))
      if (l.rfind(start, 0) == 0) found.push_back(l);
    return found;
  }

  static std::string LastLine(const std::string& text) {
    const std::vector<std::string> lines = Lines(text);
    return lines.empty() ? std::string() : lines.back();
  }

  // The lines of text without those equal to `line`.
  static std::vector<std::string> LinesWithout(const std::string& text, const std::string& line) {
    std::vector<std::string> kept;
    for (const std::string& l : Lines(text))
      if (l != line) kept.push_back(l);
    return kept;
  }

  test::TempDir dir_;
  std::string record_ = dir_ / "record.txt";
};

}  // namespace e2e
