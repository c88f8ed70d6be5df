// libFuzzer target: JSON text through the parser, the value handles and the writer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/platform/json/json_document.h"
#include "common/platform/json/json_writer.h"

namespace {

// Reads every value the way callers do: kinds, conversions, lookups by the
// document's own keys and by index, iteration. Depth is bounded by the parser.
void Walk(const CJsonValue& v, int depth) {
  (void)v.AsBool(false);
  (void)v.AsInt32(0);
  (void)v.AsInt64(0);
  (void)v.AsDouble(0.0);
  CJsonString narrow = v.AsString("");
  (void)narrow.NarrowLength();
  CJsonString wide = v.AsWideString(L"");
  (void)wide.CStr("");
  uint32_t count = v.Size();
  for (uint32_t i = 0; i < count && i < 64; ++i) {
    CJsonValue key = v.KeyAt(i);
    CJsonValue member = v.At(i);
    if (v.IsObject()) {
      CJsonValue found = v.GetMember(key);
      if (found.IsUndefined()) __builtin_trap();  // every key must be found
    }
    if (depth < 64) Walk(member, depth + 1);
  }
  CJsonMemberIterator it;
  uint32_t seen = 0;
  for (it.Begin(v); !it.AtEnd() && seen < 64; it.Next(), ++seen) (void)it.Key().Length();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A length of 0 asks the parser to measure a terminated text; fuzz input
  // is not terminated.
  if (size == 0) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  for (uint32_t flags : {0u, 1u}) {
    CJsonValue root = CJsonValue::Parse(text, size, flags, kJsonDefaultDepthLimit);
    if (root.IsUndefined()) {
      if (root.Document() != nullptr) __builtin_trap();
      continue;
    }
    Walk(root, 0);
    std::string compact = JsonValueToString(root);
    CJsonWriter pretty(true);
    pretty.WriteValue(root, nullptr, 1000, 0);
    std::string full = pretty.Text();
    // Text written at full depth parses again.
    if (CJsonValue::Parse(full.data(), full.size(), 0, 1000).IsUndefined() && !full.empty()) {
      __builtin_trap();
    }
  }
  return 0;
}
