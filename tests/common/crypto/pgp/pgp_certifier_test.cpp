// The trusted certifier key: built-in default, the SKERRY_PGP_CERTIFIER_KEY override, and failing closed.
#include "common/crypto/pgp/pgp_certifier.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/common/crypto/pgp/pgp_check.h"
#include "tests/support/fixtures/temp_dir.h"

namespace {

using namespace pgpcheck;
using pgptest::Packet;
using pgptest::ToBytes;

// Fixed payload signed into every test message; CheckWith hands back the byte range the verifier
// reports so tests can compare it to this.
const Bytes kContent = ToBytes("[update_info]\nversion=2\n");

// Sets the override for one test and removes it again.
class OverrideGuard {
 public:
  // setenv overwrites any earlier value, so a later guard in the same scope simply replaces the
  // variable.
  explicit OverrideGuard(const std::string& value) { setenv(kPgpCertifierKeyVariable, value.c_str(), 1); }
  // The default guard clears the variable, so Load sees no override even if the test environment
  // sets one.
  OverrideGuard() { unsetenv(kPgpCertifierKeyVariable); }
  // Unsets rather than restoring any earlier value, so once a test ends the variable is gone.
  ~OverrideGuard() { unsetenv(kPgpCertifierKeyVariable); }
};

void WriteBytes(const std::string& path, const Bytes& bytes) {
  test::WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

// Wraps the message in a memory stream and a binary stream and runs verification; the content
// range is copied out only when offset + length fits inside the message.
int32_t CheckWith(const PgpCertifier& certifier, const Bytes& message, const char* name, Bytes* content) {
  MemoryInputStream memory;
  (void)memory.Open(message.data(), message.size(), false);
  BinaryInputStream stream;
  (void)stream.Attach(&memory);
  // Both start at 99 so the check after verification can tell that a refusal actually wrote 0 to
  // offset and length.
  uint64_t offset = 99;
  uint64_t length = 99;
  const int32_t code = PgpVerifyCertifiedContent(&stream, certifier, name, &offset, &length);
  if (content != nullptr && offset + length <= message.size()) {
    content->assign(message.begin() + static_cast<std::ptrdiff_t>(offset),
                    message.begin() + static_cast<std::ptrdiff_t>(offset + length));
  }
  // Only a refusal must zero the range; kPgpOk and kPgpNoVerdict may leave values in it.
  if (code != kPgpOk && code != kPgpNoVerdict) {
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(length, 0u);
  }
  return code;
}

// Builds a message with the test certifier vouching for the test signer under the given user ID,
// then joins its packets into one byte string.
Bytes MessageByTestCertifier(const std::string& name = kPgpUpdateSignerName) {
  const Keys& k = TestKeys();
  return pgptest::CertifiedMessage(k.certifier, k.signer, name, kContent).Join();
}

// LoadDefault takes the built-in key without consulting the environment variable.
TEST(PgpCertifier, BuiltInKeyIsOurRsaCertifier) {
  PgpCertifier certifier;
  ASSERT_EQ(certifier.LoadDefault(), kPgpOk) << certifier.ErrorText();
  const PgpPublicKey* key = certifier.Key();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->kind, kPgpKeyKindRsa);
  EXPECT_EQ(key->mpi[0].bits, 2048);
  const Bytes id(key->keyId, key->keyId + 8);
  // Pins the built-in key by its 8-byte key ID.
  EXPECT_EQ(id, (Bytes{0x9D, 0x55, 0x64, 0x6C, 0x78, 0x77, 0xCB, 0x3E}));
  ASSERT_NE(certifier.KeyList(), nullptr);
  EXPECT_EQ(certifier.KeyList()->count, 1u);
  // No test key is the production default.
  const Keys& k = TestKeys();
  // None of the three test keys shares that ID, so no test-made message can verify under the
  // default key.
  for (const TestKey* test : {&k.certifier, &k.signer, &k.attacker}) EXPECT_NE(id, test->KeyId());
}

TEST(PgpCertifier, OverrideNamingTheTestCertifierVerifies) {
  test::TempDir dir;
  // A key file as an OpenPGP tool exports it: key, user ID, self-signature.
  const Keys& k = TestKeys();
  // The file holds the key packet, a user-ID packet and the certifier's certification of itself;
  // Load has to accept the packets after the key.
  WriteBytes(dir / "certifier.pgp",
             Concat({k.certifier.PublicPacket(), Packet(kPgpTagUserId, ToBytes("Test Certifier")),
                     pgptest::Certification(k.certifier, k.certifier, "Test Certifier")}));
  // Unlike LoadDefault, Load reads the key file named by the variable.
  OverrideGuard guard(dir / "certifier.pgp");
  PgpCertifier certifier;
  ASSERT_EQ(certifier.Load(), kPgpOk) << certifier.ErrorText();
  EXPECT_EQ(Bytes(certifier.Key()->keyId, certifier.Key()->keyId + 8), k.certifier.KeyId());

  Bytes content;
  // Verifying under the update signer name succeeds and reports exactly kContent as the content.
  EXPECT_EQ(CheckWith(certifier, MessageByTestCertifier(), kPgpUpdateSignerName, &content), kPgpOk);
  EXPECT_EQ(content, kContent);
  const Bytes repository = MessageByTestCertifier(kPgpRepositorySignerName);
  EXPECT_EQ(CheckWith(certifier, repository, kPgpRepositorySignerName, &content), kPgpOk);
  // Each kind of content needs its own signer name.
  EXPECT_EQ(CheckWith(certifier, repository, kPgpUpdateSignerName, nullptr), kPgpUserIdMismatch);
  EXPECT_EQ(CheckWith(certifier, MessageByTestCertifier(), kPgpRepositorySignerName, nullptr),
            kPgpUserIdMismatch);
}

TEST(PgpCertifier, WithoutOverrideTheBuiltInKeyRefusesTestMessages) {
  // With the variable cleared, Load takes the built-in key, which did not certify the test
  // messages, so both names give kPgpNoTrustedSigner.
  OverrideGuard unset;
  PgpCertifier certifier;
  ASSERT_EQ(certifier.Load(), kPgpOk) << certifier.ErrorText();
  EXPECT_NE(Bytes(certifier.Key()->keyId, certifier.Key()->keyId + 8), TestKeys().certifier.KeyId());
  EXPECT_EQ(CheckWith(certifier, MessageByTestCertifier(), kPgpUpdateSignerName, nullptr), kPgpNoTrustedSigner);
  EXPECT_EQ(CheckWith(certifier, MessageByTestCertifier(kPgpRepositorySignerName), kPgpRepositorySignerName,
                      nullptr),
            kPgpNoTrustedSigner);
}

TEST(PgpCertifier, OverrideThatCannotBeReadFailsClosed) {
  test::TempDir dir;
  // A path in an existing folder that names no file; the error text must carry the variable name,
  // the path and the reason.
  const std::string missing = dir / "no-such-key.pgp";
  OverrideGuard guard(missing);
  PgpCertifier certifier;
  EXPECT_EQ(certifier.Load(), kPgpCertifierUnreadable);
  EXPECT_FALSE(certifier.IsLoaded()) << "no fall-back to the built-in key";
  const std::string text = certifier.ErrorText();
  EXPECT_NE(text.find("SKERRY_PGP_CERTIFIER_KEY"), std::string::npos) << text;
  EXPECT_NE(text.find(missing), std::string::npos) << text;
  EXPECT_NE(text.find("no such file"), std::string::npos) << text;
  // The check with a certifier that did not load refuses everything.
  EXPECT_EQ(CheckWith(certifier, MessageByTestCertifier(), kPgpUpdateSignerName, nullptr), kPgpArgument);

  // A folder is no key file either, and the system says why in its own words.
  OverrideGuard folder(dir.path());
  // The same certifier object is loaded again; the whole error text is compared, including the
  // system's own reason.
  EXPECT_EQ(certifier.Load(), kPgpCertifierUnreadable);
  EXPECT_EQ(std::string(certifier.ErrorText()),
            "SKERRY_PGP_CERTIFIER_KEY: cannot read certifier key file '" + dir.path() + "': Is a directory");

  // A variable set to nothing also counts as unreadable, with "empty" in the text.
  OverrideGuard empty("");
  EXPECT_EQ(certifier.Load(), kPgpCertifierUnreadable);
  EXPECT_NE(std::string(certifier.ErrorText()).find("empty"), std::string::npos) << certifier.ErrorText();
}

TEST(PgpCertifier, OverrideThatCannotBeParsedFailsClosed) {
  const Keys& k = TestKeys();
  const Bytes body = k.certifier.PublicBody();
  // Changing the first body byte gives a key of version 3.
  Bytes v3 = body;
  v3[0] = 3;
  Bytes elgamal = body;
  // Changes byte 5 of the body, which the case below names as algorithm 16.
  elgamal[5] = 16;
  const Bytes whole = k.certifier.PublicPacket();
  // Every case must be refused as unparsable: bad first packet, wrong version or algorithm, a cut
  // packet, a trailing byte, or a second packet cut short.
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"empty file", {}},
      {"text", ToBytes("-----BEGIN NOTHING-----\n")},
      {"user ID packet first", Concat({Packet(kPgpTagUserId, ToBytes("x")), whole})},
      {"version 3 key", Packet(kPgpTagPublicKey, v3)},
      {"algorithm 16", Packet(kPgpTagPublicKey, elgamal)},
      {"key packet cut", Bytes(whole.begin(), whole.end() - 1)},
      {"key packet with a byte beyond its numbers", Packet(kPgpTagPublicKey, Concat({body, Bytes{0}}))},
      {"packet after the key cut", Concat({whole, Bytes{0xCD, 10, 'a'}})},
  };
  test::TempDir dir;
  // Each case overwrites the same file and uses a fresh guard and certifier, so no case sees
  // another's key.
  for (const auto& c : cases) {
    const std::string path = dir / "key.pgp";
    WriteBytes(path, c.bytes);
    OverrideGuard guard(path);
    PgpCertifier certifier;
    EXPECT_EQ(certifier.Load(), kPgpCertifierUnparsable) << c.what;
    EXPECT_FALSE(certifier.IsLoaded()) << c.what;
    EXPECT_NE(std::string(certifier.ErrorText()).find(path), std::string::npos)
        << c.what << ": " << certifier.ErrorText();
  }
  // A failed load also drops a key loaded before.
  PgpCertifier certifier;
  // A certifier first loaded with the built-in key, then LoadFile on garbage: the failure must
  // leave Key() null rather than keep the earlier key.
  ASSERT_EQ(certifier.LoadDefault(), kPgpOk);
  const std::string path = dir / "key.pgp";
  WriteBytes(path, ToBytes("garbage"));
  EXPECT_EQ(certifier.LoadFile(path.c_str()), kPgpCertifierUnparsable);
  EXPECT_EQ(certifier.Key(), nullptr);
}

}  // namespace
