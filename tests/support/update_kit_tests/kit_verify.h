// Checks of the kit's messages for its tests: the OpenPGP check with the kit's root, and a packet walk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/crypto/pgp/pgp_certifier.h"
#include "common/crypto/pgp/pgp_verifier.h"
#include "tests/support/update_kit/kit_keys.h"
#include "tests/support/update_kit/update_list.h"

namespace kittest {

struct Verdict {
  int32_t code = -1;
  uint64_t offset = 0;
  uint64_t length = 0;
  // The located content (empty unless code is 0 or 9).
  std::string content;
};

// PgpVerifySignature over `message` with `certifier` as the one trusted
// certifier key and `requiredName` as the signer's required user ID, as every
// caller of the check passes them.
Verdict VerifyWith(const pgptest::TestKey& certifier, const std::string& message, const std::string& requiredName);

// The same through a loaded PgpCertifier.
Verdict VerifyWith(const PgpCertifier& certifier, const std::string& message, const std::string& requiredName);

// One packet of a message: tag, the offset of its body, the body.
struct RawPacket {
  uint8_t tag = 0;
  size_t bodyOffset = 0;
  std::string body;
};

// The packets of `bytes` in order (new-format headers with one-, two- or
// five-octet lengths, as the kit writes them). Fails the test on anything else.
std::vector<RawPacket> Packets(const std::string& bytes);

// `text` written to a file and read back through the INI layer: sections
// and keys as the INI layer returns them, in file order.
std::vector<kit::IniSection> ReadThroughIni(const std::string& text);

// The section of that name in `sections` (first match, exact case), or null.
const kit::IniSection* FindSection(const std::vector<kit::IniSection>& sections, const std::string& name);

}  // namespace kittest
