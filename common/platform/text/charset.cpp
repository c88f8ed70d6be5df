// Character-set conversions (iconv, the C library's multibyte functions, and
// hand-written UTF-8 encoding) and the process-wide C locale.
#include "common/platform/text/charset.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "common/platform/text/strings.h"

namespace {

// The value iconv_open returns when it cannot create a converter.
const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

void CloseConverter(iconv_t cd) {
  // iconv_close fails only for a descriptor that is not open, which a sound process never passes.
  if (iconv_close(cd) != 0) std::abort();
}

// Opens from -> to; empty names stand for the locale's code set (the target
// with transliteration). Ends the process when neither form can be opened.
iconv_t OpenConverter(const char* from, const char* to) {
  const bool emptyFrom = from == nullptr || *from == 0;
  const bool emptyTo = to == nullptr || *to == 0;
  // The first attempt passes the empty name, which some iconv implementations read as the locale's
  // code set; the retry below spells the code set out from nl_langinfo.
  iconv_t cd = iconv_open(emptyTo ? "//TRANSLIT" : to, emptyFrom ? "" : from);
  if (cd != kNoConverter) return cd;
  const char* codeset = nl_langinfo(CODESET);
  char target[64];
  // StrFormat cuts a code-set name that would overflow the 64-byte target instead of writing past
  // it.
  if (emptyTo) StrFormat(target, sizeof target, "%s//TRANSLIT", codeset);
  cd = iconv_open(emptyTo ? target : to, emptyFrom ? codeset : from);
  if (cd == kNoConverter) std::abort();
  return cd;
}

size_t NarrowLength(const char* text, int64_t length) {
  if (text == nullptr) return 0;
  // A negative length means the text runs to its terminator; a null text counts as empty whatever
  // the length.
  return length < 0 ? std::strlen(text) : static_cast<size_t>(length);
}

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Value of n hexadecimal digits at p, or -1 when one is not a digit.
long HexDigits(const unsigned char* p, size_t n) {
  long v = 0;
  for (size_t i = 0; i < n; ++i) {
    int d = HexValue(p[i]);
    if (d < 0) return -1;
    // Example: "4A" gives 4 * 16 + 10 = 74.
    v = v * 16 + d;
  }
  return v;
}

// Length of the UTF-8 form of a unit, bit 31 ignored.
size_t Utf8FormLength(uint32_t u) {
  u &= 0x7FFFFFFFu;
  // Each threshold is the first value that needs one more byte; example: U+20AC is below 0x10000
  // and takes 3 bytes.
  if (u < 0x80) return 1;
  if (u < 0x800) return 2;
  if (u < 0x10000) return 3;
  if (u < 0x200000) return 4;
  if (u < 0x4000000) return 5;
  return 6;
}

}  // namespace

size_t Utf16Length(const char16_t* text) {
  if (text == nullptr) return 0;
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

void WideToMultiByte(const wchar_t* src, char* dst, size_t size) {
  if (dst == nullptr || size == 0) return;
  if (src == nullptr) {
    dst[0] = 0;
    return;
  }
  std::mbstate_t state{};
  const wchar_t* cursor = src;
  // wcsrtombs writes at most size bytes and sets cursor to null only when it also wrote the
  // terminator; otherwise r bytes are in the buffer without one.
  size_t r = std::wcsrtombs(dst, &cursor, size, &state);
  if (r == static_cast<size_t>(-1)) {
    dst[0] = 0;
  } else if (cursor != nullptr) {
    // Stopped before the terminator: the buffer is full or the next
    // character did not fit.
    dst[r < size ? r : size - 1] = 0;
  }
}

void MultiByteToWide(const char* src, wchar_t* dst, size_t size) {
  if (dst == nullptr || size == 0) return;
  if (src == nullptr) {
    dst[0] = 0;
    return;
  }
  std::mbstate_t state{};
  const char* cursor = src;
  // Same contract as wcsrtombs above, with size counted in wide units.
  size_t r = std::mbsrtowcs(dst, &cursor, size, &state);
  if (r == static_cast<size_t>(-1)) {
    dst[0] = 0;
  } else if (cursor != nullptr) {
    dst[r < size ? r : size - 1] = 0;
  }
}

char* IconvConvert(const char* from, const char* to, const char* in, size_t inLen, char* out,
                   size_t outSize, size_t skip) {
  iconv_t cd = OpenConverter(from, to);
  char* inPos = const_cast<char*>(in);
  size_t inLeft = in == nullptr ? 0 : inLen;
  char* outPos = out;
  size_t outLeft = out == nullptr ? 0 : outSize;
  while (inLeft > 0) {
    // A result other than -1 means all input was converted.
    if (iconv(cd, &inPos, &inLeft, &outPos, &outLeft) != static_cast<size_t>(-1)) break;
    // E2BIG: the output is full; EINVAL: the input ends inside a sequence. Both keep what was
    // written so far.
    if (errno == E2BIG || errno == EINVAL) break;
    // An errno other than these three is not in iconv's contract.
    if (errno != EILSEQ) std::abort();
    // A skip of 0 would retry the same bytes forever.
    if (skip == 0 || skip >= inLeft) break;
    inPos += skip;
    inLeft -= skip;
  }
  CloseConverter(cd);
  return outPos;
}

void Utf16ToUtf8(const char16_t* src, char* dst, size_t size) {
  if (dst == nullptr || size == 0) return;
  size_t bytes = 2 * Utf16Length(src);
  // One byte is held back for the terminator, and an invalid sequence is stepped over one 16-bit
  // unit (two bytes) at a time.
  char* end = IconvConvert("UTF-16LE", "", reinterpret_cast<const char*>(src), bytes, dst,
                           size - 1, 2);
  *end = 0;
}

void Utf8ToUtf16(const char* src, char16_t* dst, size_t size) {
  if (dst == nullptr || size == 0) return;
  char* out = reinterpret_cast<char*>(dst);
  // 2 * size - 2 bytes leave room for one zero unit after the output, which the next lines place
  // at end / 2.
  char* end = IconvConvert("", "UTF-16LE", src, NarrowLength(src, -1), out, 2 * size - 2, 1);
  size_t units = static_cast<size_t>(end - out) / 2;
  dst[units] = 0;
}

std::u16string& Utf8ToU16String(std::u16string& out, const char* src, int64_t length) {
  out.clear();
  size_t len = NarrowLength(src, length);
  if (len == 0) return out;
  // Room for two units per input byte; example: "é" is 2 bytes, gets 4 units of room, and the
  // string is cut back to the 1 unit written.
  out.assign(2 * len, u'\0');
  char* begin = reinterpret_cast<char*>(out.data());
  char* end = IconvConvert("", "UTF-16LE", src, len, begin, 4 * len, 1);
  out.resize(static_cast<size_t>(end - begin) / 2);
  return out;
}

std::u16string Utf8ToU16String(const char* src, int64_t length) {
  std::u16string out;
  Utf8ToU16String(out, src, length);
  return out;
}

size_t Utf8ToWide(const char* src, wchar_t* dst, size_t size) {
  if (src == nullptr) return 0;
  if (dst == nullptr || size == 0) {
    size_t starts = 0;
    for (const char* p = src; *p != 0; ++p) {
      // Counts bytes that are not continuation bytes (10xxxxxx); example: "aé" is 61 C3 A9, two
      // starts, so 3 units are reported.
      if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) ++starts;
    }
    return starts + 1;
  }
  static_assert(sizeof(wchar_t) == 4, "wide text is UCS-4");
  iconv_t cd = iconv_open("UCS-4LE", "UTF8");
  // Some iconv implementations lack the UCS-4LE name; WCHAR_T is the implementation's own wide
  // form, checked above to be 4 bytes.
  if (cd == kNoConverter) cd = iconv_open("WCHAR_T", "UTF8");
  if (cd == kNoConverter) std::abort();
  char* inPos = const_cast<char*>(src);
  size_t inLeft = std::strlen(src);
  char* out = reinterpret_cast<char*>(dst);
  char* outPos = out;
  // One unit is held back so the terminator always fits.
  size_t outLeft = (size - 1) * sizeof(wchar_t);
  bool ok = iconv(cd, &inPos, &inLeft, &outPos, &outLeft) != static_cast<size_t>(-1);
  CloseConverter(cd);
  size_t units = static_cast<size_t>(outPos - out) / sizeof(wchar_t);
  dst[units] = 0;
  // False covers both a full output and an invalid sequence; the units converted before the stop
  // stay in dst, terminated.
  return ok ? units + 1 : 0;
}

size_t WideToUtf8(const wchar_t* src, char* dst, size_t size) {
  if (src == nullptr) return 0;
  if (dst == nullptr || size == 0) {
    size_t need = 1;
    for (const wchar_t* p = src; *p != 0; ++p) need += Utf8FormLength(static_cast<uint32_t>(*p));
    return need;
  }
  size_t pos = 0;
  for (const wchar_t* p = src; *p != 0; ++p) {
    uint32_t u = static_cast<uint32_t>(*p) & 0x7FFFFFFFu;
    size_t n = Utf8FormLength(u);
    // The terminator needs its own byte, so the form must end by size - 1.
    if (pos + n > size - 1) {
      dst[pos] = 0;
      return 0;
    }
    if (n == 1) {
      dst[pos] = static_cast<char>(u);
    } else {
      // Lead byte: n one-bits, a zero, then the top bits of the value.
      static const unsigned char kLead[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
      // Continuation bytes are filled from the last one back, 6 bits each; example: U+20AC writes
      // AC, then 82, leaving 2 for the lead E0 | 2 = E2.
      for (size_t i = n - 1; i > 0; --i) {
        dst[pos + i] = static_cast<char>(0x80 | (u & 0x3F));
        u >>= 6;
      }
      dst[pos] = static_cast<char>(kLead[n] | u);
    }
    pos += n;
  }
  dst[pos] = 0;
  return pos + 1;
}

size_t UrlDecodeToWide(const char* src, int64_t length, wchar_t* dst, size_t size) {
  if (dst == nullptr || size == 0) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(src);
  size_t left = NarrowLength(src, length);
  size_t written = 0;
  while (left > 0 && written < size - 1) {
    long value = -1;
    size_t used = 1;
    if (*p == '%') {
      // %uXXXX is tried first; when it is cut short or holds a non-digit, the two-digit form is
      // tried on the same '%'.
      if (left >= 6 && (p[1] == 'u' || p[1] == 'U')) {
        value = HexDigits(p + 2, 4);
        used = 6;
      }
      if (value < 0 && left >= 3) {
        value = HexDigits(p + 1, 2);
        used = 3;
      }
      // Example: "%zz" yields '%' with used 1, and the two z bytes follow as themselves.
      if (value < 0) {
        value = '%';
        used = 1;
      }
    } else {
      // Text is expected in ASCII; a byte from 0x80 up stands for its own value.
      value = *p;
    }
    dst[written++] = static_cast<wchar_t>(value);
    p += used;
    left -= used;
  }
  dst[written] = 0;
  return written;
}

locale_t GetCLocale() {
  static std::once_flag once;
  static locale_t locale = nullptr;
  // call_once makes concurrent first callers wait for a single newlocale; the function-local
  // statics keep the result for the life of the process.
  std::call_once(once, [] {
    // With an empty category mask and no base locale, POSIX takes every category from the POSIX
    // locale, so the environment's "" does not affect the result.
    locale = newlocale(0, "", nullptr);
    // Number parsing depends on it; without it the process cannot work sanely.
    if (locale == nullptr) std::abort();
  });
  return locale;
}
