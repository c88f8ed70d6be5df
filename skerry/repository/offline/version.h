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

 private:
  uint64_t m_value = 0;
};

}  // namespace Skerry
