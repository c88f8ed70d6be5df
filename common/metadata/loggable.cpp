// Repository::LogTo: one message to an optional logger.
#include "common/metadata/loggable.h"

namespace Repository {

void LogTo(ILoggable* logger, int level, const char* format, ...) {
  if (logger == nullptr) return;
  va_list arguments;
  va_start(arguments, format);
  logger->Log(level, format, arguments);
  va_end(arguments);
}

}  // namespace Repository
