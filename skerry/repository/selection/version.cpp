// CVersion text form: printing and parsing.
#include "skerry/repository/selection/version.h"

#include <array>
#include <stdexcept>
#include <vector>

namespace Skerry {

std::string CVersion::ToString() const {
  return std::to_string(Major()) + "." + std::to_string(Minor()) + "." + std::to_string(Build()) +
         "." + std::to_string(Revision());
}

CVersion CVersion::Parse(const std::string& text) {
  if (text.empty()) return CVersion();

  // Every dot separates, so "1..2" has an empty middle part and ".1" an empty
  // first one; an empty part is refused below rather than silently dropped.
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 4)
    throw std::runtime_error("FilterVersion: Maximum number of version parts is 4, detected: " +
                             std::to_string(parts.size()) + " in " + text);

  std::array<uint16_t, 4> values{};
  for (size_t i = 0; i < parts.size(); ++i) {
    const long value = std::stol(parts[i]);
    if (value > 65535)
      throw std::runtime_error("FilterVersion: Version " + parts[i] +
                               " is greater than 65535 which is maximum limit");
    // Keeping the low 16 bits of a negative number would turn "-1" into 65535.
    if (value < 0)
      throw std::runtime_error("FilterVersion: Version " + parts[i] +
                               " is lower than 0 which is minimum limit");
    values[i] = static_cast<uint16_t>(value);
  }
  return CVersion(values[0], values[1], values[2], values[3]);
}

}  // namespace Skerry
