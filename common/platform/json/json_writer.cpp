// CJsonWriter: escapes, state bytes, pretty layout, value walk and JsonValueToString.
#include "common/platform/json/json_writer.h"

#include <charconv>
#include <cstring>
#include <locale>
#include <new>
#include <stdexcept>

// The ate mode keeps the target text in the stream and appends after it.
CJsonWriter::CJsonWriter(bool pretty, std::string target)
    : target_(std::move(target)), stream_(target_, std::ios::out | std::ios::ate), pretty_(pretty) {
  // JSON numbers always use a decimal point, whatever the process locale.
  stream_.imbue(std::locale::classic());
  // Seventeen significant digits are enough for every double to read back as the same value.
  stream_.precision(17);
  stream_.fill('0');
}

void CJsonWriter::Check() {
  // Any failed or bad stream state is reported as std::bad_alloc, so callers see one exception
  // type for output failure.
  if (stream_.bad() || stream_.fail()) throw std::bad_alloc();
}

void CJsonWriter::WriteStreamText(const char* text) {
  stream_ << text;
  stream_.written = true;
  Check();
}

void CJsonWriter::WriteString(const char* text, int64_t length) {
  if (text == nullptr) {
    text = "";
    length = 0;
  }
  size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  stream_.written = true;
  // The raw flag applies only while no key is being written, so keys are always quoted and
  // escaped.
  if (!states_.empty()) {
    auto state = static_cast<uint8_t>(states_.back());
    if ((state & kStateRaw) != 0 && (state & kStateKey) == 0) {
      stream_.write(text, static_cast<std::streamsize>(n));
      Check();
      return;
    }
  }
  stream_.put('"');
  size_t runStart = 0;
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Bytes 32 and above other than quote and backslash stay in the current run and are written as
    // one block, so UTF-8 bytes pass through unchanged.
    if (c >= 32 && c != '"' && c != '\\') continue;
    if (i > runStart) stream_.write(text + runStart, static_cast<std::streamsize>(i - runStart));
    runStart = i + 1;
    char escape[8] = {'\\', 0};
    switch (c) {
      case '\b': escape[1] = 'b'; break;
      case '\t': escape[1] = 't'; break;
      case '\n': escape[1] = 'n'; break;
      case '\f': escape[1] = 'f'; break;
      case '\r': escape[1] = 'r'; break;
      case '"': escape[1] = '"'; break;
      case '\\': escape[1] = '\\'; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        escape[1] = 'u';
        escape[2] = '0';
        escape[3] = '0';
        escape[4] = kHex[c >> 4];
        escape[5] = kHex[c & 0xF];
        break;
      }
    }
    stream_ << escape;
    Check();
  }
  // Writes the run left after the last escaped byte, or the whole text when nothing needed
  // escaping.
  if (n > runStart) stream_.write(text + runStart, static_cast<std::streamsize>(n - runStart));
  stream_.put('"');
  Check();
}

void CJsonWriter::WriteKey(const char* key) {
  if (pretty_) {
    WriteStreamText("\n");
    WriteStreamText(indent_.c_str());
  }
  // Setting kStateKey around the key makes WriteString quote it even inside the raw null write.
  if (!states_.empty()) states_.back() = static_cast<char>(states_.back() | kStateKey);
  WriteString(key);
  if (!states_.empty()) states_.back() = static_cast<char>(states_.back() & ~kStateKey);
  WriteStreamText(":");
}

void CJsonWriter::Close() {
  if (states_.empty()) throw std::length_error("CJsonWriter: no open container to close");
  states_.pop_back();
  if (!indent_.empty()) indent_.pop_back();
}

void CJsonWriter::Separator() {
  if (!states_.empty() && (states_.back() & kStateHasValue) != 0) WriteStreamText(",");
}

void CJsonWriter::SeparatorAndKey(const char* key) {
  Separator();
  // A key is written only when the innermost container is an object; at top level or inside an
  // array the key is dropped.
  if (!states_.empty() && (states_.back() & 0x0F) == kStateObject) WriteKey(key == nullptr ? "" : key);
}

void CJsonWriter::MarkValue() {
  if (!states_.empty()) states_.back() = static_cast<char>(states_.back() | kStateHasValue);
}

void CJsonWriter::Open(char bracket, uint8_t kind) {
  const char text[2] = {bracket, 0};
  WriteStreamText(text);
  // The parent is marked as having a value before the new state is pushed, so a sibling after this
  // container gets a comma.
  MarkValue();
  states_.push_back(static_cast<char>(kind));
  indent_.push_back(' ');
}

int CJsonWriter::WriteValue(const CJsonValue& value, const char* key, uint32_t depthLimit,
                            uint32_t depth) {
  if (value.IsBool()) {
    SeparatorAndKey(key);
    WriteStreamText(value.AsBool(false) ? "true" : "false");
    MarkValue();
    return 1;
  }
  if (value.IsInteger()) {
    char text[24];
    // The end leaves one byte for the terminator; an int64 needs at most 20 characters including
    // the sign.
    auto end = std::to_chars(text, text + sizeof text - 1, value.AsInt64(0)).ptr;
    *end = 0;
    SeparatorAndKey(key);
    WriteStreamText(text);
    MarkValue();
    return 1;
  }
  if (value.IsString()) {
    CJsonString text = value.AsString("");
    SeparatorAndKey(key);
    auto [n, p] = text.NarrowLength();
    WriteString(p, n);
    MarkValue();
    return 1;
  }
  if (value.IsNull()) {
    if (!states_.empty()) {
      // Null goes through the raw path so WriteString emits the bare word; a null key here writes
      // no key at all, and afterwards raw is cleared and HasValue set.
      states_.back() = static_cast<char>(states_.back() | kStateRaw);
      Separator();
      if ((states_.back() & 0x0F) == kStateObject && key != nullptr) WriteKey(key);
      WriteString("null");
      states_.back() = static_cast<char>((states_.back() | kStateHasValue) & ~kStateRaw);
    } else {
      WriteStreamText("null");
    }
    return 1;
  }
  if (value.IsArray()) {
    // The depth check comes before the separator and key, so a container that is too deep leaves
    // no trace, not even its key.
    if (depth >= depthLimit) return 0;
    SeparatorAndKey(key);
    Open('[', kStateArray);
    uint32_t count = value.Size();
    // Children's return values are ignored; a skipped child writes nothing and so needs no comma.
    for (uint32_t i = 0; i < count; ++i) WriteValue(value.At(i), nullptr, depthLimit, depth + 1);
    Close();
    WriteStreamText("]");
    return 1;
  }
  if (value.IsObject()) {
    if (depth >= depthLimit) return 0;
    SeparatorAndKey(key);
    Open('{', kStateObject);
    uint32_t count = value.Size();
    for (uint32_t i = 0; i < count; ++i) {
      CJsonString keyText = value.KeyAt(i).AsString("");
      WriteValue(value.At(i), keyText.CStr(""), depthLimit, depth + 1);
    }
    Close();
    // Close has already removed one indent space, so the closing brace sits one space left of the
    // keys; arrays get no line break.
    if (pretty_) {
      WriteStreamText("\n");
      WriteStreamText(indent_.c_str());
    }
    WriteStreamText("}");
    return 1;
  }
  if (value.IsDouble()) {
    SeparatorAndKey(key);
    // Uses the classic locale and the precision set in the constructor, so a decimal point is
    // always written.
    stream_ << value.AsDouble(0.0);
    stream_.written = true;
    Check();
    MarkValue();
    return 1;
  }
  return 0;
}

void CJsonWriter::BeginObject(const char* name) {
  SeparatorAndKey(name);
  Open('{', kStateObject);
}

void CJsonWriter::BeginArray(const char* name) {
  SeparatorAndKey(name);
  Open('[', kStateArray);
}

void CJsonWriter::EndObject() {
  Close();
  if (pretty_) {
    WriteStreamText("\n");
    WriteStreamText(indent_.c_str());
  }
  WriteStreamText("}");
}

void CJsonWriter::EndArray() {
  Close();
  WriteStreamText("]");
}

void CJsonWriter::WriteKeyValue(const char* key, uint64_t length, const char* text) {
  SeparatorAndKey(key);
  WriteString(text, static_cast<int64_t>(length));
  MarkValue();
}

void CJsonWriter::WriteKeyValue(const char* key, const char* text) {
  SeparatorAndKey(key);
  WriteString(text);
  MarkValue();
}

void CJsonWriter::WriteKeyValue(const char* key, const std::string& text) {
  WriteKeyValue(key, text.size(), text.data());
}

void CJsonWriter::WriteKeyValueOrNull(const char* key, const std::string& text) {
  if (!text.empty()) {
    WriteKeyValue(key, text);
    return;
  }
  SeparatorAndKey(key);
  WriteStreamText("null");
  MarkValue();
}

void CJsonWriter::CloseAll() {
  while (!states_.empty()) {
    // The kind is read before Close pops the state it is kept in.
    bool isArray = (states_.back() & 0x0F) == kStateArray;
    Close();
    WriteStreamText(isArray ? "]" : "}");
  }
}

std::string JsonValueToString(const CJsonValue& value) {
  CJsonWriter writer;
  // Depth limit 2 from depth 0: the top container and its direct child containers are written,
  // while containers at depth 2 return 0 and are left out.
  writer.WriteValue(value, nullptr, 2, 0);
  writer.CloseAll();
  // An undefined value writes nothing, so Written stays false and the result is empty.
  return writer.Written() ? writer.Text() : std::string();
}
