// Bounded NUL-terminated text functions.
#include "common/platform/text/strings.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

template <typename Ch>
size_t BoundedLength(const Ch* text, size_t max) {
  size_t n = 0;
  while (n < max && text[n] != 0) ++n;
  return n;
}

template <typename Ch>
size_t Length(const Ch* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

template <typename Ch>
Ch* CopyImpl(Ch* dst, size_t size, const Ch* src) {
  if (dst == nullptr || size == 0) return dst;
  // At most size - 1 elements are taken, keeping one for the terminator; a null source gives an
  // empty text.
  size_t n = src == nullptr ? 0 : BoundedLength(src, size - 1);
  // memmove because source and destination may overlap.
  if (n != 0) std::memmove(dst, src, n * sizeof(Ch));
  dst[n] = 0;
  return dst;
}

template <typename Ch>
Ch* AppendImpl(Ch* dst, size_t size, const Ch* src) {
  if (dst == nullptr || size == 0) return dst;
  // Bounded so that an unterminated buffer is never read past its end.
  size_t present = BoundedLength(dst, size);
  // present == size means the destination is unterminated, present == size - 1 that it is full;
  // either way nothing is appended.
  if (present >= size - 1) return dst;
  size_t n = src == nullptr ? 0 : BoundedLength(src, size - 1 - present);
  if (n != 0) std::memmove(dst + present, src, n * sizeof(Ch));
  dst[present + n] = 0;
  return dst;
}

// Copies up to n bytes of src into dst, zero-filling after src's end.
void CopyZeroFilled(char* dst, const char* src, size_t n) {
  size_t len = src == nullptr ? 0 : BoundedLength(src, n);
  if (len != 0) std::memmove(dst, src, len);
  // Zero-fills the rest of the n bytes, as strncpy does; example: src "ab" with n 5 writes a, b
  // and three zero bytes.
  std::memset(dst + len, 0, n - len);
}

// Folds ASCII letters only; every other value, including bytes from 0x80 up, compares as it is.
inline int FoldLower(int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

template <typename Ch, typename Value>
int64_t CompareImpl(const Ch* a, const Ch* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // Value sets how bytes compare: as signed char, bytes from 0x80 up are negative and sort
    // before ASCII; as unsigned char they sort after it.
    int64_t ca = FoldLower(static_cast<Value>(a[i]));
    int64_t cb = FoldLower(static_cast<Value>(b[i]));
    if (ca != cb) return ca - cb;
    // Both strings ended here at the same position, so they are equal.
    if (ca == 0) return 0;
  }
  return 0;
}

int32_t Clamp32(int64_t d) {
  // Wide units give differences beyond the 32-bit range, so the result is clamped to keep only its
  // sign and order.
  if (d > INT32_MAX) return INT32_MAX;
  if (d < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(d);
}

template <typename Text>
int ParseUnsigned32(const char* text, uint32_t* value, Text* end, int base) {
  if (text == nullptr) return -1;
  // errno is restored when no digits were read, so a parse that fails for want of digits does not
  // change it.
  int saved = errno;
  char* stop = nullptr;
  unsigned long v = std::strtoul(text, &stop, base);
  // end is set also when the parse fails, to where strtoul stopped.
  if (end != nullptr) *end = stop;
  if (stop == text) {
    errno = saved;
    return -1;
  }
  // ULONG_MAX is treated as overflow even when the text spells it out; strtoul also maps "-1" to
  // ULONG_MAX, so it is refused here too.
  if (v == ULONG_MAX || v > UINT32_MAX) {
    errno = ERANGE;
    return -1;
  }
  if (value != nullptr) *value = static_cast<uint32_t>(v);
  return 0;
}

template <typename Text>
int ParseSigned32(const char* text, int32_t* value, Text* end, int base) {
  if (text == nullptr) return -1;
  int saved = errno;
  char* stop = nullptr;
  long v = std::strtol(text, &stop, base);
  if (end != nullptr) *end = stop;
  if (stop == text) {
    errno = saved;
    return -1;
  }
  // LONG_MIN and LONG_MAX are what strtol returns on overflow, so both count as out of range, as
  // does any value outside 32 bits.
  if (v == LONG_MIN || v == LONG_MAX || v < INT32_MIN || v > INT32_MAX) {
    errno = ERANGE;
    return -1;
  }
  if (value != nullptr) *value = static_cast<int32_t>(v);
  return 0;
}

// Keys and values longer than this are cut to this many bytes before use.
constexpr size_t kVariablePartMax = 255;

}  // namespace

char* StrCopy(char* dst, size_t size, const char* src) { return CopyImpl(dst, size, src); }

wchar_t* WStrCopy(wchar_t* dst, size_t size, const wchar_t* src) {
  return CopyImpl(dst, size, src);
}

char* StrAppend(char* dst, size_t size, const char* src) { return AppendImpl(dst, size, src); }

wchar_t* WStrAppend(wchar_t* dst, size_t size, const wchar_t* src) {
  return AppendImpl(dst, size, src);
}

char* StrCopyCount(char* dst, size_t size, const char* src, size_t n) {
  if (dst == nullptr || size == 0) return dst;
  // Example: size 8 and n 5 copy up to five bytes, zero-filled, and put the terminator at index 5.
  size_t m = n < size - 1 ? n : size - 1;
  CopyZeroFilled(dst, src, m);
  dst[m] = 0;
  return dst;
}

char* StrAppendCount(char* dst, size_t size, const char* src, size_t n) {
  if (dst == nullptr || size == 0) return dst;
  size_t present = BoundedLength(dst, size);
  // present + 1 >= size means full or unterminated; n 0 leaves the text as it is.
  if (present + 1 >= size || n == 0) return dst;
  size_t room = size - present - 1;
  size_t m = n < room ? n : room;
  CopyZeroFilled(dst + present, src, m);
  dst[present + m] = 0;
  return dst;
}

uint64_t StrFormatV(char* buf, size_t size, const char* format, va_list args) {
  if (buf == nullptr || size == 0) return 0;
  int r = std::vsnprintf(buf, size, format, args);
  // vsnprintf returns the length the whole output would have; a value of size or more means it was
  // cut.
  if (r >= 0 && static_cast<size_t>(r) < size) return static_cast<uint64_t>(r);
  buf[size - 1] = 0;
  // The returned length is what the buffer holds, not what the format would have produced.
  return size - 1;
}

uint64_t StrFormat(char* buf, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  uint64_t r = StrFormatV(buf, size, format, args);
  va_end(args);
  return r;
}

uint64_t WStrFormat(wchar_t* buf, size_t size, const wchar_t* format, ...) {
  if (buf == nullptr || size == 0) return 0;
  va_list args;
  va_start(args, format);
  int r = std::vswprintf(buf, size, format, args);
  va_end(args);
  // vswprintf returns a negative value when the output does not fit, so that case also ends in
  // this branch.
  if (r >= 0 && static_cast<size_t>(r) < size) return static_cast<uint64_t>(r);
  buf[size - 1] = 0;
  return size - 1;
}

int StrFormatUnsigned(uint64_t value, char* buf, size_t size, int base) {
  auto v = static_cast<unsigned long>(value);
  uint64_t r = base == 16 ? StrFormat(buf, size, "%lx", v) : StrFormat(buf, size, "%lu", v);
  // Returns 0 when at least one digit was written and 1 when nothing was (no buffer, or size 1).
  return r == 0 ? 1 : 0;
}

int32_t StrICmp(const char* a, const char* b) {
  return Clamp32(CompareImpl<char, signed char>(a, b, SIZE_MAX));
}

int32_t StrNICmp(const char* a, const char* b, size_t n) {
  return Clamp32(CompareImpl<char, signed char>(a, b, n));
}

int32_t StrICmpUnsigned(const char* a, const char* b) {
  return Clamp32(CompareImpl<char, unsigned char>(a, b, SIZE_MAX));
}

int32_t WStrICmp(const wchar_t* a, const wchar_t* b) {
  return Clamp32(CompareImpl<wchar_t, int32_t>(a, b, SIZE_MAX));
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  // Sizes differing rules out equality before any byte is folded.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldLower(static_cast<unsigned char>(a[i])) != FoldLower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

void StrToUpperN(char* text, size_t n) {
  if (text == nullptr) return;
  // Stops at n or at the terminator, whichever comes first.
  for (size_t i = 0; i < n && text[i] != 0; ++i) {
    if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - ('a' - 'A'));
  }
}

void StrToLowerN(char* text, size_t n) {
  if (text == nullptr) return;
  for (size_t i = 0; i < n && text[i] != 0; ++i) {
    if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] + ('a' - 'A'));
  }
}

void StrReplaceChar(char* text, char from, char to) {
  if (text == nullptr) return;
  for (; *text != 0; ++text) {
    if (*text == from) *text = to;
  }
}

char* StrTokenize(char* text, const char* delims, char** cursor) {
  if (cursor == nullptr || delims == nullptr) return nullptr;
  // A null text continues from the cursor left by the previous call, as strtok_r does.
  char* p = text != nullptr ? text : *cursor;
  if (p == nullptr) return nullptr;
  p += std::strspn(p, delims);
  // Also with an empty delimiter set: the end of the text is no token, or a
  // caller looping until null would get "" forever.
  if (*p == 0) {
    *cursor = p;
    return nullptr;
  }
  char* token = p;
  // An empty delimiter set makes the whole rest of the text one token.
  p += *delims != 0 ? std::strcspn(p, delims) : std::strlen(p);
  // The delimiter after the token is overwritten by NUL, and the cursor starts past it; example:
  // "a,,b" with "," gives "a", then "b", then null.
  if (*p != 0) {
    *p = 0;
    *cursor = p + 1;
  } else {
    *cursor = p;
  }
  return token;
}

int StrToUInt32(const char* text, uint32_t* value, const char** end, int base) {
  return ParseUnsigned32(text, value, end, base);
}

int StrToUInt32End(const char* text, uint32_t* value, char** end, int base) {
  return ParseUnsigned32(text, value, end, base);
}

int StrToInt32(const char* text, int32_t* value, const char** end, int base) {
  return ParseSigned32(text, value, end, base);
}

int StrToInt32Ex(const char* text, int32_t* value, char** end, int base) {
  return ParseSigned32(text, value, end, base);
}

bool StrReplaceVariables(char* buf, size_t size, const char* list) {
  if (list == nullptr) return false;
  if (buf == nullptr || size == 0) return false;
  if (BoundedLength(buf, size) == size) return false;  // unterminated: nothing safe to search
  bool complete = true;
  const char* rest = list;
  while (*rest != 0) {
    const char* eq = std::strchr(rest, '=');
    // The list is "key=value" pairs joined by '|'; the first part without '=' ends it.
    if (eq == nullptr) break;
    char key[kVariablePartMax + 1];
    char value[kVariablePartMax + 1];
    StrCopyCount(key, sizeof key, rest, static_cast<size_t>(eq - rest));
    const char* valueStart = eq + 1;
    const char* bar = std::strchr(valueStart, '|');
    size_t valueSpan = bar != nullptr ? static_cast<size_t>(bar - valueStart) : std::strlen(valueStart);
    StrCopyCount(value, sizeof value, valueStart, valueSpan);
    // The value runs to the next '|' or to the end of the list.
    rest = bar != nullptr ? bar + 1 : valueStart + valueSpan;

    size_t keyLen = std::strlen(key);
    size_t valueLen = std::strlen(value);
    // Searching from the start after every replacement never ends for an empty
    // key or for a value that brings its own key back; such a pair is refused.
    if (keyLen == 0 || std::strstr(value, key) != nullptr) {
      complete = false;
      continue;
    }
    // Each sound replacement removes one occurrence, and a text of size bytes
    // holds fewer than size of them; the bound only stops pathological pairs
    // whose cut values and tails keep forming the key anew.
    size_t budget = size;
    for (char* at = std::strstr(buf, key); at != nullptr; at = std::strstr(buf, key)) {
      if (budget-- == 0) {
        complete = false;
        break;
      }
      size_t offset = static_cast<size_t>(at - buf);
      size_t room = size - offset;
      size_t tail = std::strlen(at + keyLen);
      // fit is the room left for the value once the tail and its NUL are kept; example: size 16,
      // "Hi $N!" with key "$N" and value "Bob": offset 3, room 13, tail 1, fit 11 capped to 3,
      // giving "Hi Bob!".
      size_t fit = room > tail + 1 ? room - 1 - tail : 0;
      if (fit > valueLen) fit = valueLen;
      // The tail moves first so that a longer value does not overwrite it; memmove because the old
      // and new places overlap.
      std::memmove(at + fit, at + keyLen, tail);
      std::memcpy(at, value, fit);
      at[fit + tail] = 0;
      // A value cut short makes the result false, but the cut value stays in the text.
      if (fit < valueLen) complete = false;
    }
  }
  return complete;
}
