// Base64 encoding and tolerant decoding.
#include "common/platform/text/base64.h"

#include <cstring>

namespace {

// A character's index is its 6-bit value; "=" is only padding and has no entry.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of an alphabet character, -1 for any other byte.
struct DecodeTable {
  signed char value[256];
  // Built at compile time: every byte starts at -1 and each of the 64 characters then gets its
  // index, so a lookup by any unsigned char stays in range.
  constexpr DecodeTable() : value{} {
    for (auto& v : value) v = -1;
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  }
};
constexpr DecodeTable kDecode;

bool IsSkippedSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// Writes without a bounds check: buf needs four characters per started group of three plus the
// terminator, which Base64Encode checks. out counts the terminator.
bool Base64EncodeRaw(const void* data, size_t n, char* buf, uint64_t* out) {
  const auto* in = static_cast<const unsigned char*>(data);
  char* p = buf;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  // Example: one leftover byte 0x4D gives v = 0x4D0000, values 19 and 16, so "TQ==".
  if (n - i == 1) {
    uint32_t v = uint32_t{in[i]} << 16;
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = '=';
    *p++ = '=';
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = '=';
  }
  *p = 0;
  if (out != nullptr) *out = static_cast<uint64_t>(p - buf) + 1;
  return true;
}

bool Base64Encode(const void* data, size_t n, char* buf, size_t size, uint64_t* out) {
  if (out == nullptr) return false;
  *out = 0;
  if (data == nullptr) return false;
  // (n + 2) / 3 * 4 + 2 without overflow for any n.
  uint64_t groups = n / 3 + (n % 3 != 0 ? 1 : 0);
  // This limit keeps groups * 4 + 2 from wrapping; out = UINT64_MAX then says no size exists.
  if (groups > (UINT64_MAX - 2) / 4) {
    *out = UINT64_MAX;
    return false;
  }
  uint64_t need = groups * 4 + 2;
  // Example: n = 4 makes 2 groups, so need is 10. A null buf gives out = need as a size query.
  if (buf == nullptr || size < need) {
    *out = need;
    return false;
  }
  return Base64EncodeRaw(data, n, buf, out);
}

bool Base64Decode(const char* text, size_t length, void* buf, size_t size, uint64_t* out) {
  if (text == nullptr || out == nullptr || (buf == nullptr && size != 0)) return false;
  *out = 0;
  if (length == kBase64UpToNul) length = std::strlen(text);

  // (length + 3) / 4 * 3 without overflow.
  uint64_t estimate = uint64_t{length / 4} * 3 + (length % 4 != 0 ? 3 : 0);
  // The first estimate ignores padding; only when it is too big is the exact count worked out from
  // the trailing "=". Example: "TWE=" with size 2 gives estimate 3, then i = 3 and 0 * 3 + 3 - 1 =
  // 2, which fits. Blanks inside the text stay in the count.
  if (size < estimate) {
    size_t i = length;
    while (i > 0 && text[i - 1] == '=') --i;
    if (i % 4 != 0) estimate = uint64_t{i / 4} * 3 + i % 4 - 1;
    if (i % 4 == 0 || size < estimate) {
      *out = estimate;
      return false;
    }
  }
  if (buf == nullptr) return true;

  auto* dst = static_cast<unsigned char*>(buf);
  size_t written = 0;
  size_t pos = 0;
  bool valid = true;
  for (;;) {
    uint32_t value[4] = {};
    bool pad[4] = {};
    int got = 0;
    while (got < 4 && pos < length) {
      auto c = static_cast<unsigned char>(text[pos++]);
      // Any other byte that is neither alphabet nor "=" marks the result invalid, but decoding
      // goes on.
      if (IsSkippedSpace(c)) continue;
      if (kDecode.value[c] >= 0) {
        value[got] = static_cast<uint32_t>(kDecode.value[c]);
        pad[got++] = false;
      } else if (c == '=') {
        pad[got++] = true;
      } else {
        valid = false;
      }
    }
    // Symbols that do not fill a last group of four are dropped.
    if (got < 4) break;
    uint32_t v = (value[0] << 18) | (value[1] << 12) | (value[2] << 6) | value[3];
    size_t bytes = 0;
    bool last = true;
    // Four symbols give 3 bytes and decoding goes on; "xxx=" gives 2 and "xx==" 1, and any other
    // padding pattern gives none; each of these ends decoding.
    if (!pad[0] && !pad[1] && !pad[2] && !pad[3]) {
      bytes = 3;
      last = false;
    } else if (!pad[0] && !pad[1] && !pad[2] && pad[3]) {
      bytes = 2;
    } else if (!pad[0] && !pad[1] && pad[2] && pad[3]) {
      bytes = 1;
    }
    // The size check above keeps this from ever cutting; it is the last guard.
    if (size - written < bytes) break;
    // k = 0, 1, 2 take bits 23..16, 15..8 and 7..0 of v.
    for (size_t k = 0; k < bytes; ++k) dst[written++] = static_cast<unsigned char>(v >> (16 - 8 * k));
    if (last) break;
  }
  *out = written;
  // Even when false, out holds the bytes written.
  return valid;
}
