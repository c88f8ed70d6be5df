// LoggerAdapter: forwards trace-log messages to spdlog.
#include "skerry/repository/metadata/logger_adapter.h"

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <stdexcept>

namespace Skerry {

LoggerAdapter::LoggerAdapter(std::shared_ptr<spdlog::logger> logger) : m_logger(std::move(logger)) {}

LoggerAdapter::~LoggerAdapter() = default;

int32_t ToTraceLogLevel(int level) {
  if (level < 0 || level > 5) throw std::runtime_error("Unknown log level.");
  return level;
}

void LoggerAdapter::Log(const std::string& message, int32_t level, const std::string& source) {
  Write(message, level, source, false);
}

int32_t LoggerAdapter::GetLevel() { return ToTraceLogLevel(static_cast<int>(m_logger->level())); }

void LoggerAdapter::Write(const std::string& message, int32_t level, const std::string&,
                          bool force) {
  if (!force && level < GetLevel()) return;
  std::string text = message;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  const auto loggerLevel = level >= 0 && level <= 5 ? static_cast<spdlog::level::level_enum>(level)
                                                    : spdlog::level::err;
  if (force && !m_logger->should_log(loggerLevel)) {
    // A forced message passes the logger's own level too; the sinks still
    // apply theirs.
    const spdlog::details::log_msg record(m_logger->name(), loggerLevel, text);
    for (const spdlog::sink_ptr& sink : m_logger->sinks())
      if (sink->should_log(loggerLevel)) sink->log(record);
    return;
  }
  // The text is an argument, never a format string.
  m_logger->log(loggerLevel, "{}", text);
}

}  // namespace Skerry
