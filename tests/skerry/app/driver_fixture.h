// Shared set-up for the updater driver tests: a captured default logger and the fake updater's record.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fixtures/temp_dir.h"

namespace test {

// Installs a default logger that writes "[level] message" lines into memory,
// points the fake updater's record at a fresh file, and clears its script.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    logger_ = std::make_shared<spdlog::logger>("main", sink_);
    logger_->set_level(spdlog::level::trace);
    logger_->set_pattern("[%l] %v");
    previous_ = spdlog::default_logger();
    spdlog::set_default_logger(logger_);
    for (const char* name : {"FAKE_UPDATER_RESULT", "FAKE_UPDATER_INIT_NULL",
                             "FAKE_UPDATER_SETTINGS", "FAKE_UPDATER_EVENTS"})
      unsetenv(name);
    record_ = dir_ / "record.txt";
    setenv("FAKE_UPDATER_RECORD", record_.c_str(), 1);
    work_ = dir_ / "work";
    output_ = dir_ / "mirror";
  }

  void TearDown() override {
    unsetenv("FAKE_UPDATER_RECORD");
    spdlog::set_default_logger(previous_);
  }

  // Everything logged so far.
  std::string Log() {
    logger_->flush();
    return log_.str();
  }

  // Number of log lines equal to `line`.
  int CountLines(const std::string& line) {
    std::istringstream in(Log());
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
  }

  std::vector<std::string> RecordLines() const {
    std::vector<std::string> lines;
    std::ifstream in(record_);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // The value of the first "key=value" line of the fake's record, "<missing>" when none.
  std::string Recorded(const std::string& key) const {
    for (const std::string& l : RecordLines())
      if (l.rfind(key + "=", 0) == 0) return l.substr(key.size() + 1);
    return "<missing>";
  }

  // How many record lines carry `key`.
  int RecordedCount(const std::string& key) const {
    int n = 0;
    for (const std::string& l : RecordLines()) n += l.rfind(key + "=", 0) == 0;
    return n;
  }

  void ClearRecord() { std::ofstream(record_, std::ios::trunc); }

  TempDir dir_;
  std::string record_;
  std::string work_;
  std::string output_;
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace test
