// Checks of the kit's messages for its tests.
#include "tests/support/update_kit_tests/kit_verify.h"

#include <gtest/gtest.h>

#include "common/crypto/bytes/input_stream.h"
#include "common/platform/settings/ini_file.h"
#include "tests/support/fixtures/temp_dir.h"

namespace kittest {

namespace {

// Wraps the message in a memory stream read through a binary reader. If the streams cannot be
// opened, the test fails and the code stays -1.
Verdict Run(const PgpKeyList* certifiers, const std::string& message, const std::string& requiredName) {
  Verdict verdict;
  MemoryInputStream memory;
  BinaryInputStream stream;
  if (memory.Open(message.data(), message.size(), false) != kStreamOk || stream.Attach(&memory) != kStreamOk) {
    ADD_FAILURE() << "cannot open a stream over the message";
    return verdict;
  }
  PgpUserId required;
  // The required user ID points into requiredName's buffer. That buffer outlives the call, so no
  // copy is needed.
  required.text = reinterpret_cast<const uint8_t*>(requiredName.data());
  required.length = static_cast<uint32_t>(requiredName.size());
  const int64_t noMinimum = 0;
  verdict.code = PgpVerifySignature(&stream, 0, certifiers, nullptr, nullptr, &required, &noMinimum,
                                    &verdict.offset, &verdict.length, nullptr, nullptr);
  // Content is taken only for code 0 or 9, and only when offset plus length lies within the
  // message. A bad span therefore leaves the content empty instead of making substr throw.
  if ((verdict.code == 0 || verdict.code == 9) && verdict.offset + verdict.length <= message.size()) {
    verdict.content = message.substr(verdict.offset, verdict.length);
  }
  return verdict;
}

}  // namespace

// The key and its one-element array are locals. The list points at them and is used only during
// Run.
Verdict VerifyWith(const pgptest::TestKey& certifier, const std::string& message, const std::string& requiredName) {
  PgpPublicKey key;
  certifier.FillPublicKey(&key);
  const PgpPublicKey* keys[] = {&key};
  PgpKeyList list;
  list.count = 1;
  list.keys = keys;
  return Run(&list, message, requiredName);
}

Verdict VerifyWith(const PgpCertifier& certifier, const std::string& message, const std::string& requiredName) {
  return Run(certifier.KeyList(), message, requiredName);
}

// A header cut off at the end makes bytes.at throw std::out_of_range, so it cannot read past the
// string.
std::vector<RawPacket> Packets(const std::string& bytes) {
  std::vector<RawPacket> packets;
  size_t at = 0;
  while (at < bytes.size()) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes.at(i)); };
    const uint8_t first = byte(at);
    // A new-format header has its top two bits set, and its low six bits are the tag.
    if ((first & 0xC0) != 0xC0) {
      ADD_FAILURE() << "not a new-format packet header at " << at;
      return packets;
    }
    size_t length = 0;
    size_t header = 0;
    const uint8_t l0 = byte(at + 1);
    // Below 192 the length is one octet. From 192 to 223 it takes two octets: for example 0xC5
    // followed by 0x10 gives (5<<8)+16+192 = 1488. 255 is followed by four big-endian octets, and
    // 224..254 (partial lengths) are rejected.
    if (l0 < 192) {
      length = l0;
      header = 2;
    } else if (l0 < 224) {
      length = ((l0 - 192) << 8) + byte(at + 2) + 192;
      header = 3;
    } else if (l0 == 255) {
      length = (size_t{byte(at + 2)} << 24) | (size_t{byte(at + 3)} << 16) | (size_t{byte(at + 4)} << 8) |
               byte(at + 5);
      header = 6;
    } else {
      ADD_FAILURE() << "partial length at " << at;
      return packets;
    }
    // Checked before substr, so a packet whose length runs past the end is reported, not cut
    // short.
    if (at + header + length > bytes.size()) {
      ADD_FAILURE() << "packet at " << at << " runs past the end";
      return packets;
    }
    packets.push_back({static_cast<uint8_t>(first & 0x3F), at + header, bytes.substr(at + header, length)});
    at += header + length;
  }
  return packets;
}

// The text goes through a real file because CIniFile reads from a path. The caller therefore sees
// exactly what the INI layer returns, including its handling of CR LF.
std::vector<kit::IniSection> ReadThroughIni(const std::string& text) {
  test::TempDir folder;
  const std::string path = folder / "list.ini";
  test::WriteFile(path, text);
  CIniFile file(path.c_str());
  EXPECT_TRUE(file.IsLoaded()) << path;
  std::vector<kit::IniSection> sections;
  for (uint32_t i = 0; i < file.SectionCount(); ++i) {
    const CIniSection* section = file.SectionAt(i);
    kit::IniSection out{section->Name(), {}};
    for (uint32_t k = 0; k < section->KeyCount(); ++k) out.keys.emplace_back(section->KeyAt(k), section->ValueAt(k));
    sections.push_back(out);
  }
  return sections;
}

const kit::IniSection* FindSection(const std::vector<kit::IniSection>& sections, const std::string& name) {
  for (const kit::IniSection& section : sections) {
    if (section.name == name) return &section;
  }
  return nullptr;
}

}  // namespace kittest
