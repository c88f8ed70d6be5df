// Test helper: a Repository::ILoggable that keeps every (level, text) it is given.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/metadata/loggable.h"

namespace test {

class RecordingLogger : public Repository::ILoggable {
 public:
  struct Line {
    int level;
    std::string text;
    bool operator==(const Line&) const = default;
  };

  void Log(int level, const char* format, va_list arguments) override {
    va_list copy;
    va_copy(copy, arguments);
    // vsnprintf consumes a va_list, so the length is measured on a copy and `arguments` stays
    // unused for the real write. For example, "%d items" with 3 measures 7.
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    // Passing size()+1 lets vsnprintf put its terminator in the string's own final slot. A
    // negative length from a format error leaves the text empty.
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, arguments);
    lines.push_back(Line{level, std::move(text)});
  }

  // The texts of every line at a level.
  std::vector<std::string> TextsAt(int level) const {
    std::vector<std::string> texts;
    for (const Line& line : lines) {
      // Lines keep the order they arrived in, so the texts come out in logging order.
      if (line.level == level) texts.push_back(line.text);
    }
    return texts;
  }

  std::vector<Line> lines;
};

// googletest prints a Line in failure messages through this overload, as (level, "text").
inline void PrintTo(const RecordingLogger::Line& line, std::ostream* os) {
  *os << "(" << line.level << ", \"" << line.text << "\")";
}

}  // namespace test
