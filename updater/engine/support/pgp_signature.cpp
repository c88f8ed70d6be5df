// The check of OpenPGP-signed update files (update lists, Kup packages, repository metadata) against the trusted certifier.
#include "updater/engine/support/pgp_signature.h"

#include "common/crypto/bytes/input_stream.h"
#include "common/crypto/pgp/pgp_certifier.h"
#include "common/crypto/pgp/pgp_packets.h"

namespace {

void ClearOutputs(uint64_t* contentOffset, uint64_t* contentLength) {
  if (contentOffset != nullptr) *contentOffset = 0;
  if (contentLength != nullptr) *contentLength = 0;
}

}  // namespace

bool VerifyPgpSignatureStream(IInputStream* stream, uint64_t* contentOffset, uint64_t* contentLength,
                              const char* expectedSignerName) {
  ClearOutputs(contentOffset, contentLength);
  if (stream == nullptr || contentOffset == nullptr || contentLength == nullptr) return false;
  BinaryInputStream binary;
  if (binary.Attach(stream) != kStreamOk) return false;
  // Loaded for every check, so a changed or broken setting is never masked by
  // an earlier success; a certifier that cannot be loaded refuses everything.
  PgpCertifier certifier;
  if (certifier.Load() != 0) return false;
  const int32_t code =
      PgpVerifyCertifiedContent(&binary, certifier, expectedSignerName, contentOffset, contentLength);
  if (code != kPgpOk) {
    ClearOutputs(contentOffset, contentLength);
    return false;
  }
  return true;
}

bool VerifyPgpSignature(const void* bytes, uint64_t length, uint64_t* contentOffset,
                        uint64_t* contentLength, const char* expectedSignerName) {
  ClearOutputs(contentOffset, contentLength);
  MemoryInputStream memory;
  if (memory.Open(bytes, length, false) != kStreamOk) return false;
  return VerifyPgpSignatureStream(&memory, contentOffset, contentLength, expectedSignerName);
}
