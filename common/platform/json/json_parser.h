// CJsonParser: reads JSON text into a document tape (entry point: CJsonValue::Parse).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "common/platform/text/buffer.h"
#include "common/platform/json/json_document.h"

// One parse of one text. Reads untrusted text through a bounds-checked
// cursor; nesting is kept on an explicit stack, so deep input costs heap, not
// call stack, and is refused at the depth limit. Children are written before
// their containers; members are collected per container and written as one
// record when it closes.
class CJsonParser {
 public:
  // See CJsonValue::Parse.
  static CJsonValue Parse(const char* text, uint64_t length, uint32_t flags, uint32_t depthLimit,
                          const JsonStringHook& hook);

 private:
  struct RecordLess {
    const CBuffer* tape;
    bool operator()(const std::pair<uint32_t, uint32_t>& a,
                    const std::pair<uint32_t, uint32_t>& b) const;
  };

  // An open array or object.
  struct Container {
    bool isObject = false;
    uint32_t depth = 0;           // remaining depth of this container
    uint32_t pendingKey = 0;      // object: offset of the key whose value comes next
    std::vector<uint32_t> items;  // array: element offsets; object: key, value, key, value...
  };

  CJsonParser(const char* text, uint64_t length, CBuffer* tape, uint32_t flags,
              const JsonStringHook& hook);

  bool Run(uint32_t depthLimit, uint32_t* root);

  int Peek() const { return remaining_ > 0 ? static_cast<unsigned char>(*cursor_) : -1; }
  void Advance(uint64_t n = 1) {
    cursor_ += n;
    remaining_ -= n;
  }
  void SkipWhitespace();
  bool Literal(const char* word, uint64_t n);

  // Each appends one record and returns its start offset through *offset.
  bool ParseScalar(uint64_t* offset);
  bool ParseString(bool isValue, uint64_t* offset);
  bool ParseNumber(uint64_t* offset);
  bool WriteContainer(const Container& c, uint64_t* offset);

  // Ends a record that a container (or the document) refers to: size check,
  // sharing of equal records, marker. Returns the offset to refer to.
  bool FinishRecord(uint64_t offset, uint32_t* finished);
  bool AppendMarker();
  bool Put(const void* data, uint64_t n) { return tape_->Append(data, n) != kBufferFailed; }
  bool PutByte(uint8_t b) { return Put(&b, 1); }
  bool PutU32(uint32_t v);

  const char* cursor_;
  uint64_t remaining_;
  CBuffer* tape_;
  uint32_t flags_;
  uint32_t lastMarker_ = 0;
  bool markerWritten_ = false;
  const JsonStringHook& stringHook_;
  std::unique_ptr<std::set<std::pair<uint32_t, uint32_t>, RecordLess>> sharedRecords_;
};
