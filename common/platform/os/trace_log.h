// ILogger: the trace-log interface that download and repository code writes its diagnostics to.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Products::Common::Orm::TraceLog {

// Levels share their numbers with the program logger's levels.
enum : int32_t {
  kTraceLevelTrace = 0,
  kTraceLevelDebug = 1,
  kTraceLevelInfo = 2,
  kTraceLevelWarning = 3,
  kTraceLevelError = 4,
  kTraceLevelCritical = 5,
};

// Implemented by the owner of the code that logs; handed in as a shared pointer.
class ILogger {
 public:
  virtual ~ILogger() = default;
  // message: the text; level: one of the levels above; source: the name of the
  // component that writes (not necessarily shown).
  virtual void Log(const std::string& message, int32_t level, const std::string& source) = 0;
  // As Log; force writes the message whatever the current level.
  virtual void Write(const std::string& message, int32_t level, const std::string& source,
                     bool force) = 0;
  // The current level: messages below it are dropped.
  virtual int32_t GetLevel() = 0;
  virtual void Flush() = 0;
  virtual std::map<std::string, std::string> GetContext() = 0;
};

}  // namespace Products::Common::Orm::TraceLog
