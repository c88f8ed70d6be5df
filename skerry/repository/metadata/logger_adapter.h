// LoggerAdapter: the trace-log interface written through to the program's spdlog logger.
#pragma once

#include <memory>

#include "common/platform/os/trace_log.h"

namespace spdlog {
class logger;
}

namespace Skerry {

class LoggerAdapter : public Products::Common::Orm::TraceLog::ILogger {
 public:
  explicit LoggerAdapter(std::shared_ptr<spdlog::logger> logger);
  ~LoggerAdapter() override;

  // Write with force false.
  void Log(const std::string& message, int32_t level, const std::string& source) override;
  // Drops the message when not forced and below GetLevel(); cuts one trailing
  // line feed; levels 0..5 map to the same logger level, any other to error.
  // The source is not written.
  void Write(const std::string& message, int32_t level, const std::string& source,
             bool force) override;
  // The logger's level; std::runtime_error "Unknown log level." when it is off.
  int32_t GetLevel() override;
  void Flush() override {}
  std::map<std::string, std::string> GetContext() override { return {}; }

 private:
  std::shared_ptr<spdlog::logger> m_logger;
};

// Same number for the levels 0..5; std::runtime_error "Unknown log level." otherwise.
int32_t ToTraceLogLevel(int level);

}  // namespace Skerry
