// CJsonParser: JSON text to document tape, with record sharing, markers and sorted member index.
#include "common/platform/json/json_parser.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "common/platform/text/charset.h"

namespace {

// A tape never grows past this, so that every offset fits in 32 bits and
// 0xFFFFFFFF stays free to mean "no value".
constexpr uint64_t kTapeLimit = 4294967294u;
// A marker follows a finished record once the tape has grown this much past the last one.
constexpr uint64_t kMarkerSpacing = 10000;
// String records keep their length in a signed 32-bit field of CJsonString.
constexpr uint64_t kStringLimit = 0x7FFFFFFF;

// Writes little-endian; tape readers use LoadU32 and ReadU32 with the same byte order.
void StoreU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

void StoreU64(uint8_t* p, uint64_t v) {
  StoreU32(p, static_cast<uint32_t>(v));
  StoreU32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Reads back what StoreU32 wrote; WriteContainer uses it to read key lengths already on the tape.
uint32_t ReadU32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Characters that can continue a number token; ParseNumber uses this to tell a plain integer from
// the start of a fraction or exponent.
bool IsNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

int HexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

CJsonValue CJsonValue::Parse(const char* text, uint64_t length, uint32_t flags,
                             uint32_t depthLimit, const JsonStringHook& hook) {
  return CJsonParser::Parse(text, length, flags, depthLimit, hook);
}

// Brackets are counted one level per opener. For example, with depthLimit 2, "[[[" fails at the
// third '['. A closer at depth 0 is ignored, and an unterminated string simply ends the scan.
bool JsonNestingWithin(const char* text, uint64_t length, uint32_t depthLimit) {
  if (text == nullptr) return true;
  uint64_t depth = 0;
  bool inString = false;
  for (uint64_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;  // the escaped character cannot end the string
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > depthLimit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// Orders (offset, length) pairs by record length and then by the record bytes, tag included, so
// two records are equal only when they are byte for byte the same.
bool CJsonParser::RecordLess::operator()(const std::pair<uint32_t, uint32_t>& a,
                                         const std::pair<uint32_t, uint32_t>& b) const {
  if (a.second != b.second) return a.second < b.second;
  return std::memcmp(tape->Data() + a.first, tape->Data() + b.first, a.second) < 0;
}

CJsonParser::CJsonParser(const char* text, uint64_t length, CBuffer* tape, uint32_t flags,
                         const JsonStringHook& hook)
    : cursor_(text), remaining_(length), tape_(tape), flags_(flags), stringHook_(hook) {
  // The set compares bytes through tape_, so it must not outlive the tape it was built on.
  if ((flags_ & 1) != 0) {
    sharedRecords_ = std::make_unique<std::set<std::pair<uint32_t, uint32_t>, RecordLess>>(
        RecordLess{tape_});
  }
}

CJsonValue CJsonParser::Parse(const char* text, uint64_t length, uint32_t flags,
                              uint32_t depthLimit, const JsonStringHook& hook) {
  if (text == nullptr) return CJsonValue();
  // Passing length 0 always means strlen, so a counted text cannot be empty: "" and length 0 are
  // read the same way.
  if (length == 0) length = std::strlen(text);
  try {
    auto tape = std::make_shared<CBuffer>();
    uint8_t header[8];
    StoreU32(header, kJsonFormatWord);
    // Root offset 0 is a placeholder; it is patched once Run returns the real offset, because the
    // root is written last.
    StoreU32(header + 4, 0);
    if (tape->Append(header, sizeof header) == kBufferFailed) return CJsonValue();
    CJsonParser parser(text, length, tape.get(), flags, hook);
    uint32_t root = 0;
    // On any failure the local shared_ptr drops the tape, so no partial document escapes.
    if (!parser.Run(depthLimit, &root)) return CJsonValue();
    StoreU32(tape->Data() + 4, root);
    CJsonValue value;
    value.document_ = std::move(tape);
    value.position_ = root;
    return value;
  } catch (const std::bad_alloc&) {
    return CJsonValue();
  }
}

// Parses without recursion: open holds the containers still being filled, and each finished child
// record is written before its parent. The outer loop starts each value, and the inner loop closes
// containers.
bool CJsonParser::Run(uint32_t depthLimit, uint32_t* root) {
  std::vector<Container> open;
  // For example, with depthLimit 1, "[1]" passes, but in "[[]]" the inner '[' finds depth 0 and
  // fails.
  uint32_t depth = depthLimit;  // remaining depth of the value parsed next
  for (;;) {
    uint64_t offset = 0;
    SkipWhitespace();
    int c = Peek();
    if (c == '[' || c == '{') {
      if (depth == 0) return false;
      Advance();
      Container fresh;
      fresh.isObject = c == '{';
      fresh.depth = depth;
      SkipWhitespace();
      // An empty container is written at once, without going onto the stack.
      if (Peek() == (fresh.isObject ? '}' : ']')) {
        Advance();
        if (!WriteContainer(fresh, &offset)) return false;
      } else {
        open.push_back(std::move(fresh));
        Container& top = open.back();
        if (top.isObject) {
          uint64_t key = 0;
          // The first key is parsed here, so the loop below only needs to handle keys after
          // commas.
          if (!ParseString(false, &key) || !FinishRecord(key, &top.pendingKey)) return false;
          SkipWhitespace();
          if (Peek() != ':') return false;
          Advance();
        }
        depth = top.depth - 1;
        continue;
      }
    } else if (!ParseScalar(&offset)) {
      return false;
    }

    // A value is complete: hand it to its container, closing containers as
    // long as their closing bracket follows.
    for (;;) {
      uint32_t finished = 0;
      if (!FinishRecord(offset, &finished)) return false;
      if (open.empty()) {
        *root = finished;
        // A successful tape always ends with a marker; a new one is skipped only when the last
        // record finished was already followed by one.
        bool endsWithMarker = markerWritten_ && uint64_t{lastMarker_} + 5 == tape_->Length();
        return endsWithMarker || AppendMarker();
      }
      Container& top = open.back();
      // For objects, items alternate key offset and value offset, which is the pair layout
      // WriteContainer copies out.
      if (top.isObject) top.items.push_back(top.pendingKey);
      top.items.push_back(finished);
      SkipWhitespace();
      int next = Peek();
      if (next == ',') {
        Advance();
        if (top.isObject) {
          uint64_t key = 0;
          if (!ParseString(false, &key) || !FinishRecord(key, &top.pendingKey)) return false;
          SkipWhitespace();
          if (Peek() != ':') return false;
          Advance();
        }
        depth = top.depth - 1;
        break;
      }
      // Any other character, including a trailing comma followed by a closer, fails: after a comma
      // the outer loop requires a value.
      if (next != (top.isObject ? '}' : ']')) return false;
      Advance();
      bool written = WriteContainer(top, &offset);
      // The container is popped whether or not writing worked; the closed record then goes to its
      // own parent on the next pass.
      open.pop_back();
      if (!written) return false;
    }
  }
}

// Only the four JSON whitespace characters are skipped.
void CJsonParser::SkipWhitespace() {
  while (remaining_ > 0) {
    char c = *cursor_;
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    Advance();
  }
}

bool CJsonParser::Literal(const char* word, uint64_t n) {
  if (remaining_ < n || std::memcmp(cursor_, word, n) != 0) return false;
  Advance(n);
  return true;
}

bool CJsonParser::PutU32(uint32_t v) {
  uint8_t bytes[4];
  StoreU32(bytes, v);
  return Put(bytes, sizeof bytes);
}

// Scalars start at the tape's end, so FinishRecord later sees the record as the tape's tail.
bool CJsonParser::ParseScalar(uint64_t* offset) {
  *offset = tape_->Length();
  switch (Peek()) {
    case '"':
      return ParseString(true, offset);
    case 't':
      return Literal("true", 4) && PutByte(kJsonTagBool) && PutByte(1);
    case 'f':
      return Literal("false", 5) && PutByte(kJsonTagBool) && PutByte(0);
    case 'n':
      return Literal("null", 4) && PutByte(kJsonTagNull);
    default:
      if (Peek() == '-' || (Peek() >= '0' && Peek() <= '9')) return ParseNumber(offset);
      return false;
  }
}

// Keys and values share this code; isValue only decides whether the hook runs. The length field is
// first written as 0 and patched once the text is complete.
bool CJsonParser::ParseString(bool isValue, uint64_t* offset) {
  SkipWhitespace();
  if (Peek() != '"') return false;
  Advance();
  *offset = tape_->Length();
  if (!PutByte(kJsonTagString) || !PutU32(0)) return false;
  for (;;) {
    uint64_t run = 0;
    while (run < remaining_) {
      char c = cursor_[run];
      if (c == '"' || c == '\\' || c == 0) break;
      ++run;
    }
    // Bytes are kept as they stand, invalid UTF-8 too: stored files and peers may carry it.
    if (run > 0) {
      if (!Put(cursor_, run)) return false;
      Advance(run);
    }
    // Input ending inside a string, or a raw NUL, fails.
    if (remaining_ == 0 || *cursor_ == 0) return false;
    if (*cursor_ == '"') {
      Advance();
      break;
    }
    Advance();  // the backslash
    if (remaining_ == 0) return false;
    char escape = *cursor_;
    Advance();
    uint8_t byte = 0;
    switch (escape) {
      case '"':
      case '/':
      case '\\':
        byte = static_cast<uint8_t>(escape);
        break;
      case 'b':
        byte = 8;
        break;
      case 'f':
        byte = 12;
        break;
      case 'n':
        byte = 10;
        break;
      case 'r':
        byte = 13;
        break;
      case 't':
        byte = 9;
        break;
      case 'u': {
        uint32_t value = 0;
        int digits = 0;
        for (; digits < 4; ++digits) {
          SkipWhitespace();
          int h = HexValue(Peek());
          if (h < 0) break;
          value = value * 16 + static_cast<uint32_t>(h);
          Advance();
        }
        if (digits == 0) return false;
        if (value == 0) {
          if (!PutByte(0)) return false;
        } else {
          const wchar_t unit[2] = {static_cast<wchar_t>(value), 0};
          char encoded[8];
          // The single UTF-16 unit is encoded to UTF-8; n - 1 of the result bytes are appended,
          // and a result under 2 fails.
          uint64_t n = WideToUtf8(unit, encoded, sizeof encoded);
          if (n < 2 || !Put(encoded, n - 1)) return false;
        }
        continue;
      }
      default:
        return false;
    }
    if (!PutByte(byte)) return false;
  }
  // The length counts only the text: it is the bytes after the 5-byte header, taken before the NUL
  // is appended.
  uint64_t length = tape_->Length() - *offset - 5;
  if (length > kStringLimit || !PutByte(0)) return false;
  StoreU32(tape_->Data() + *offset + 1, static_cast<uint32_t>(length));
  // The hook runs before FinishRecord, so record sharing compares the rewritten text. A result at
  // or above the length changes nothing.
  if (isValue && stringHook_ && *offset <= kTapeLimit) {
    uint8_t* data = tape_->Data();
    uint32_t shorter = stringHook_(reinterpret_cast<char*>(data + *offset + 5),
                                   static_cast<uint32_t>(length), data,
                                   static_cast<uint32_t>(*offset));
    if (shorter < length) {
      // Cutting the tail of the text keeps the record's NUL after it.
      if (tape_->Erase(*offset + 5 + shorter, length - shorter) == 0) return false;
      StoreU32(tape_->Data() + *offset + 1, shorter);
    }
  }
  return true;
}

// Tries a 64-bit integer first. For example, "12," gives integer 12, while "12.5" stops at '.' (a
// number character) and is read as a double.
bool CJsonParser::ParseNumber(uint64_t* offset) {
  *offset = tape_->Length();
  const char* end = cursor_ + remaining_;
  int64_t integer = 0;
  auto [after, ec] = std::from_chars(cursor_, end, integer);
  // Only '-' with no digits after it gets here, since ParseScalar enters only on '-' or a digit.
  if (ec == std::errc::invalid_argument) return false;
  if (ec == std::errc() && (after == end || !IsNumberChar(*after))) {
    Advance(static_cast<uint64_t>(after - cursor_));
    uint8_t record[9];
    record[0] = kJsonTagInteger;
    StoreU64(record + 1, static_cast<uint64_t>(integer));
    return Put(record, sizeof record);
  }
  // A fraction, an exponent, or an integer beyond 64 bits: a double. The
  // token is copied so that strtod stops inside the text it was given.
  uint64_t tokenLength = 0;
  while (tokenLength < remaining_ && IsNumberChar(cursor_[tokenLength])) ++tokenLength;
  char small[32];
  std::string large;
  char* token = small;
  // Tokens of 32 or more characters go to a heap string. The shorter ones are copied into the
  // stack array with a NUL.
  if (tokenLength >= sizeof small) {
    large.assign(cursor_, tokenLength);
    token = large.data();
  } else {
    std::memcpy(small, cursor_, tokenLength);
    small[tokenLength] = 0;
  }
  // The C locale keeps the decimal point a point whatever the process locale.
  errno = 0;
  char* stop = nullptr;
  double value = strtod_l(token, &stop, GetCLocale());
  // A range error, such as an overflowing exponent, fails the parse, as does text strtod cannot
  // read.
  if (errno != 0 || stop == token) return false;
  // strtod may stop inside the token; only the characters it consumed are skipped.
  Advance(static_cast<uint64_t>(stop - token));
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  uint8_t record[9];
  record[0] = kJsonTagDouble;
  StoreU64(record + 1, bits);
  return Put(record, sizeof record);
}

// Writes a container record at the tape's end. Its size follows the header's layout: 5 bytes, 4
// per item and, for large objects, one index entry per member, so 40 members need 5 + 320 + 40 =
// 365 bytes.
bool CJsonParser::WriteContainer(const Container& c, uint64_t* offset) {
  *offset = tape_->Length();
  uint64_t count = c.isObject ? c.items.size() / 2 : c.items.size();
  if (count > kTapeLimit) return false;
  uint32_t width = 0;
  // Entries hold member numbers 0 to count - 1, so 256 members still fit in one byte.
  if (c.isObject && count > kJsonIndexThreshold) width = count <= 256 ? 1 : count <= 65536 ? 2 : 4;
  uint64_t size = 5 + uint64_t{c.items.size()} * 4 + count * width;
  if (size > kTapeLimit) return false;
  uint8_t* out = tape_->Reserve(size);
  if (out == nullptr) return false;
  out[0] = c.isObject ? kJsonTagObject : kJsonTagArray;
  StoreU32(out + 1, static_cast<uint32_t>(count));
  uint8_t* at = out + 5;
  for (uint32_t item : c.items) {
    StoreU32(at, item);
    at += 4;
  }
  if (width != 0) {
    // Key order: shorter first, then bytewise. A stable sort keeps equal keys
    // in document order, so a lookup finds the first of them.
    struct Key {
      const uint8_t* text;
      uint32_t length;
    };
    const uint8_t* data = tape_->Data();
    std::vector<Key> keys(count);
    for (uint64_t m = 0; m < count; ++m) {
      // Each key offset names a string record finished by FinishRecord, so its length and text lie
      // on the tape.
      const uint8_t* record = data + c.items[m * 2];
      keys[m] = {record + 5, ReadU32(record + 1)};
    }
    std::vector<uint32_t> order(count);
    for (uint64_t m = 0; m < count; ++m) order[m] = static_cast<uint32_t>(m);
    std::stable_sort(order.begin(), order.end(), [&keys](uint32_t a, uint32_t b) {
      const Key& x = keys[a];
      const Key& y = keys[b];
      if (x.length != y.length) return x.length < y.length;
      return x.length != 0 && std::memcmp(x.text, y.text, x.length) < 0;
    });
    for (uint32_t member : order) {
      // Entries are little-endian, read back by the entry lambda of FindMember.
      for (uint32_t i = 0; i < width; ++i) *at++ = static_cast<uint8_t>(member >> (8 * i));
    }
  }
  return tape_->Commit(size) == 1;
}

// Expects the record from offset to sit at the tape's tail. With sharing on, a byte-equal earlier
// record replaces it: the new copy is erased and the earlier offset is reported.
bool CJsonParser::FinishRecord(uint64_t offset, uint32_t* finished) {
  uint64_t length = tape_->Length();
  if (length > kTapeLimit || offset >= length) return false;
  if (sharedRecords_) {
    std::pair<uint32_t, uint32_t> record(static_cast<uint32_t>(offset),
                                         static_cast<uint32_t>(length - offset));
    auto found = sharedRecords_->find(record);
    if (found != sharedRecords_->end()) {
      // The duplicate is erased before the marker check below, so no marker is spent on a record
      // that was dropped.
      if (tape_->Erase(offset, length - offset) == 0) return false;
      *finished = found->first;
      return true;
    }
    sharedRecords_->insert(record);
  }
  // Keeps markers at least every kMarkerSpacing bytes of tape, checked only as records finish, so
  // the gap can exceed that by one record.
  if (length > uint64_t{lastMarker_} + kMarkerSpacing && !AppendMarker()) return false;
  *finished = static_cast<uint32_t>(offset);
  return true;
}

bool CJsonParser::AppendMarker() {
  uint64_t at = tape_->Length();
  if (at > kTapeLimit) return false;
  uint8_t marker[5];
  marker[0] = kJsonTagMarker;
  // A marker stores its own offset.
  StoreU32(marker + 1, static_cast<uint32_t>(at));
  if (!Put(marker, sizeof marker)) return false;
  lastMarker_ = static_cast<uint32_t>(at);
  markerWritten_ = true;
  return true;
}
