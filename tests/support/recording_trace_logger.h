// Test helper: a trace-log ILogger that keeps every (message, level) it is given.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/platform/os/trace_log.h"

namespace test {

class RecordingTraceLogger : public Products::Common::Orm::TraceLog::ILogger {
 public:
  void Log(const std::string& message, int32_t level, const std::string&) override {
    lines.emplace_back(message, level);
  }
  void Write(const std::string& message, int32_t level, const std::string& source,
             bool) override {
    Log(message, level, source);
  }
  int32_t GetLevel() override { return 0; }
  void Flush() override {}
  std::map<std::string, std::string> GetContext() override { return {}; }

  std::vector<std::pair<std::string, int32_t>> lines;
};

}  // namespace test
