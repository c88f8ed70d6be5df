// Shared by the OpenPGP tests: the cached test keys and one call that runs the whole check on a message.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/crypto/bytes/input_stream.h"
#include "common/crypto/pgp/pgp_verifier.h"
#include "tests/support/pki/pgp_builder.h"

namespace pgpcheck {

using pgptest::Bytes;
using pgptest::TestKey;

inline const std::string kSignerName = "Vorn Update Signing Certificate";

// Keys made once per build and shared by every OpenPGP test.
struct Keys {
  TestKey certifier = TestKey::Rsa("certifier", 2048);
  TestKey signer = TestKey::Rsa("signer", 2048, pgptest::kDefaultCreated + 100);
  TestKey attacker = TestKey::Rsa("attacker", 2048, pgptest::kDefaultCreated + 200);
};

inline const Keys& TestKeys() {
  static const Keys keys;
  return keys;
}

// What the caller of the check trusts; by default the test certifier with
// the update signer's name, as the production callers do.
struct Trust {
  std::vector<const TestKey*> certifiers = {&TestKeys().certifier};
  std::vector<const TestKey*> signers;
  std::vector<Bytes> revoked;
  std::optional<std::string> userId = kSignerName;
  int64_t minCreated = 0;
  int32_t locateOnly = 0;
  bool emptyCertifierList = false;  // a list with count 0
};

struct Outcome {
  int32_t code = -1;
  uint64_t offset = 0;
  uint64_t length = 0;
  int64_t signerIndex = -99;
  int64_t signerCreated = -99;
};

// Runs PgpVerifySignature over `message` held in a memory stream.
inline Outcome Check(const Bytes& message, const Trust& trust = {}) {
  std::vector<PgpPublicKey> certifierKeys(trust.certifiers.size());
  std::vector<const PgpPublicKey*> certifierPointers;
  for (size_t i = 0; i < trust.certifiers.size(); ++i) {
    trust.certifiers[i]->FillPublicKey(&certifierKeys[i]);
    certifierPointers.push_back(&certifierKeys[i]);
  }
  std::vector<PgpPublicKey> signerKeys(trust.signers.size());
  std::vector<const PgpPublicKey*> signerPointers;
  for (size_t i = 0; i < trust.signers.size(); ++i) {
    trust.signers[i]->FillPublicKey(&signerKeys[i]);
    signerPointers.push_back(&signerKeys[i]);
  }
  std::vector<const uint8_t*> revokedPointers;
  for (const Bytes& id : trust.revoked) revokedPointers.push_back(id.data());

  PgpKeyList certifiers{certifierPointers.size(), certifierPointers.data()};
  PgpKeyList signers{signerPointers.size(), signerPointers.data()};
  PgpKeyIdList revoked{revokedPointers.size(), revokedPointers.data()};
  PgpUserId userId;
  if (trust.userId) {
    userId.length = static_cast<uint32_t>(trust.userId->size());
    userId.text = reinterpret_cast<const uint8_t*>(trust.userId->data());
  }

  MemoryInputStream memory;
  (void)memory.Open(message.data(), message.size(), false);
  BinaryInputStream stream;
  (void)stream.Attach(&memory);
  Outcome out;
  const bool haveCertifiers = !trust.certifiers.empty() || trust.emptyCertifierList;
  out.code = PgpVerifySignature(&stream, trust.locateOnly, haveCertifiers ? &certifiers : nullptr,
                                trust.signers.empty() ? nullptr : &signers,
                                trust.revoked.empty() ? nullptr : &revoked,
                                trust.userId ? &userId : nullptr, &trust.minCreated, &out.offset,
                                &out.length, &out.signerIndex, &out.signerCreated);
  return out;
}

// The bytes of the content range the check reported.
inline Bytes ContentOf(const Bytes& message, const Outcome& outcome) {
  if (outcome.offset + outcome.length > message.size()) return Bytes{'?'};
  return Bytes(message.begin() + static_cast<std::ptrdiff_t>(outcome.offset),
               message.begin() + static_cast<std::ptrdiff_t>(outcome.offset + outcome.length));
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace pgpcheck
