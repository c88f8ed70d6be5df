// CJsonString: narrow (UTF-8) and wide JSON text, borrowed or shared, converted on demand.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

class CBuffer;

// Carries a narrow form and a wide form, either of which may be missing; the
// missing one is made on first request. The text is borrowed (the owner of the
// memory keeps it alive) or shared through reference-counted owners, so that
// copies are cheap and text read from a tape keeps the tape alive. Copies
// share the owners; a lazy conversion fills only the object that asks for it.
// One thread at a time per object.
class CJsonString {
 public:
  CJsonString() = default;
  CJsonString(const CJsonString&) = default;
  CJsonString(CJsonString&&) noexcept = default;
  CJsonString& operator=(const CJsonString&) = default;
  CJsonString& operator=(CJsonString&&) noexcept = default;
  ~CJsonString() = default;

  // Borrows NUL-terminated narrow text (length -1: strlen). The caller keeps
  // the text alive. A null text gives a string without text.
  void InitFromCString(const char* text, int32_t length = -1);
  // Borrows NUL-terminated wide text (length -1: wcslen); wide primary.
  void InitFromWideCString(const wchar_t* text, int32_t length = -1);
  // Owns NUL-terminated narrow text through buffer (length -1: strlen).
  void InitFromNarrowBuffer(std::shared_ptr<const char[]> buffer, int32_t length = -1);
  // Owns NUL-terminated wide text through buffer (length -1: wcslen); wide primary.
  void InitFromWideBuffer(std::shared_ptr<const wchar_t[]> buffer, int32_t length = -1);
  // Narrow text inside a parsed document's tape; takes a share of the tape so
  // that the text outlives every handle. text must point into it and be
  // NUL-terminated after length bytes (it may hold NUL bytes before).
  void InitFromTape(const std::shared_ptr<CBuffer>& tape, const char* text, int32_t length);

  // Length in elements of the primary form: wide units when made from wide
  // text, else narrow bytes.
  int32_t Length() const { return isWidePrimary_ ? wideLength_ : narrowLength_; }
  bool IsWidePrimary() const { return isWidePrimary_; }

  // Narrow text. Converts the wide form when the narrow one is missing; when
  // that fails, d becomes the narrow form (borrowed) and is returned. Null
  // when the string holds no text at all. Valid while this object (or a copy
  // sharing the owner) lives and is not re-initialised.
  const char* CStr(const char* d);
  // Wide text; the mirror image of CStr (invalid UTF-8 gives d).
  const wchar_t* WStr(const wchar_t* d);

  // (length, text) of the narrow form, converting first; (0, null) when there
  // is no text or the conversion fails (the form then stays missing).
  std::pair<int32_t, const char*> NarrowLength();
  // (length, text) of the wide form, likewise.
  std::pair<int32_t, const wchar_t*> WideLength();

  // Releases both owners and empties every field.
  void Clear();

 private:
  bool MakeNarrow();
  bool MakeWide();

  std::shared_ptr<const char[]> narrowOwner_;
  std::shared_ptr<const wchar_t[]> wideOwner_;
  const char* narrowText_ = nullptr;
  const wchar_t* wideText_ = nullptr;
  int32_t narrowLength_ = 0;
  int32_t wideLength_ = 0;
  bool isWidePrimary_ = false;
};
