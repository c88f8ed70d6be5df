// Tests of the signed-file check: what it accepts from the trusted certifier's signers, what it refuses, and where it finds the content.
#include "updater/engine/support/pgp_signature.h"

#include <gtest/gtest.h>

#include <string>

#include "common/crypto/bytes/input_stream.h"
#include "common/crypto/pgp/pgp_certifier.h"
#include "tests/support/fixtures/temp_dir.h"
#include "tests/support/update_kit/kit_certifier.h"
#include "tests/support/update_kit/signed_content.h"

namespace {

using kit::KitKeys;
using kit::SignContent;
using kit::Signer;
using kit::SignOptions;

// Every test signs with the same shared key set.
const KitKeys& Keys() { return KitKeys::Shared(); }

// The CRLF endings must come back byte for byte inside the signed message.
const std::string kList = "[SETUP]\r\nversion=1\r\n";

struct Verdict {
  bool valid;
  uint64_t offset;
  uint64_t length;
};

// Offset and length start at 99, so a refusal is seen to reset both to 0 rather than leave them as
// they were.
Verdict Check(const std::string& message, const char* signerName) {
  Verdict verdict{};
  verdict.offset = verdict.length = 99;
  verdict.valid = VerifyPgpSignature(message.data(), message.size(), &verdict.offset, &verdict.length,
                                     signerName);
  return verdict;
}

TEST(VerifyPgpSignature, AcceptsCertifiedSignersAndHandsBackTheContent) {
  // While this object lives the kit's certifier is trusted. Unsetting the key variable inside its
  // scope falls back to the built-in one, as the last test shows.
  kit::ScopedCertifier trusted;
  const std::string message = SignContent(Keys(), kList);
  Verdict verdict = Check(message, kPgpUpdateSignerName);
  ASSERT_TRUE(verdict.valid);
  // The offset and length pick out exactly the signed content inside the whole message.
  EXPECT_EQ(message.substr(verdict.offset, verdict.length), kList);

  // Repository metadata is checked against its own name.
  SignOptions repository;
  repository.signer = Signer::kRepository;
  verdict = Check(SignContent(Keys(), "{}", repository), kPgpRepositorySignerName);
  EXPECT_TRUE(verdict.valid);
  // 2 is the length of the repository content "{}".
  EXPECT_EQ(verdict.length, 2u);

  // The stream form counts the offset from where the stream stood.
  MemoryInputStream stream;
  ASSERT_EQ(stream.Open(message.data(), message.size(), false), 0);
  uint64_t offset = 0;
  uint64_t length = 0;
  // The stream is opened at position 0, so its offset indexes the same message as the buffer form.
  ASSERT_TRUE(VerifyPgpSignatureStream(&stream, &offset, &length, kPgpUpdateSignerName));
  EXPECT_EQ(message.substr(offset, length), kList);
}

TEST(VerifyPgpSignature, RefusesForgeriesAndOtherNames) {
  kit::ScopedCertifier trusted;
  // This builds sign options from the defaults with one change applied.
  auto with = [](void (*change)(SignOptions*)) {
    SignOptions options;
    change(&options);
    return options;
  };
  struct Case {
    const char* what;
    SignOptions options;
    const char* signerName;
  };
  const Case cases[] = {
      {"content changed after signing", with([](SignOptions* o) { o->flipContentByte = true; }),
       kPgpUpdateSignerName},
      {"signer certified for the name less its last character",
       with([](SignOptions* o) { o->signer = Signer::kShortName; }), kPgpUpdateSignerName},
      {"signer certified by a root nobody trusts", with([](SignOptions* o) { o->rogueRoot = true; }),
       kPgpUpdateSignerName},
      {"no key certificate at all", with([](SignOptions* o) { o->withoutKeyCertificate = true; }),
       kPgpUpdateSignerName},
      {"repository signer offered for an update list",
       with([](SignOptions* o) { o->signer = Signer::kRepository; }), kPgpUpdateSignerName},
      {"update signer offered for repository metadata", SignOptions{}, kPgpRepositorySignerName},
  };
  // Each refusal must also zero the offset and length.
  for (const Case& c : cases) {
    const Verdict verdict = Check(SignContent(Keys(), kList, c.options), c.signerName);
    EXPECT_FALSE(verdict.valid) << c.what;
    EXPECT_EQ(verdict.offset, 0u) << c.what;
    EXPECT_EQ(verdict.length, 0u) << c.what;
  }

  // Not a signed message; no bytes; no name.
  EXPECT_FALSE(Check(kList, kPgpUpdateSignerName).valid);
  uint64_t offset = 1;
  uint64_t length = 1;
  // Null bytes and a zero size are both refused; the sum check shows the outputs went from 1 to 0.
  EXPECT_FALSE(VerifyPgpSignature(nullptr, 10, &offset, &length, kPgpUpdateSignerName));
  EXPECT_FALSE(VerifyPgpSignature(kList.data(), 0, &offset, &length, kPgpUpdateSignerName));
  EXPECT_EQ(offset + length, 0u);
  // An empty signer name is refused even for a correctly signed message.
  EXPECT_FALSE(Check(SignContent(Keys(), kList), "").valid);
  EXPECT_FALSE(VerifyPgpSignatureStream(nullptr, &offset, &length, kPgpUpdateSignerName));
}

TEST(VerifyPgpSignature, RefusesEverythingWhenTheCertifierCannotBeLoaded) {
  const std::string message = SignContent(Keys(), kList);
  test::TempDir dir;
  test::WriteFile(dir / "garbage.pgp", "not a key");
  // A missing key file and a file that is not a key both leave nothing to trust.
  for (const std::string& keyFile : {dir / "missing.pgp", dir / "garbage.pgp"}) {
    kit::ScopedCertifier broken(keyFile);
    EXPECT_FALSE(Check(message, kPgpUpdateSignerName).valid) << keyFile;
  }
  // The built-in certifier never signed the kit's keys.
  kit::ScopedCertifier trusted;
  unsetenv(kPgpCertifierKeyVariable);
  EXPECT_FALSE(Check(message, kPgpUpdateSignerName).valid);
}

}  // namespace
