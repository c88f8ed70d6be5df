// Which OpenSSL export fills each table slot on each API generation, and whether it must exist.
#pragma once

#include <cstdint>

namespace Shared::Library::OpenSSL {

enum class OpenSSLNeed : uint8_t {
  kSkip,       // not looked up; the slot stays null
  kOptional,   // looked up; a missing name leaves the slot null
  kRequired,   // looked up; a missing name fails the load
  kForwarder,  // filled with the loader's own options forwarder (OpenSSL 1.1, slot 67)
};

struct OpenSSLGenerationRule {
  const char* name;      // the export to look up
  const char* fallback;  // tried when `name` is missing, or null
  OpenSSLNeed need;
};

struct OpenSSLSlotRule {
  OpenSSLGenerationRule generation[3];  // OpenSSL 1.0, 1.1, 3
};

// The rules of slots 0..128, indexed by slot.
const OpenSSLSlotRule& OpenSSLSlotRuleAt(int slot);

// True for the names that are looked up in libcrypto before libssl.
bool OpenSSLLookUpInCryptoFirst(const char* name);

// OpenSSL 1.0's protocol methods: at least one of these slots must be filled.
inline constexpr int kOpenSSL10MethodSlots[] = {104, 105, 106, 109, 110, 111};

}  // namespace Shared::Library::OpenSSL
