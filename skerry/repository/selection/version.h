// CVersion: a product version of four 16-bit parts packed into one 64-bit value.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace Skerry {

class CVersion {
 public:
  // 0.0.0.0, which also stands for "no version".
  constexpr CVersion() = default;
  // Major in the top 16 bits down to revision in the lowest 16 bits.
  constexpr CVersion(uint16_t major, uint16_t minor, uint16_t build, uint16_t revision)
      : m_value(uint64_t{major} << 48 | uint64_t{minor} << 32 | uint64_t{build} << 16 | revision) {}

  constexpr uint16_t Major() const { return static_cast<uint16_t>(m_value >> 48); }
  constexpr uint16_t Minor() const { return static_cast<uint16_t>(m_value >> 32); }
  constexpr uint16_t Build() const { return static_cast<uint16_t>(m_value >> 16); }
  constexpr uint16_t Revision() const { return static_cast<uint16_t>(m_value); }
  constexpr uint64_t Value() const { return m_value; }

  // The packing puts major first, so comparing the packed values orders by
  // major, then minor, build and revision, each as a number.
  constexpr auto operator<=>(const CVersion&) const = default;

  // The four parts in decimal joined by ".", always all four ("7.1.0.0").
  std::string ToString() const;

  // Reads a dotted text of one to four decimal parts; missing parts are 0 and
  // the empty text is 0.0.0.0. Each part is read as std::stol reads it
  // (leading blanks skipped, anything after the digits ignored: "2x" is 2).
  // Throws std::runtime_error for more than four parts, a part above 65535 or
  // below 0; std::invalid_argument "stol" for a part without digits (also an
  // empty part, as in "1..2"); std::out_of_range "stol" for a part beyond the
  // range of a signed 64-bit number.
  static CVersion Parse(const std::string& text);

 private:
  uint64_t m_value = 0;
};

// 0.0.0.0, which stands for a product without a version.
inline constexpr CVersion kNoVersion{};

}  // namespace Skerry
