// Logging set-up from the options.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <fstream>

#include "skerry/app/logging_setup.h"
#include "skerry/app/program_arguments.h"
#include "tests/skerry/app/parse_words.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

using Skerry::CProgramArguments;

struct SetupOutcome {
  std::string message;
  int level;
  std::shared_ptr<spdlog::logger> logger;
};

SetupOutcome RunSetup(const std::vector<std::string>& args) {
  CProgramArguments arguments;
  EXPECT_EQ(app_test::ParseWords(arguments, args), "");
  auto before = spdlog::default_logger();
  SetupOutcome outcome{"old", spdlog::level::off, nullptr};
  Skerry::SetupLogging(arguments, outcome.message, outcome.level);
  outcome.logger = spdlog::default_logger();
  spdlog::set_default_logger(before);
  return outcome;
}

TEST(LoggingSetup, LevelFollowsTheOption) {
  const struct {
    std::vector<std::string> args;
    spdlog::level::level_enum level;
  } cases[] = {
      {{}, spdlog::level::info},
      {{"--logLevel", "WARNING"}, spdlog::level::warn},
      {{"--logLevel", "warn"}, spdlog::level::warn},
      {{"--logLevel", "Debug"}, spdlog::level::debug},
      {{"--logLevel", "trace"}, spdlog::level::trace},
      {{"--logLevel", "err"}, spdlog::level::err},
      {{"--logLevel", "critical"}, spdlog::level::critical},
  };
  for (const auto& c : cases) {
    const SetupOutcome outcome = RunSetup(c.args);
    EXPECT_EQ(outcome.message, "");
    EXPECT_EQ(outcome.level, spdlog::level::off);
    ASSERT_TRUE(outcome.logger);
    EXPECT_EQ(outcome.logger->name(), "main");
    EXPECT_EQ(outcome.logger->level(), c.level);
    EXPECT_EQ(outcome.logger->sinks().size(), 1u);
  }
}

TEST(LoggingSetup, UnknownLevelIsReportedAndInfoUsed) {
  for (const char* name : {"off", "verbose", ""}) {
    const SetupOutcome outcome = RunSetup({"--logLevel", name});
    EXPECT_EQ(outcome.level, spdlog::level::warn);
    EXPECT_EQ(outcome.message, "Parameter 'logLevel' is unknown, changing to log level info.");
    EXPECT_EQ(outcome.logger->level(), spdlog::level::info);
  }
}

TEST(LoggingSetup, BothFileOptionsMakeNoLogger) {
  test::TempDir dir;
  auto before = spdlog::default_logger();
  const SetupOutcome outcome = RunSetup({"--logFilename", dir / "a.log", "--logIntoStandardPath"});
  EXPECT_EQ(outcome.level, spdlog::level::err);
  EXPECT_EQ(outcome.message,
            "Invalid combination of 'logFilename' and 'logIntoStandardPath'. Please use only one of "
            "them.");
  EXPECT_EQ(outcome.logger, before);
}

TEST(LoggingSetup, NamedFileIsEmptiedAndWritten) {
  test::TempDir dir;
  const std::string path = dir / "sub/skerry.log";
  {
    const SetupOutcome first = RunSetup({"--logFilename", path});
    first.logger->info("first run");
    first.logger->flush();
  }
  const SetupOutcome second = RunSetup({"--logFilename", path});
  second.logger->info("second run");
  second.logger->flush();
  EXPECT_EQ(second.logger->sinks().size(), 2u);
  const std::string content = test::ReadFile(path);
  EXPECT_EQ(content.find("first run"), std::string::npos) << content;
  EXPECT_NE(content.find("[main] [info] second run"), std::string::npos) << content;
}

TEST(LoggingSetup, UnopenableFileIsAnError) {
  test::TempDir dir;
  test::WriteFile(dir / "file", "x");
  const std::string path = dir / "file/skerry.log";
  CProgramArguments arguments;
  std::string message;
  int level = spdlog::level::off;
  EXPECT_EQ(app_test::ParseWords(arguments, {"--logFilename", path}), "");
  try {
    Skerry::SetupLogging(arguments, message, level);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot open log file '" + path + "': ", 0), 0u)
        << e.what();
  }
}

}  // namespace
