// SetupLogging: console sink, optional file sink, level from the options.
#include "skerry/app/logging_setup.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <stdexcept>
#include <vector>

#include "skerry/app/program_arguments.h"

namespace Skerry {

namespace {

constexpr size_t kRotateSize = 10485760;
constexpr size_t kRotateFiles = 10;

spdlog::sink_ptr OpenFileSink(const std::string& path, bool rotating) {
  try {
    if (rotating)
      return std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, kRotateSize, kRotateFiles,
                                                                    false);
    return std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
  } catch (const std::exception& e) {
    throw std::runtime_error("Cannot open log file '" + path + "': " + e.what());
  }
}

}  // namespace

void SetupLogging(const CProgramArguments& arguments, std::string& message, int& level) {
  message.clear();
  std::vector<spdlog::sink_ptr> sinks;
  auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
  console->set_pattern("[%^%l%$] %v");
  sinks.push_back(console);

  const bool named = arguments.IsArgumentSet(ArgType::LogFilename);
  const bool standard = arguments.IsArgumentSet(ArgType::LogIntoStandardPath);
  if (named && standard) {
    level = spdlog::level::err;
    message =
        "Invalid combination of 'logFilename' and 'logIntoStandardPath'. Please use only one of "
        "them.";
    return;
  }
  if (named)
    sinks.push_back(OpenFileSink(arguments.GetLogFilename(), false));
  else if (standard)
    sinks.push_back(OpenFileSink(kStandardLogPath, true));

  auto logger = std::make_shared<spdlog::logger>("main", sinks.begin(), sinks.end());

  spdlog::level::level_enum loggerLevel = spdlog::level::info;
  if (arguments.IsArgumentSet(ArgType::LogLevel)) {
    const std::string name = arguments.GetLogLevel();
    if (name == "trace")
      loggerLevel = spdlog::level::trace;
    else if (name == "debug")
      loggerLevel = spdlog::level::debug;
    else if (name == "info")
      loggerLevel = spdlog::level::info;
    else if (name == "warning" || name == "warn")
      loggerLevel = spdlog::level::warn;
    else if (name == "error" || name == "err")
      loggerLevel = spdlog::level::err;
    else if (name == "critical")
      loggerLevel = spdlog::level::critical;
    else {
      // "off" included: the log is the only record of a mirror run.
      level = spdlog::level::warn;
      message = "Parameter 'logLevel' is unknown, changing to log level info.";
    }
  }
  logger->set_level(loggerLevel);
  spdlog::set_default_logger(logger);
}

}  // namespace Skerry
