// libFuzzer target for the OpenPGP check: a message read in verify and locate mode, and the bytes as a key file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/crypto/pgp/pgp_certifier.h"
#include "common/crypto/pgp/pgp_verifier.h"

namespace {

// Runs the check once; a located content range must lie within the input.
void CheckOnce(const uint8_t* data, size_t size, int32_t locateOnly, const PgpKeyList* keys) {
  MemoryInputStream memory;
  BinaryInputStream stream;
  (void)memory.Open(data, size, false);
  (void)stream.Attach(&memory);
  static const char kName[] = "Vorn Update Signing Certificate";
  PgpUserId name{sizeof kName - 1, reinterpret_cast<const uint8_t*>(kName)};
  const int64_t noMinimum = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  int64_t index = 0;
  int64_t created = 0;
  const int32_t r = PgpVerifySignature(&stream, locateOnly, keys, keys, nullptr, &name, &noMinimum, &offset,
                                       &length, &index, &created);
  if ((r == kPgpOk || r == kPgpNoVerdict) && (offset > size || length > size - offset)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read one past the input is caught.
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1));
  if (copy == nullptr) return 0;
  for (size_t i = 0; i < size; ++i) copy[i] = data[i];

  static PgpCertifier builtIn;
  if (!builtIn.IsLoaded() && builtIn.LoadDefault() != kPgpOk) std::abort();
  CheckOnce(copy, size, 0, builtIn.KeyList());
  CheckOnce(copy, size, 1, builtIn.KeyList());

  PgpCertifier fromInput;
  if (fromInput.LoadBytes(copy, size, "input") == kPgpOk) {
    if (!fromInput.Key()->IsComplete()) std::abort();
    CheckOnce(copy, size, 0, fromInput.KeyList());
  }
  std::free(copy);
  return 0;
}
