// CJsonString: initialisation, lazy narrow/wide conversion and release.
#include "common/platform/json/json_string.h"

#include <cstring>
#include <cwchar>
#include <limits>

#include "common/platform/text/buffer.h"
#include "common/platform/text/charset.h"

namespace {

// Saturates a size_t length at INT32_MAX, so very long text gets the largest storable length
// instead of a wrapped or negative one.
int32_t ClampLength(size_t n) {
  constexpr auto kMax = static_cast<size_t>(std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(n > kMax ? kMax : n);
}

}  // namespace

void CJsonString::InitFromCString(const char* text, int32_t length) {
  // Clear drops any previous owner and resets isWidePrimary_, so re-initialising never mixes forms
  // or ownership from an earlier text.
  Clear();
  narrowText_ = text;
  if (text != nullptr) narrowLength_ = length < 0 ? ClampLength(std::strlen(text)) : length;
}

void CJsonString::InitFromWideCString(const wchar_t* text, int32_t length) {
  Clear();
  // Wide primary makes Length report wide units instead of narrow bytes.
  isWidePrimary_ = true;
  wideText_ = text;
  if (text != nullptr) wideLength_ = length < 0 ? ClampLength(std::wcslen(text)) : length;
}

void CJsonString::InitFromNarrowBuffer(std::shared_ptr<const char[]> buffer, int32_t length) {
  Clear();
  narrowOwner_ = std::move(buffer);
  narrowText_ = narrowOwner_.get();
  if (narrowText_ != nullptr) {
    narrowLength_ = length < 0 ? ClampLength(std::strlen(narrowText_)) : length;
  }
}

void CJsonString::InitFromWideBuffer(std::shared_ptr<const wchar_t[]> buffer, int32_t length) {
  Clear();
  isWidePrimary_ = true;
  wideOwner_ = std::move(buffer);
  wideText_ = wideOwner_.get();
  if (wideText_ != nullptr) {
    wideLength_ = length < 0 ? ClampLength(std::wcslen(wideText_)) : length;
  }
}

void CJsonString::InitFromTape(const std::shared_ptr<CBuffer>& tape, const char* text, int32_t length) {
  Clear();
  // Aliasing share: the count is the tape's, the pointer the text's.
  narrowOwner_ = std::shared_ptr<const char[]>(tape, text);
  narrowText_ = text;
  // The length is not measured with strlen because tape text may hold NUL bytes before its
  // terminator; a null text or a negative length gives 0.
  narrowLength_ = text == nullptr || length < 0 ? 0 : length;
}

bool CJsonString::MakeNarrow() {
  // Two passes: the first call without a buffer returns the size including the terminator; 0 or a
  // size beyond INT32_MAX refuses the conversion and leaves the narrow form missing.
  uint64_t need = WideToUtf8(wideText_, nullptr, 0);
  if (need == 0 || need > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
  std::shared_ptr<char[]> buffer(new char[need]);
  uint64_t written = WideToUtf8(wideText_, buffer.get(), need);
  if (written == 0) return false;
  narrowText_ = buffer.get();
  // The converter's count includes the terminator, so one is subtracted for the stored length.
  narrowLength_ = static_cast<int32_t>(written - 1);
  narrowOwner_ = std::move(buffer);
  return true;
}

bool CJsonString::MakeWide() {
  // Mirror of MakeNarrow for the narrow-to-wide direction, with the same size limits.
  uint64_t need = Utf8ToWide(narrowText_, nullptr, 0);
  if (need == 0 || need > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
  std::shared_ptr<wchar_t[]> buffer(new wchar_t[need]);
  uint64_t written = Utf8ToWide(narrowText_, buffer.get(), need);
  if (written == 0) return false;
  wideText_ = buffer.get();
  wideLength_ = static_cast<int32_t>(written - 1);
  wideOwner_ = std::move(buffer);
  return true;
}

const char* CJsonString::CStr(const char* d) {
  if (narrowText_ != nullptr) return narrowText_;
  if (wideText_ == nullptr) return nullptr;
  if (MakeNarrow()) return narrowText_;
  // When conversion fails, d is kept as the borrowed narrow form, so later calls return d at once
  // without retrying; d must stay alive as long as the string is used.
  narrowText_ = d;
  narrowLength_ = d == nullptr ? 0 : ClampLength(std::strlen(d));
  return d;
}

const wchar_t* CJsonString::WStr(const wchar_t* d) {
  if (wideText_ != nullptr) return wideText_;
  if (narrowText_ == nullptr) return nullptr;
  if (MakeWide()) return wideText_;
  wideText_ = d;
  wideLength_ = d == nullptr ? 0 : ClampLength(std::wcslen(d));
  return d;
}

std::pair<int32_t, const char*> CJsonString::NarrowLength() {
  // Converts only when the narrow form is missing and a wide one exists; unlike CStr, a failed
  // conversion leaves the narrow form null rather than substituting a default.
  if (narrowText_ == nullptr && (wideText_ == nullptr || !MakeNarrow())) return {0, nullptr};
  return {narrowLength_, narrowText_};
}

std::pair<int32_t, const wchar_t*> CJsonString::WideLength() {
  if (wideText_ == nullptr && (narrowText_ == nullptr || !MakeWide())) return {0, nullptr};
  return {wideLength_, wideText_};
}

void CJsonString::Clear() {
  narrowOwner_.reset();
  wideOwner_.reset();
  narrowText_ = nullptr;
  wideText_ = nullptr;
  narrowLength_ = 0;
  wideLength_ = 0;
  isWidePrimary_ = false;
}
