// CJsonWriter: streaming JSON text writer (values and key/value calls) and JsonValueToString.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

#include "common/platform/json/json_document.h"

namespace vornjson::writerimpl {

// A string output stream that records whether anything was written to it.
template <class Ch, bool kUnused>
class StreamEx1T : public std::basic_ostringstream<Ch> {
 public:
  using std::basic_ostringstream<Ch>::basic_ostringstream;
  bool written = false;
};

template <class Ch, bool kUnused>
class StreamEx2T : public StreamEx1T<Ch, kUnused> {
 public:
  using StreamEx1T<Ch, kUnused>::StreamEx1T;
};

}  // namespace vornjson::writerimpl

// Writes JSON text. One state byte per open container (innermost last): low
// four bits the kind (1 object, 2 array), 0x10 a value was written (the next
// needs a comma), 0x20 raw (the next text is written as it is), 0x40 a key is
// being written. Pretty printing puts every key on a new line indented by one
// space per open container. A stream that goes bad throws std::bad_alloc;
// closing with nothing open throws std::length_error. One thread.
class CJsonWriter {
 public:
  enum : uint8_t {
    kStateObject = 1,
    kStateArray = 2,
    kStateHasValue = 0x10,
    kStateRaw = 0x20,
    kStateKey = 0x40,
  };

  // target: text the output continues (usually empty).
  explicit CJsonWriter(bool pretty = false, std::string target = std::string());

  // Writes NUL-terminated text as it is.
  void WriteStreamText(const char* text);
  // Writes a quoted, escaped string (raw: unchanged). A null text counts as
  // empty; length -1 means NUL-terminated (the text then ends at its first NUL).
  void WriteString(const char* text, int64_t length = -1);
  // Pretty: line feed and indent; then the quoted key and ":".
  void WriteKey(const char* key);
  // Pops the innermost state and one indent space.
  void Close();
  // Writes one value with its key (inside an object; null key: empty key,
  // except for null values), containers only below depthLimit. Returns 1 when
  // something was written, else 0 (undefined values, containers too deep).
  int WriteValue(const CJsonValue& value, const char* key, uint32_t depthLimit, uint32_t depth);

  // Key/value calls: outside a container no key is written; inside an array
  // the key is ignored.
  void BeginObject(const char* name);
  void BeginArray(const char* name);
  void EndObject();
  void EndArray();
  void WriteKeyValue(const char* key, uint64_t length, const char* text);
  void WriteKeyValue(const char* key, const char* text);
  void WriteKeyValue(const char* key, const std::string& text);
  // An empty value is written as the bare word null.
  void WriteKeyValueOrNull(const char* key, const std::string& text);

  // Closes what is still open (] or }).
  void CloseAll();
  // Everything written so far.
  std::string Text() const { return stream_.str(); }
  bool Written() const { return stream_.written; }

 private:
  void Check();
  void Separator();
  void SeparatorAndKey(const char* key);
  void Open(char bracket, uint8_t kind);
  void MarkValue();

  std::string target_;
  vornjson::writerimpl::StreamEx2T<char, false> stream_;
  std::string states_;
  std::string indent_;
  bool pretty_;
};

// Compact text of value with at most two levels of containers (deeper ones
// are left out with their keys); empty for undefined values. Throws only
// std::bad_alloc.
std::string JsonValueToString(const CJsonValue& value);
