// A small reader of our own for minidump files, so tests can check what a crash wrote.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "skerry/app/crash_dump/minidump_format.h"

namespace test {

namespace md = Products::Common::Orm::CrashDump::Minidump;

// Reads records at offsets, refusing any that reach past the end of the file.
class MinidumpReader {
 public:
  explicit MinidumpReader(std::string bytes) : m_bytes(std::move(bytes)) {}

  template <typename T>
  std::optional<T> Read(uint64_t offset) const {
    if (offset > m_bytes.size() || m_bytes.size() - offset < sizeof(T)) return std::nullopt;
    T value;
    std::memcpy(&value, m_bytes.data() + offset, sizeof(T));
    return value;
  }

  std::optional<std::string> Bytes(md::LocationDescriptor where) const {
    if (where.rva > m_bytes.size() || m_bytes.size() - where.rva < where.dataSize) return std::nullopt;
    return m_bytes.substr(where.rva, where.dataSize);
  }

  std::optional<md::Header> Header() const { return Read<md::Header>(0); }

  // The location of the first stream of `type`.
  std::optional<md::LocationDescriptor> Stream(uint32_t type) const {
    const auto header = Header();
    if (!header) return std::nullopt;
    for (uint32_t i = 0; i < header->streamCount; ++i) {
      const auto entry = Read<md::Directory>(header->streamDirectoryRva + i * sizeof(md::Directory));
      if (!entry) return std::nullopt;
      if (entry->streamType == type) return entry->location;
    }
    return std::nullopt;
  }

  // A String record as narrow text (every UTF-16 unit below 256 taken as one byte).
  std::optional<std::string> String(uint32_t rva) const {
    const auto length = Read<uint32_t>(rva);
    if (!length || *length % 2 != 0) return std::nullopt;
    std::string text;
    for (uint32_t i = 0; i < *length / 2; ++i) {
      const auto unit = Read<uint16_t>(rva + 4 + i * 2);
      if (!unit || *unit > 255) return std::nullopt;
      text += static_cast<char>(*unit);
    }
    return text;
  }

  // A list stream: a 32-bit count followed by that many records.
  template <typename T>
  std::optional<std::vector<T>> List(uint32_t type) const {
    const auto where = Stream(type);
    if (!where) return std::nullopt;
    const auto count = Read<uint32_t>(where->rva);
    if (!count || where->dataSize != 4 + *count * sizeof(T)) return std::nullopt;
    std::vector<T> items;
    for (uint32_t i = 0; i < *count; ++i) {
      const auto item = Read<T>(where->rva + 4 + uint64_t{i} * sizeof(T));
      if (!item) return std::nullopt;
      items.push_back(*item);
    }
    return items;
  }

 private:
  std::string m_bytes;
};

}  // namespace test
