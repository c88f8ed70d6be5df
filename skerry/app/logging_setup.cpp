// SetupLogging: console sink, optional file sink, level from the options.
#include "skerry/app/logging_setup.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "skerry/app/program_arguments.h"

namespace Skerry {

namespace {

constexpr size_t kRotateSize = 10485760;
constexpr size_t kRotateFiles = 10;

std::atomic<bool> g_logFileFailed{false};

// The file sink, with its write failures turned into one report on standard
// error and a mark the program's exit status looks at. spdlog would hand them
// to the logger's error handler, which cannot tell the file from the console
// and prints every one.
class CheckedFileSink : public spdlog::sinks::sink {
 public:
  CheckedFileSink(spdlog::sink_ptr file, std::string path)
      : m_file(std::move(file)), m_path(std::move(path)) {}

  void log(const spdlog::details::log_msg& message) override {
    Guard([&] { m_file->log(message); });
  }
  void flush() override {
    Guard([&] { m_file->flush(); });
  }
  void set_pattern(const std::string& pattern) override { m_file->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    m_file->set_formatter(std::move(formatter));
  }

 private:
  template <typename Write>
  void Guard(const Write& write) {
    try {
      write();
    } catch (const std::exception& e) {
      if (!g_logFileFailed.exchange(true))
        std::cerr << "Cannot write log file '" << m_path << "': " << e.what() << std::endl;
    }
  }

  spdlog::sink_ptr m_file;
  std::string m_path;
};

spdlog::sink_ptr OpenFileSink(const std::string& path, bool rotating) {
  spdlog::sink_ptr file;
  try {
    if (rotating)
      file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, kRotateSize, kRotateFiles,
                                                                    false);
    else
      file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
  } catch (const std::exception& e) {
    throw std::runtime_error("Cannot open log file '" + path + "': " + e.what());
  }
  return std::make_shared<CheckedFileSink>(std::move(file), path);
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

bool LogFileNeedsNewFolder(const CProgramArguments& arguments) {
  const bool named = arguments.IsArgumentSet(ArgType::LogFilename);
  const bool standard = arguments.IsArgumentSet(ArgType::LogIntoStandardPath);
  // Both: no log file is opened at all.
  if (named == standard) return false;
  // The folder the file sink makes before it opens the file: the path's own
  // folder part, as written.
  std::filesystem::path folder =
      std::filesystem::path(named ? arguments.GetLogFilename() : std::string(kStandardLogPath)).parent_path();
  if (folder.empty()) folder = ".";
  std::error_code error;
  return !std::filesystem::is_directory(folder, error);
}

bool LogFileWriteFailed() { return g_logFileFailed.load(); }

}  // namespace Skerry
