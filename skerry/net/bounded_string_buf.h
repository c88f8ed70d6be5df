// BoundedStringBuf: an output buffer that collects a download body in memory up to a limit.
#pragma once

#include <cstddef>
#include <streambuf>
#include <string>
#include <utility>

namespace Orm::Common::Library::GetFile {

// Collects what is written to it, up to `limit` bytes. A write that would go
// past the limit is refused whole (the stream fails, so a download into it
// fails) and remembered; nothing past the limit is kept.
class BoundedStringBuf : public std::streambuf {
 public:
  explicit BoundedStringBuf(size_t limit) : m_limit(limit) {}
  const std::string& Text() const { return m_text; }
  // Hands the collected text over; the buffer is empty afterwards.
  std::string Take() { return std::move(m_text); }
  // Whether a write was refused for the limit.
  bool Exceeded() const { return m_exceeded; }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* data, std::streamsize n) override {
    if (n < 0) return 0;
    if (static_cast<size_t>(n) > m_limit - m_text.size()) {
      m_exceeded = true;
      return 0;
    }
    m_text.append(data, static_cast<size_t>(n));
    return n;
  }

 private:
  size_t m_limit;
  std::string m_text;
  bool m_exceeded = false;
};

}  // namespace Orm::Common::Library::GetFile
