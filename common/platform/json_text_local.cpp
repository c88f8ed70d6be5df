// Private text helpers of the JSON code: UTF-8 <-> wide conversion and the C locale.
#include "common/platform/json_text_local.h"

#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>

namespace json_local {

namespace {

// Bytes needed per unit by value range, e.g. 0x7F takes 1 and 0x20AC takes 3; with bit 31 cleared
// by callers, six bytes cover every unit.
uint64_t EncodedSize(uint32_t unit) {
  if (unit < 0x80) return 1;
  if (unit < 0x800) return 2;
  if (unit < 0x10000) return 3;
  if (unit < 0x200000) return 4;
  if (unit < 0x4000000) return 5;
  return 6;
}

}  // namespace

uint64_t EncodeWideText(const wchar_t* source, char* out, uint64_t size) {
  if (source == nullptr) return 0;
  if (out == nullptr || size == 0) {
    uint64_t need = 1;
    for (const wchar_t* p = source; *p != 0; ++p) {
      need += EncodedSize(static_cast<uint32_t>(*p) & 0x7FFFFFFF);
    }
    return need;
  }
  uint64_t used = 0;
  for (const wchar_t* p = source; *p != 0; ++p) {
    uint32_t unit = static_cast<uint32_t>(*p) & 0x7FFFFFFF;
    uint64_t n = EncodedSize(unit);
    // size - 1 keeps room for the terminator; when the next unit does not fit, the part already
    // encoded is terminated and 0 is returned.
    if (used + n > size - 1) {
      out[used] = 0;
      return 0;
    }
    if (n == 1) {
      out[used] = static_cast<char>(unit);
    } else {
      // Continuation bytes are filled from the end with six bits each, then the lead gets the
      // rest: for 0xE9 that is 0xA9, then 0xC0 | 3 = 0xC3.
      static constexpr uint8_t kLead[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
      for (uint64_t i = n - 1; i > 0; --i) {
        out[used + i] = static_cast<char>(0x80 | (unit & 0x3F));
        unit >>= 6;
      }
      out[used] = static_cast<char>(kLead[n] | unit);
    }
    used += n;
  }
  out[used] = 0;
  return used + 1;
}

uint64_t DecodeUtf8Text(const char* source, wchar_t* out, uint64_t size) {
  if (source == nullptr) return 0;
  if (out == nullptr || size == 0) {
    uint64_t need = 1;
    for (const char* p = source; *p != 0; ++p) {
      // Counts each byte that starts a sequence, so the result bounds the units without validating
      // the text.
      if ((static_cast<uint8_t>(*p) & 0xC0) != 0x80) ++need;
    }
    return need;
  }
  iconv_t cd = iconv_open("UCS-4LE", "UTF8");
  // The second encoding name is tried only when the first is unavailable; having neither aborts
  // the process.
  if (cd == reinterpret_cast<iconv_t>(-1)) cd = iconv_open("WCHAR_T", "UTF8");
  if (cd == reinterpret_cast<iconv_t>(-1)) std::abort();
  char* in = const_cast<char*>(source);
  size_t inLeft = std::strlen(source);
  char* outAt = reinterpret_cast<char*>(out);
  // One output unit is held back so the terminator always fits.
  size_t outLeft = static_cast<size_t>(size - 1) * sizeof(wchar_t);
  size_t rc = iconv(cd, &in, &inLeft, &outAt, &outLeft);
  // Input left unconverted counts as failure, even when iconv itself reported no error.
  bool ok = rc != static_cast<size_t>(-1) && inLeft == 0;
  if (ok) {
    // Finish any shift state; UTF-8 has none, but a converter may want it.
    ok = iconv(cd, nullptr, nullptr, &outAt, &outLeft) != static_cast<size_t>(-1);
  }
  if (iconv_close(cd) != 0) std::abort();
  auto* end = reinterpret_cast<wchar_t*>(outAt);
  *end = 0;
  return ok ? static_cast<uint64_t>(end - out) + 1 : 0;
}

locale_t ClassicLocale() {
  static std::once_flag once;
  static locale_t locale = nullptr;
  std::call_once(once, [] {
    // An empty category mask takes nothing from the environment: the C locale.
    locale = newlocale(0, "", nullptr);
    if (locale == nullptr) locale = newlocale(LC_ALL_MASK, "C", nullptr);
    if (locale == nullptr) std::abort();
  });
  return locale;
}

}  // namespace json_local
