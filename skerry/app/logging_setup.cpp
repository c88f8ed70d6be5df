// SetupLogging: console sink, optional file sink, level from the options.
#include "skerry/app/logging_setup.h"

#include <spdlog/pattern_formatter.h>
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
  CheckedFileSink(spdlog::sink_ptr file, std::string path, CSecretWords secrets)
      : m_file(std::move(file)), m_path(std::move(path)), m_secrets(std::move(secrets)) {}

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
        std::cerr << m_secrets.Mask("Cannot write log file '" + m_path + "': " + e.what()) << std::endl;
    }
  }

  spdlog::sink_ptr m_file;
  std::string m_path;
  CSecretWords m_secrets;
};

// A sink's line format with the words of the command line that carry a
// password, and a password quoted whole, masked in every message: a
// mistyped option, a value that names one, or the password typed into
// another option must not reach a log, whichever part of the program
// writes the line.
class MaskingFormatter : public spdlog::formatter {
 public:
  MaskingFormatter(std::unique_ptr<spdlog::formatter> format, CSecretWords secrets)
      : m_format(std::move(format)), m_secrets(std::move(secrets)) {}

  void format(const spdlog::details::log_msg& message, spdlog::memory_buf_t& out) override {
    const std::string_view payload(message.payload.data(), message.payload.size());
    const std::string masked = m_secrets.Mask(payload);
    if (masked == payload) {
      m_format->format(message, out);
      return;
    }
    spdlog::details::log_msg shown = message;
    shown.payload = spdlog::string_view_t(masked.data(), masked.size());
    m_format->format(shown, out);
    // The colour sink reads where the level name lies from the message it gave.
    message.color_range_start = shown.color_range_start;
    message.color_range_end = shown.color_range_end;
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<MaskingFormatter>(m_format->clone(), m_secrets);
  }

 private:
  std::unique_ptr<spdlog::formatter> m_format;
  CSecretWords m_secrets;
};

// `format` for a sink, masking what `secrets` holds (unchanged when it holds nothing).
std::unique_ptr<spdlog::formatter> Shown(std::unique_ptr<spdlog::formatter> format, const CSecretWords& secrets) {
  if (secrets.Empty()) return format;
  return std::make_unique<MaskingFormatter>(std::move(format), secrets);
}

spdlog::sink_ptr OpenFileSink(const std::string& path, bool rotating, const CSecretWords& secrets) {
  spdlog::sink_ptr file;
  try {
    if (rotating)
      file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, kRotateSize, kRotateFiles,
                                                                    false);
    else
      file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
  } catch (const std::exception& e) {
    throw std::runtime_error(secrets.Mask("Cannot open log file '" + path + "': " + e.what()));
  }
  // The library's own line format, as without masking.
  file->set_formatter(Shown(std::make_unique<spdlog::pattern_formatter>(), secrets));
  return std::make_shared<CheckedFileSink>(std::move(file), path, secrets);
}

}  // namespace

void SetupLogging(const CProgramArguments& arguments, std::string& message, int& level) {
  message.clear();
  std::vector<spdlog::sink_ptr> sinks;
  const CSecretWords& secrets = arguments.Secrets();
  auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
  console->set_formatter(Shown(std::make_unique<spdlog::pattern_formatter>("[%^%l%$] %v"), secrets));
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
    sinks.push_back(OpenFileSink(arguments.GetLogFilename(), false, secrets));
  else if (standard)
    sinks.push_back(OpenFileSink(kStandardLogPath, true, secrets));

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
