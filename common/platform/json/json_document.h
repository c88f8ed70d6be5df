// JSON document tape and its read-only handles: CJsonValue and CJsonMemberIterator.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/platform/json/json_string.h"

class CBuffer;
class CJsonParser;

// Tape layout. Little-endian, packed; offsets are u32 from the tape start.
// Header: u32 format word (4), u32 offset of the root record. Each record
// starts with a tag byte:
//   0 boolean (1 byte), 1 integer (i64), 2 double (binary64),
//   3 string (u32 length L, L bytes, NUL not counted),
//   4 array (u32 count N, N u32 element offsets),
//   5 object (u32 count N, N pairs of u32 key offset / value offset, then for
//     N > 32 a sorted index of N member numbers, 1, 2 or 4 bytes wide for
//     N <= 256, N <= 65536, larger),
//   6 null, 7 undefined, 0xFF marker (u32 its own offset).
// Records are written children first, so the root record is the last value.
enum : uint8_t {
  kJsonTagBool = 0,
  kJsonTagInteger = 1,
  kJsonTagDouble = 2,
  kJsonTagString = 3,
  kJsonTagArray = 4,
  kJsonTagObject = 5,
  kJsonTagNull = 6,
  kJsonTagUndefined = 7,
  kJsonTagMarker = 0xFF,
};
inline constexpr uint32_t kJsonFormatWord = 4;
inline constexpr uint32_t kJsonNoValue = 0xFFFFFFFF;
// Objects with more members than this carry a sorted index.
inline constexpr uint32_t kJsonIndexThreshold = 32;
// The nesting depth every caller of Parse uses.
inline constexpr uint32_t kJsonDefaultDepthLimit = 500;

// Whether no array or object in the first `length` bytes of text nests
// deeper than depthLimit levels (depthLimit nested containers pass, one more
// does not). Only the nesting is looked at: brackets inside strings (with
// their escapes) do not count, and the text need not be valid JSON. For
// readers that recurse without a limit of their own: ask before they parse.
bool JsonNestingWithin(const char* text, uint64_t length, uint32_t depthLimit);

// Called by the parser for every string value (not for keys) once its record
// is complete: (text in the tape, its byte length, the tape's data start, the
// record's offset). It may rewrite the text in place and returns the new
// length; a smaller result shortens the record.
using JsonStringHook = std::function<uint32_t(char* text, uint32_t length, uint8_t* tape,
                                              uint32_t recordOffset)>;

// Handle on one JSON value: a record of a shared tape, an inline integer, an
// inline string, or undefined. Copies are cheap and share everything. No
// accessor fails: missing members, wrong kinds and unconvertible text give
// the undefined handle or the caller's default.
class CJsonValue {
 public:
  CJsonValue() = default;

  // Parses text (length 0: NUL-terminated, measured with strlen) into a new
  // tape. flags bit 0: equal records share one copy. depthLimit: nested arrays
  // and objects allowed. hook may be empty. Returns a handle on the root
  // value, or the undefined handle on any failure (the tape is then freed).
  // Text after the root value is not examined. Defined in json_parser.cpp.
  static CJsonValue Parse(const char* text, uint64_t length = 0, uint32_t flags = 0,
                          uint32_t depthLimit = kJsonDefaultDepthLimit,
                          const JsonStringHook& hook = {});

  // Undefined handle.
  void InitEmpty();
  // Inline string sharing the buffers of text; takes over its wide flag.
  void InitFromString(const CJsonString& text);
  // Inline string over NUL-terminated text, borrowed: the caller keeps it alive.
  void InitFromCString(const char* text);

  bool IsBool() const { return Tag() == kJsonTagBool; }
  bool IsInteger() const { return isInlineInteger_ || Tag() == kJsonTagInteger; }
  bool IsDouble() const { return Tag() == kJsonTagDouble; }
  bool IsString() const { return isInlineString_ || Tag() == kJsonTagString; }
  bool IsArray() const { return Tag() == kJsonTagArray; }
  bool IsObject() const { return Tag() == kJsonTagObject; }
  bool IsNull() const { return Tag() == kJsonTagNull; }
  bool IsUndefined() const;

  // Conversions; d is returned for missing values and unsuitable kinds.
  // Booleans, integers and doubles (NaN is true).
  bool AsBool(bool d) const;
  // Integers; booleans as 0/1; strings read entirely as base-10 integers.
  int64_t AsInt64(int64_t d) const;
  // Integers within -2^31 .. 2^32-1 as their low 32 bits; booleans; strings
  // as the low 32 bits of AsInt64.
  int32_t AsInt32(int32_t d) const;
  // Numbers; booleans as 1.0/0.0; strings read entirely in the C locale.
  double AsDouble(double d) const;
  // Text of strings; decimal text of integers and booleans; "%f" text of
  // doubles; d (borrowed) otherwise. The narrow form is made with d as fallback.
  CJsonString AsString(const char* d) const;
  // As AsString, with the wide form made and d as fallback.
  CJsonString AsWideString(const wchar_t* d) const;

  // Element or member count of an array or object; 0 otherwise.
  uint32_t Size() const;
  // Array element i, or object member value i in document order.
  CJsonValue At(uint32_t i) const;
  // Object: key of member i as an inline string (it keeps the tape alive).
  // Array: inline integer i.
  CJsonValue KeyAt(uint32_t i) const;
  // Value of the first member (in document order for up to 32 members; any
  // equal one beyond, in practice the first) whose key equals key's text;
  // key must be a string handle.
  CJsonValue GetMember(const CJsonValue& key) const;
  CJsonValue GetMember(const char* key) const;
  CJsonValue FindMember(const CJsonValue& key) const;

  // The shared tape (empty unless this is a tape value) and the record offset.
  const std::shared_ptr<CBuffer>& Document() const { return document_; }
  uint32_t Position() const { return position_; }
  bool IsWide() const { return isWide_; }

 private:
  friend class CJsonParser;
  friend class CJsonMemberIterator;

  // Tag of the tape record, or -1 for non-tape handles and bad positions.
  int Tag() const;
  // Start of the tape record when `size` bytes from position lie in the tape.
  const uint8_t* Record(uint64_t size) const;
  // Text and length of a tape string record at offset, or null.
  const char* TapeText(uint32_t offset, uint32_t* length) const;
  // Text of an inline or tape string, or null (length set).
  const char* StringText(CJsonString* keep, int32_t* length) const;
  // The text behind AsString and AsWideString into `out`, a number's decimal
  // text made by `numberText`; false when the value has no text.
  bool ValueText(CJsonString (*numberText)(const std::string&), CJsonString* out) const;
  CJsonValue TapeHandle(uint32_t offset) const;

  std::shared_ptr<CBuffer> document_;
  uint32_t position_ = kJsonNoValue;
  bool isInlineInteger_ = false;
  bool isInlineString_ = false;
  bool isWide_ = false;
  int64_t inlineInteger_ = 0;
  CJsonString inlineString_;
};

// Walks the elements of an array or the members of an object.
class CJsonMemberIterator {
 public:
  // Positions on the first element or member; at the end at once for an
  // empty container or a value that is neither.
  CJsonMemberIterator& Begin(const CJsonValue& container);
  // Makes this an end iterator.
  CJsonMemberIterator& InitEnd();
  // Moves to the next element or member (or the end).
  CJsonMemberIterator& Next();
  // Key of the current object member; empty for arrays and at the end.
  CJsonString Key() const { return key_; }
  // The current element or member value.
  const CJsonValue& Value() const { return current_; }
  bool AtEnd() const { return current_.position_ == kJsonNoValue; }
  // False when both are at the end; otherwise true when the documents or the
  // positions differ.
  bool NotEqual(const CJsonMemberIterator& other) const;

 private:
  CJsonValue current_;
  uint64_t elementCursor_ = 0;  // tape offset of the next element offset, 0 if none
  uint64_t pairCursor_ = 0;     // tape offset of the next pair, 0 if none
  uint32_t remaining_ = 0;
  CJsonString key_;
};
