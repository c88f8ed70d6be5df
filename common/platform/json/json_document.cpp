// JSON document handles: kind tests, conversions, navigation and member lookup on the tape.
#include "common/platform/json/json_document.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>
#include <string>

#include "common/platform/text/buffer.h"
#include "common/platform/text/charset.h"

namespace {

uint32_t LoadU32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t LoadU64(const uint8_t* p) { return uint64_t{LoadU32(p)} | uint64_t{LoadU32(p + 4)} << 32; }

int64_t LoadI64(const uint8_t* p) { return static_cast<int64_t>(LoadU64(p)); }

double LoadF64(const uint8_t* p) {
  uint64_t bits = LoadU64(p);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Bytes [offset, offset + size) of the tape, or null when they pass its end.
const uint8_t* TapeAt(const std::shared_ptr<CBuffer>& tape, uint64_t offset, uint64_t size) {
  if (!tape || offset > tape->Length() || size > tape->Length() - offset) return nullptr;
  return tape->Data() + offset;
}

uint32_t IndexWidth(uint32_t count) {
  if (count <= 256) return 1;
  if (count <= 65536) return 2;
  return 4;
}

uint64_t ObjectRecordSize(uint32_t count) {
  uint64_t size = 5 + uint64_t{count} * 8;
  if (count > kJsonIndexThreshold) size += uint64_t{count} * IndexWidth(count);
  return size;
}

// Key order of the tape: shorter first, then bytewise.
int CompareKeys(const char* a, uint32_t aLength, const char* b, uint32_t bLength) {
  if (aLength != bLength) return aLength < bLength ? -1 : 1;
  return aLength == 0 ? 0 : std::memcmp(a, b, aLength);
}

std::string IntegerText(int64_t value) {
  char text[24];
  auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// printf "%f" in the C locale: fixed notation, six fraction digits.
std::string FixedText(double value) {
  char text[400];
  auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
  if (result.ec != std::errc()) return std::string();
  return std::string(text, result.ptr);
}

CJsonString NarrowNumberText(const std::string& text) {
  std::shared_ptr<char[]> buffer(new char[text.size() + 1]);
  std::memcpy(buffer.get(), text.c_str(), text.size() + 1);
  CJsonString s;
  s.InitFromNarrowBuffer(std::move(buffer), static_cast<int32_t>(text.size()));
  return s;
}

CJsonString WideNumberText(const std::string& text) {
  std::shared_ptr<wchar_t[]> buffer(new wchar_t[text.size() + 1]);
  for (size_t i = 0; i <= text.size(); ++i) buffer[i] = static_cast<unsigned char>(text[i]);
  CJsonString s;
  s.InitFromWideBuffer(std::move(buffer), static_cast<int32_t>(text.size()));
  return s;
}

}  // namespace

void CJsonValue::InitEmpty() { *this = CJsonValue(); }

void CJsonValue::InitFromString(const CJsonString& text) {
  *this = CJsonValue();
  isInlineString_ = true;
  inlineString_ = text;
  isWide_ = text.IsWidePrimary();
}

void CJsonValue::InitFromCString(const char* text) {
  *this = CJsonValue();
  isInlineString_ = true;
  inlineString_.InitFromCString(text);
}

// Inline integers, inline strings and the default handle carry no record, so every tape read
// through this returns null for them; the size check stops reads of a record cut short by the
// tape's end.
const uint8_t* CJsonValue::Record(uint64_t size) const {
  if (isInlineInteger_ || isInlineString_ || position_ == kJsonNoValue) return nullptr;
  return TapeAt(document_, position_, size);
}

// Returns -1 for inline handles, for kJsonNoValue and for a position at or past the tape's end, so
// every Is* test except IsInteger and IsString is false for those handles.
int CJsonValue::Tag() const {
  const uint8_t* record = Record(1);
  return record == nullptr ? -1 : record[0];
}

// True for the default handle, for a bad position and for an undefined record; inline integers and
// strings never count as undefined, even though their Tag is -1.
bool CJsonValue::IsUndefined() const {
  if (isInlineInteger_ || isInlineString_) return false;
  int tag = Tag();
  return tag < 0 || tag == kJsonTagUndefined;
}

// Checks the 5-byte header first, then that the L text bytes plus the trailing NUL fit, so the
// returned pointer can be used as a C string of length L.
const char* CJsonValue::TapeText(uint32_t offset, uint32_t* length) const {
  const uint8_t* head = TapeAt(document_, offset, 5);
  if (head == nullptr || head[0] != kJsonTagString) return nullptr;
  uint32_t n = LoadU32(head + 1);
  // The text is followed by its NUL inside the tape.
  if (TapeAt(document_, uint64_t{offset} + 5, uint64_t{n} + 1) == nullptr) return nullptr;
  *length = n;
  return reinterpret_cast<const char*>(head + 5);
}

// The child handle shares this handle's tape and wide flag; only its record offset differs.
CJsonValue CJsonValue::TapeHandle(uint32_t offset) const {
  CJsonValue v;
  v.document_ = document_;
  v.position_ = offset;
  v.isWide_ = isWide_;
  return v;
}

// For an inline string, the copy in keep holds the buffers, so the returned pointer stays valid
// only while keep lives; tape text is valid while the tape is held.
const char* CJsonValue::StringText(CJsonString* keep, int32_t* length) const {
  if (isInlineString_) {
    *keep = inlineString_;
    auto [n, text] = keep->NarrowLength();
    *length = n;
    return text;
  }
  uint32_t n = 0;
  const char* text = Tag() == kJsonTagString ? TapeText(position_, &n) : nullptr;
  // Tape lengths above INT32_MAX cannot be reported through the signed length, so such strings
  // count as having no text.
  if (text == nullptr || n > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    return nullptr;
  }
  *length = static_cast<int32_t>(n);
  return text;
}

// Inline strings have Tag -1 and so fall to the default; tape strings are never converted to a
// boolean.
bool CJsonValue::AsBool(bool d) const {
  if (isInlineInteger_) return inlineInteger_ != 0;
  switch (Tag()) {
    case kJsonTagBool:
      if (const uint8_t* r = Record(2)) return r[1] != 0;
      return d;
    case kJsonTagInteger:
      if (const uint8_t* r = Record(9)) return LoadI64(r + 1) != 0;
      return d;
    case kJsonTagDouble:
      if (const uint8_t* r = Record(9)) return LoadF64(r + 1) != 0.0;  // NaN is true
      return d;
    default:
      return d;
  }
}

// The whole text must be consumed: for example "12" gives 12 but "12x" stops at 'x' and gives d,
// and empty text gives d.
int64_t CJsonValue::AsInt64(int64_t d) const {
  if (isInlineInteger_) return inlineInteger_;
  if (isInlineString_ && inlineString_.IsWidePrimary()) {
    CJsonString s = inlineString_;
    auto [n, text] = s.WideLength();
    if (text == nullptr || n == 0) return d;
    wchar_t* end = nullptr;
    long long value = std::wcstoll(text, &end, 10);
    return end == text + n ? value : d;
  }
  // Inline narrow strings have no tape tag, so they are routed to the string case by hand.
  switch (isInlineString_ ? int{kJsonTagString} : Tag()) {
    case kJsonTagBool:
      if (const uint8_t* r = Record(2)) return r[1] != 0 ? 1 : 0;
      return d;
    case kJsonTagInteger:
      if (const uint8_t* r = Record(9)) return LoadI64(r + 1);
      return d;
    case kJsonTagString: {
      CJsonString keep;
      int32_t n = 0;
      const char* text = StringText(&keep, &n);
      if (text == nullptr || n == 0) return d;
      char* end = nullptr;
      long long value = std::strtoll(text, &end, 10);
      return end == text + n ? value : d;
    }
    default:
      return d;
  }
}

// In-range values keep their low 32 bits: for example 4294967295 becomes -1, -1 stays -1, and
// 4294967296 gives d.
int32_t CJsonValue::AsInt32(int32_t d) const {
  if (isInlineInteger_ || Tag() == kJsonTagInteger) {
    // The default 0 cannot be returned here: the test above ensures that AsInt64 finds an integer.
    int64_t value = AsInt64(0);
    if (value < -2147483648LL || value > 4294967295LL) return d;
    return static_cast<int32_t>(static_cast<uint32_t>(value));
  }
  if (IsBool()) return AsBool(false) ? 1 : 0;
  // Unlike the integer branch, no range check is made: the 64-bit result is cut to its low 32
  // bits, and unparsable text gives d.
  if (IsString()) return static_cast<int32_t>(static_cast<uint64_t>(AsInt64(d)));
  return d;
}

// Follows AsInt64 case for case, with doubles added and text read by the C-locale strtod, so "1.5"
// reads as 1.5 even where the process uses a decimal comma.
double CJsonValue::AsDouble(double d) const {
  if (isInlineInteger_) return static_cast<double>(inlineInteger_);
  if (isInlineString_ && inlineString_.IsWidePrimary()) {
    CJsonString s = inlineString_;
    auto [n, text] = s.WideLength();
    if (text == nullptr || n == 0) return d;
    wchar_t* end = nullptr;
    double value = wcstod_l(text, &end, GetCLocale());
    return end == text + n ? value : d;
  }
  switch (isInlineString_ ? int{kJsonTagString} : Tag()) {
    case kJsonTagBool:
      if (const uint8_t* r = Record(2)) return r[1] != 0 ? 1.0 : 0.0;
      return d;
    case kJsonTagInteger:
      if (const uint8_t* r = Record(9)) return static_cast<double>(LoadI64(r + 1));
      return d;
    case kJsonTagDouble:
      if (const uint8_t* r = Record(9)) return LoadF64(r + 1);
      return d;
    case kJsonTagString: {
      CJsonString keep;
      int32_t n = 0;
      const char* text = StringText(&keep, &n);
      if (text == nullptr || n == 0) return d;
      char* end = nullptr;
      double value = strtod_l(text, &end, GetCLocale());
      return end == text + n ? value : d;
    }
    default:
      return d;
  }
}

// The tests run in this order because inline handles have Tag -1. Booleans and integers become
// decimal text ("1", "-42"), and doubles become six-place fixed text (2.5 gives "2.500000").
bool CJsonValue::ValueText(CJsonString (*numberText)(const std::string&), CJsonString* out) const {
  int tag = Tag();
  if (isInlineString_) {
    *out = inlineString_;
  } else if (isInlineInteger_ || tag == kJsonTagBool || tag == kJsonTagInteger) {
    *out = numberText(IntegerText(AsInt64(0)));
  } else if (tag == kJsonTagDouble) {
    *out = numberText(FixedText(AsDouble(0.0)));
  } else if (tag == kJsonTagString) {
    uint32_t n = 0;
    const char* text = TapeText(position_, &n);
    if (text == nullptr) return false;
    // The resulting string points into the tape and keeps it alive through Document() instead of
    // copying the text.
    out->InitFromTape(Document(), text, static_cast<int32_t>(std::min<uint32_t>(n, INT32_MAX)));
  } else {
    return false;
  }
  return true;
}

// When the value has no text, the fallback string borrows d rather than copying it.
CJsonString CJsonValue::AsString(const char* d) const {
  CJsonString s;
  if (!ValueText(NarrowNumberText, &s)) s.InitFromCString(d);
  s.CStr(d);
  return s;
}

CJsonString CJsonValue::AsWideString(const wchar_t* d) const {
  CJsonString s;
  if (!ValueText(WideNumberText, &s)) s.InitFromWideCString(d);
  s.WStr(d);
  return s;
}

// Arrays and objects both keep their count in the u32 after the tag.
uint32_t CJsonValue::Size() const {
  int tag = Tag();
  if (tag != kJsonTagArray && tag != kJsonTagObject) return 0;
  const uint8_t* r = Record(5);
  return r == nullptr ? 0 : LoadU32(r + 1);
}

// Before any element is read, the whole record is checked against the tape. For example, in an
// object, member value 2 is read from byte 5 + 2 * 8 + 4 = 25 of the record; key offsets sit at +0
// of each pair.
CJsonValue CJsonValue::At(uint32_t i) const {
  int tag = Tag();
  uint32_t count = Size();
  if (i >= count) return CJsonValue();
  if (tag == kJsonTagArray) {
    const uint8_t* r = Record(5 + uint64_t{count} * 4);
    if (r == nullptr) return CJsonValue();
    return TapeHandle(LoadU32(r + 5 + uint64_t{i} * 4));
  }
  const uint8_t* r = Record(ObjectRecordSize(count));
  if (r == nullptr) return CJsonValue();
  return TapeHandle(LoadU32(r + 5 + uint64_t{i} * 8 + 4));
}

// Both branches return an inline handle, so keys from a tape key string report IsString but have
// no tape position.
CJsonValue CJsonValue::KeyAt(uint32_t i) const {
  int tag = Tag();
  uint32_t count = Size();
  CJsonValue key;
  if (i >= count) return key;
  if (tag == kJsonTagArray) {
    key.isInlineInteger_ = true;
    key.inlineInteger_ = i;
    return key;
  }
  const uint8_t* r = Record(ObjectRecordSize(count));
  uint32_t n = 0;
  // The key offset of pair i points at a string record; any other record or a bad offset gives the
  // undefined handle.
  const char* text = r == nullptr ? nullptr : TapeText(LoadU32(r + 5 + uint64_t{i} * 8), &n);
  if (text == nullptr) return key;
  key.isInlineString_ = true;
  key.inlineString_.InitFromTape(Document(), text, static_cast<int32_t>(std::min<uint32_t>(n, INT32_MAX)));
  return key;
}

CJsonValue CJsonValue::GetMember(const CJsonValue& key) const { return FindMember(key); }

CJsonValue CJsonValue::GetMember(const char* key) const {
  CJsonValue k;
  k.InitFromCString(key);
  return FindMember(k);
}

// Keys match by exact bytes under CompareKeys. Objects of up to kJsonIndexThreshold members are
// scanned in document order; larger ones use a binary search over the index that WriteContainer
// sorts by the same key order.
CJsonValue CJsonValue::FindMember(const CJsonValue& key) const {
  if (Tag() != kJsonTagObject || !key.IsString()) return CJsonValue();
  CJsonString keyText = key.AsString("");
  auto [signedLength, wanted] = keyText.NarrowLength();
  // A wide-only key has its narrow form made here; a key that yields no narrow text finds nothing.
  if (wanted == nullptr || signedLength < 0) return CJsonValue();
  auto wantedLength = static_cast<uint32_t>(signedLength);
  uint32_t count = Size();
  if (count == 0) return CJsonValue();
  const uint8_t* r = Record(ObjectRecordSize(count));
  if (r == nullptr) return CJsonValue();
  const uint8_t* pairs = r + 5;
  auto keyOf = [&](uint32_t member, uint32_t* length) {
    return TapeText(LoadU32(pairs + uint64_t{member} * 8), length);
  };
  auto valueOf = [&](uint32_t member) { return TapeHandle(LoadU32(pairs + uint64_t{member} * 8 + 4)); };

  // The first key match in document order wins, so of duplicate keys the earliest is returned.
  if (count <= kJsonIndexThreshold) {
    for (uint32_t m = 0; m < count; ++m) {
      uint32_t n = 0;
      const char* text = keyOf(m, &n);
      if (text != nullptr && CompareKeys(text, n, wanted, wantedLength) == 0) return valueOf(m);
    }
    return CJsonValue();
  }
  // The index sits right after the N pairs, and ObjectRecordSize has already checked that it lies
  // in the tape.
  const uint8_t* index = pairs + uint64_t{count} * 8;
  uint32_t width = IndexWidth(count);
  auto entry = [&](uint32_t slot) -> uint32_t {
    const uint8_t* e = index + uint64_t{slot} * width;
    if (width == 1) return e[0];
    if (width == 2) return uint32_t{e[0]} | uint32_t{e[1]} << 8;
    return LoadU32(e);
  };
  // Lower bound over the sorted index.
  uint32_t low = 0;
  uint32_t high = count;
  while (low < high) {
    uint32_t mid = low + (high - low) / 2;
    uint32_t member = entry(mid);
    uint32_t n = 0;
    // An index entry naming no member, or a key that is not a string, counts as "not less" and
    // moves the upper bound down.
    const char* text = member < count ? keyOf(member, &n) : nullptr;
    if (text != nullptr && CompareKeys(text, n, wanted, wantedLength) < 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  // Lower bound passed every key: the wanted key is greater than all of them, so it is absent.
  if (low == count) return CJsonValue();
  uint32_t member = entry(low);
  uint32_t n = 0;
  const char* text = member < count ? keyOf(member, &n) : nullptr;
  if (text == nullptr || CompareKeys(text, n, wanted, wantedLength) != 0) return CJsonValue();
  return valueOf(member);
}

// A container's record sits after the 8-byte header, so a real cursor is at least 13; this is why
// 0 can mean "no cursor" for the other kind.
CJsonMemberIterator& CJsonMemberIterator::Begin(const CJsonValue& container) {
  current_ = container;
  key_.Clear();
  elementCursor_ = pairCursor_ = 0;
  remaining_ = 0;
  uint32_t count = container.Size();
  // The whole element or pair table is checked once here, so Next only has to re-check each slot
  // it reads.
  if (container.IsArray() && container.Record(5 + uint64_t{count} * 4) != nullptr) {
    elementCursor_ = uint64_t{container.position_} + 5;
    remaining_ = count;
  } else if (container.IsObject() && container.Record(ObjectRecordSize(count)) != nullptr) {
    pairCursor_ = uint64_t{container.position_} + 5;
    remaining_ = count;
  }
  // The iterator reuses current_ for every element, so any inline state copied from the container
  // is dropped to keep it a plain tape handle.
  current_.isInlineInteger_ = current_.isInlineString_ = false;
  current_.inlineString_.Clear();
  // Loads the first element or member at once; for an empty container Next finds remaining_ 0 and
  // goes straight to the end state.
  return Next();
}

CJsonMemberIterator& CJsonMemberIterator::InitEnd() {
  *this = CJsonMemberIterator();
  return *this;
}

// Each call uses one slot of remaining_; a slot that cannot be read leaves the position at
// kJsonNoValue, so the iterator then reports AtEnd early.
CJsonMemberIterator& CJsonMemberIterator::Next() {
  if (remaining_ == 0) {
    current_.position_ = kJsonNoValue;
    key_.Clear();
    return *this;
  }
  --remaining_;
  if (elementCursor_ != 0) {
    const uint8_t* at = TapeAt(current_.document_, elementCursor_, 4);
    current_.position_ = at == nullptr ? kJsonNoValue : LoadU32(at);
    elementCursor_ += 4;
  } else {
    const uint8_t* at = TapeAt(current_.document_, pairCursor_, 8);
    // A pair holds the key offset and then the value offset; the value becomes current_ and the
    // key is decoded into key_.
    current_.position_ = at == nullptr ? kJsonNoValue : LoadU32(at + 4);
    uint32_t n = 0;
    const char* text = at == nullptr ? nullptr : current_.TapeText(LoadU32(at), &n);
    if (text != nullptr) {
      key_.InitFromTape(current_.Document(), text, static_cast<int32_t>(std::min<uint32_t>(n, INT32_MAX)));
    } else {
      key_.Clear();
    }
    pairCursor_ += 8;
  }
  return *this;
}

// Any two end iterators compare equal whatever their documents. Two live iterators differ when
// their tape or current record offset differ.
bool CJsonMemberIterator::NotEqual(const CJsonMemberIterator& other) const {
  if (AtEnd() && other.AtEnd()) return false;
  return current_.document_ != other.current_.document_ ||
         current_.position_ != other.current_.position_;
}
