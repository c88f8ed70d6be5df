// Options of the signed-content kit: how content is signed and how a Kup is built, each forgery one field away.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kit {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// Creation time of the kit's keys and signatures, and the literal date.
inline constexpr uint32_t kKitTime = 1700000000;

// Which certified key signs.
enum class Signer {
  kDefault,     // the one the content calls for: kUpdate, kRepository for metadata3
  kUpdate,      // certified for the update lists' 31-character name
  kRepository,  // certified for the repository metadata's 35-character name
  kShortName,   // certified for the update name less its last character
};

// Packet order of the signed message.
enum class PacketOrder {
  kCertificateFirst,  // tag 15, 4, 11, 2: the certified key is known when the one-pass packet names it
  kOnePassFirst,      // tag 4, 15, 11, 2
};

// Where a forged "[update_info]" block is planted, outside the signed range.
enum class ForgedPlace {
  kNone,
  kLiteralName,     // as the literal packet's file name (at most 255 bytes)
  kKeyCertificate,  // as an extra packet nested in the key-certificate packet
};

struct SignOptions {
  Signer signer = Signer::kDefault;
  PacketOrder order = PacketOrder::kCertificateFirst;
  bool rogueRoot = false;              // the key certificate comes from the rogue root
  bool withoutKeyCertificate = false;  // no tag-15 packet at all
  bool flipContentByte = false;        // the middle content byte changed after signing
  std::string forgedBlock;             // planted at forgedPlace under a valid signature
  ForgedPlace forgedPlace = ForgedPlace::kNone;
  std::string literalName = "content";  // the literal packet's file name (unless forged there)
  uint32_t created = kKitTime;          // signature creation time and literal date
};

// How the Kup's data marker is written.
enum class MarkerDamage {
  kNone,       // "[update_data]" CR LF 0x1A NUL
  kNoNul,      // 0x1A followed by another byte
  kMisspelt,   // "[update_dat4]" CR LF 0x1A NUL
};

struct KupOptions {
  KeyValues changed;                 // info keys given another value (appended when absent)
  std::vector<std::string> omitted;  // info keys left out ("name", "filesize", "crc" included)
  MarkerDamage marker = MarkerDamage::kNone;
  // Blank lines before "[update_info]" so that the info text starts beyond
  // the first 64 KiB of the file (a reader that looks only there misses it).
  bool infoPast64KiB = false;
};

}  // namespace kit
