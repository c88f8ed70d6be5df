// Repository::ILoggable: where package conditions and selectors report what they do.
#pragma once

#include <cstdarg>

namespace Repository {

// Levels passed by the metadata code: 1 detail of the tree walk, 2 the trace
// of every step, 4 a problem. Text from the document or the caller always
// arrives as an argument of a fixed format, never as the format itself.
class ILoggable {
 public:
  virtual ~ILoggable() = default;
  // One message as a printf format with its arguments. The implementation
  // decides what becomes of it (and replaces control characters in what it
  // writes out).
  virtual void Log(int level, const char* format, va_list arguments) = 0;
};

// Passes one message to logger; nothing when logger is null.
void LogTo(ILoggable* logger, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace Repository
