// Tests of the kit's keys and signed messages: what the OpenPGP check says about each forgery, the packet layout, key caching.
#include "tests/support/update_kit/signed_content.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "common/crypto/pgp/pgp_certifier.h"
#include "tests/support/fixtures/temp_dir.h"
#include "tests/support/update_kit/kup_builder.h"
#include "tests/support/update_kit/update_tree.h"
#include "tests/support/update_kit_tests/kit_verify.h"

namespace {

using kit::ForgedPlace;
using kit::KitKeys;
using kit::PacketOrder;
using kit::SignContent;
using kit::Signer;
using kit::SignOptions;
using kittest::VerifyWith;

const KitKeys& Keys() { return KitKeys::Shared(); }

TEST(SignContentTest, SignedContentVerifiesWithTheRootAndTheUpdateName) {
  const std::string message = SignContent(Keys(), "abc");
  const kittest::Verdict verdict = VerifyWith(Keys().root(), message, kit::UpdateSignerName());
  EXPECT_EQ(verdict.code, 0);
  EXPECT_EQ(verdict.length, 3u);
  EXPECT_EQ(verdict.content, "abc");
}

TEST(SignContentTest, SignerNamesHaveTheirLengths) {
  EXPECT_EQ(kit::UpdateSignerName().size(), 31u);
  EXPECT_EQ(kit::RepositorySignerName().size(), 35u);
  EXPECT_EQ(kit::ShortSignerName().size(), 30u);
  EXPECT_EQ(kit::UpdateSignerName().compare(0, 30, kit::ShortSignerName()), 0);
}

struct ForgeryCase {
  const char* what;
  SignOptions options;
  bool requireRepositoryName;
  int32_t expected;
};

SignOptions With(void (*change)(SignOptions*)) {
  SignOptions options;
  change(&options);
  return options;
}

TEST(SignContentTest, EachForgeryGetsItsCode) {
  const ForgeryCase cases[] = {
      {"a content byte changed after signing", With([](SignOptions* o) { o->flipContentByte = true; }), false, 3},
      // The one-pass packet names a key that is not certified yet.
      {"one-pass packet before the key certificate",
       With([](SignOptions* o) { o->order = PacketOrder::kOnePassFirst; }), false, 15},
      {"no key-certificate packet", With([](SignOptions* o) { o->withoutKeyCertificate = true; }), false, 2},
      {"certified by the rogue root", With([](SignOptions* o) { o->rogueRoot = true; }), false, 2},
      {"certified for a name one character short", With([](SignOptions* o) { o->signer = Signer::kShortName; }),
       false, 20},
      {"update signer where the repository name is required", SignOptions{}, true, 20},
      {"repository signer where the update name is required",
       With([](SignOptions* o) { o->signer = Signer::kRepository; }), false, 20},
      {"repository signer where the repository name is required",
       With([](SignOptions* o) { o->signer = Signer::kRepository; }), true, 0},
  };
  for (const ForgeryCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string message = SignContent(Keys(), "abc", c.options);
    const std::string name = c.requireRepositoryName ? kit::RepositorySignerName() : kit::UpdateSignerName();
    EXPECT_EQ(VerifyWith(Keys().root(), message, name).code, c.expected);
  }
}

TEST(SignContentTest, PacketsFollowTheMakersLayout) {
  const std::string message = SignContent(Keys(), "abc");
  const std::vector<kittest::RawPacket> packets = kittest::Packets(message);
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[0].tag, 15);
  EXPECT_EQ(packets[1].tag, 4);
  EXPECT_EQ(packets[2].tag, 11);
  EXPECT_EQ(packets[3].tag, 2);

  const pgptest::Bytes keyId = Keys().updateSigner().KeyId();
  const std::string keyIdText(keyId.begin(), keyId.end());

  // Key certificate: format 1, then the signer's key, its name, and a
  // positive certification by the root.
  const std::string& certificate = packets[0].body;
  ASSERT_FALSE(certificate.empty());
  EXPECT_EQ(certificate[0], 1);
  const std::vector<kittest::RawPacket> nested = kittest::Packets(certificate.substr(1));
  ASSERT_EQ(nested.size(), 3u);
  EXPECT_EQ(nested[0].tag, 6);
  const pgptest::Bytes keyBody = Keys().updateSigner().PublicBody();
  EXPECT_EQ(nested[0].body, std::string(keyBody.begin(), keyBody.end()));
  EXPECT_EQ(nested[0].body[0], 4);   // version 4
  EXPECT_EQ(nested[0].body[5], 1);   // RSA
  EXPECT_EQ(nested[1].tag, 13);
  EXPECT_EQ(nested[1].body, kit::UpdateSignerName());
  EXPECT_EQ(nested[2].tag, 2);
  EXPECT_EQ(nested[2].body[1], 0x13);

  // One-pass: version 3, binary signature, SHA-256, RSA, the signer's key ID.
  EXPECT_EQ(packets[1].body.substr(0, 4), std::string("\x03\x00\x08\x01", 4));
  EXPECT_EQ(packets[1].body.substr(4, 8), keyIdText);

  // Literal: binary, the name, the date, the content.
  const std::string& literal = packets[2].body;
  EXPECT_EQ(literal[0], 'b');
  const size_t nameLength = static_cast<uint8_t>(literal[1]);
  EXPECT_EQ(literal.substr(2, nameLength), "content");
  EXPECT_EQ(literal.substr(2 + nameLength, 4), std::string("\x65\x53\xF1\x00", 4));  // kKitTime
  EXPECT_EQ(literal.substr(6 + nameLength), "abc");

  // Signature: version 4, binary, RSA, SHA-256; issuer = the signer.
  EXPECT_EQ(packets[3].body.substr(0, 4), std::string("\x04\x00\x01\x08", 4));
  EXPECT_NE(packets[3].body.find(keyIdText), std::string::npos);
}

TEST(SignContentTest, ForgedUpdateInfoOutsideTheLiteralStillVerifies) {
  kit::ListEntry real = kit::ModuleEntry("ENGINE0", "scan64", 1000, 0, -1);
  kit::ListEntry forged = real;
  forged.section = "FORGED0";
  forged.payload = "evil";
  // Small enough for a literal file name.
  const std::string forgedBlock = kit::KupContent(forged);
  ASSERT_LT(forgedBlock.size(), 256u);
  const std::string content = kit::KupContent(real);

  for (ForgedPlace place : {ForgedPlace::kLiteralName, ForgedPlace::kKeyCertificate}) {
    SCOPED_TRACE(place == ForgedPlace::kLiteralName ? "literal name" : "key certificate");
    SignOptions options;
    options.forgedBlock = forgedBlock;
    options.forgedPlace = place;
    const std::string message = SignContent(Keys(), content, options);
    const kittest::Verdict verdict = VerifyWith(Keys().root(), message, kit::UpdateSignerName());
    EXPECT_EQ(verdict.code, 0);
    EXPECT_EQ(verdict.content, content);
    // The forged block is in the file, and every copy of it lies before the signed range.
    const size_t at = message.find(forgedBlock);
    ASSERT_NE(at, std::string::npos);
    EXPECT_LE(at + forgedBlock.size(), verdict.offset);
    // A plain text search for the info section finds the forged one first.
    EXPECT_LT(message.find("[update_info]"), verdict.offset);
  }
}

TEST(KitKeysTest, KeysAreMadeOnceAndReadBackAfterwards) {
  test::TempDir folder;
  const std::unique_ptr<KitKeys> first = KitKeys::Open(folder.path());
  EXPECT_EQ(first->keysMade(), 5);
  struct stat before {};
  ASSERT_EQ(stat(first->rootKeyFile().c_str(), &before), 0);

  const std::unique_ptr<KitKeys> second = KitKeys::Open(folder.path());
  EXPECT_EQ(second->keysMade(), 0);
  EXPECT_EQ(second->root().Fingerprint(), first->root().Fingerprint());
  EXPECT_EQ(second->rogueRoot().Fingerprint(), first->rogueRoot().Fingerprint());
  EXPECT_EQ(second->updateSigner().Fingerprint(), first->updateSigner().Fingerprint());
  EXPECT_EQ(second->repositorySigner().Fingerprint(), first->repositorySigner().Fingerprint());
  EXPECT_EQ(second->shortNameSigner().Fingerprint(), first->shortNameSigner().Fingerprint());
  struct stat after {};
  ASSERT_EQ(stat(second->rootKeyFile().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // the key file was not rewritten

  // Five different keys, each RSA-2048 with e = 65537.
  const pgptest::TestKey* all[] = {&first->root(), &first->rogueRoot(), &first->updateSigner(),
                                   &first->repositorySigner(), &first->shortNameSigner()};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(all[i]->Algorithm(), 1);
    EXPECT_EQ(all[i]->Numbers()[0].size(), 256u);
    EXPECT_EQ(all[i]->Numbers()[1], (pgptest::Bytes{0x01, 0x00, 0x01}));
    for (size_t j = 0; j < i; ++j) EXPECT_NE(all[i]->Fingerprint(), all[j]->Fingerprint());
  }
}

TEST(KitKeysTest, SharedKeysComeFromTheBuildFolderCache) {
  // The build's keys exist already (made by an earlier test or run); opening
  // their folder again makes none.
  const KitKeys& shared = Keys();
  const std::string folder = shared.rootKeyFile().substr(0, shared.rootKeyFile().rfind('/'));
  const std::unique_ptr<KitKeys> again = KitKeys::Open(folder);
  EXPECT_EQ(again->keysMade(), 0);
  EXPECT_EQ(again->root().Fingerprint(), shared.root().Fingerprint());
}

class CertifierVariable {
 public:
  explicit CertifierVariable(const std::string& path) { setenv(kPgpCertifierKeyVariable, path.c_str(), 1); }
  ~CertifierVariable() { unsetenv(kPgpCertifierKeyVariable); }
};

TEST(KitKeysTest, RootKeyFileLoadsThroughTheSettingAndTheBuiltInKeyRefusesKitMessages) {
  const std::string message = SignContent(Keys(), "abc");
  {
    CertifierVariable variable(Keys().rootKeyFile());
    PgpCertifier certifier;
    ASSERT_EQ(certifier.Load(), 0) << certifier.ErrorText();
    const kittest::Verdict verdict = VerifyWith(certifier, message, kit::UpdateSignerName());
    EXPECT_EQ(verdict.code, 0);
    EXPECT_EQ(verdict.content, "abc");
  }
  PgpCertifier builtIn;
  unsetenv(kPgpCertifierKeyVariable);
  ASSERT_EQ(builtIn.Load(), 0) << builtIn.ErrorText();
  EXPECT_EQ(VerifyWith(builtIn, message, kit::UpdateSignerName()).code, 2);
  EXPECT_EQ(VerifyWith(builtIn, kit::SignedMetadata3(Keys(), "{}", false), kit::RepositorySignerName()).code, 2);
}

}  // namespace
