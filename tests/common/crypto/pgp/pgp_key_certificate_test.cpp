// Key-certificate packets (tag 15): the certification rules and the status they give.
#include <gtest/gtest.h>

#include "common/crypto/pgp/pgp_verifier.h"
#include "tests/common/crypto/pgp/pgp_check.h"

namespace {

using namespace pgpcheck;
using pgptest::Certification;
using pgptest::CertificationSpec;
using pgptest::KeyCertificateBody;
using pgptest::Packet;
using pgptest::SignatureSpec;
using pgptest::ToBytes;

// Wraps the text in a user ID packet, the form a key certificate nests beside the key.
Bytes UserId(const std::string& text) { return Packet(kPgpTagUserId, ToBytes(text)); }

// Runs the key-certificate reader on one packet body with the test certifier
// trusted and the update signer's name required.
struct Reading {
  // Only the first trusted certifier is used, and trust.userId must hold a value; the default
  // Trust supplies the signer's name.
  explicit Reading(const Bytes& body, const Trust& trust = {}) {
    trust.certifiers[0]->FillPublicKey(&certifierKey);
    const PgpPublicKey* keys[] = {&certifierKey};
    PgpKeyList certifiers{1, keys};
    std::vector<const uint8_t*> revoked;
    for (const Bytes& id : trust.revoked) revoked.push_back(id.data());
    PgpKeyIdList revokedList{revoked.size(), revoked.data()};
    PgpUserId required{static_cast<uint32_t>(trust.userId->size()),
                       reinterpret_cast<const uint8_t*>(trust.userId->data())};
    PgpTrustParameters params;
    params.certifierKeys = &certifiers;
    // Revoked IDs go in only when some are given, and null stands for none, as in Check.
    params.revokedKeyIds = trust.revoked.empty() ? nullptr : &revokedList;
    params.requiredUserId = &required;
    params.minKeyCreated = &trust.minCreated;
    params.locateOnly = trust.locateOnly;

    MemoryInputStream memory;
    (void)memory.Open(body.data(), body.size(), false);
    BinaryInputStream stream;
    (void)stream.Attach(&memory);
    // The stream starts at the body itself, so the header supplies the body length the reader has
    // to stay within.
    PgpPacketHeader header{kPgpTagKeyCertificate, 1, static_cast<uint32_t>(body.size()), 2};
    // Reading the memory stream's position afterwards gives consumed, the number of body bytes the
    // reader advanced over.
    code = verifier.ReadKeyCertificate(&stream, &header, params, &status);
    (void)memory.GetPosition(&consumed);
  }
  // Kept as members so tests can look at the code, status, consumed bytes and the verifier's
  // certified key after the constructor returns.
  PgpPublicKey certifierKey;
  PgpVerifier verifier;
  PgpKeyStatus status;
  int32_t code = -1;
  uint64_t consumed = 0;
};

// Reads the 8-byte ID big-endian; for example an ID ending in bytes 1, 2 after six zeros gives
// 0x0102, the form status.keyId is compared in.
uint64_t IdValue(const Bytes& id) {
  uint64_t v = 0;
  for (uint8_t b : id) v = (v << 8) | b;
  return v;
}

// A signer certified by the trusted certifier under the required name yields OK for both code and
// status, the whole body consumed and the signer's fingerprint kept as the certified key.
TEST(PgpKeyCertificate, CertifiedKeyGivesStatusZero) {
  const Keys& k = TestKeys();
  const Bytes body = KeyCertificateBody(
      {k.signer.PublicPacket(), UserId(kSignerName), Certification(k.certifier, k.signer, kSignerName)});
  Reading r(body);
  EXPECT_EQ(r.code, kPgpOk);
  EXPECT_EQ(r.consumed, body.size());
  EXPECT_EQ(r.status.status, kPgpOk);
  EXPECT_EQ(r.status.created, k.signer.Created());
  EXPECT_EQ(r.status.keyId, IdValue(k.signer.KeyId()));
  ASSERT_NE(r.verifier.CertifiedKey(), nullptr);
  EXPECT_EQ(Bytes(r.verifier.CertifiedKey()->fingerprint, r.verifier.CertifiedKey()->fingerprint + 20),
            k.signer.Fingerprint());
}

// Each case nests packets in a given order and expects a status; only OK leaves a certified key,
// and a user ID mismatch still reports the key's ID and creation time.
TEST(PgpKeyCertificate, Statuses) {
  const Keys& k = TestKeys();
  const Bytes key = k.signer.PublicPacket();
  const Bytes uid = UserId(kSignerName);
  const Bytes cert = Certification(k.certifier, k.signer, kSignerName);
  const std::string shorter = kSignerName.substr(0, kSignerName.size() - 1);
  SignatureSpec subkeyBinding = CertificationSpec();
  // 0x18 is the OpenPGP subkey binding type, which the table expects to certify nothing.
  subkeyBinding.sigType = 0x18;
  SignatureSpec generic = CertificationSpec();
  // 0x10 is the generic certification type, expected to be accepted like the default
  // certification.
  generic.sigType = 0x10;
  SignatureSpec sha1 = CertificationSpec();
  // Hash number 2 is SHA-1 in OpenPGP numbering; the table expects it accepted for certifications.
  sha1.hashAlgorithm = 2;
  Bytes tamperedKey = k.signer.PublicPacket();
  // With one modulus bit flipped the certification covers different key bytes and no longer
  // verifies.
  tamperedKey[10] ^= 1;  // a byte of the modulus
  // Tag 60 has no meaning here; the table expects such nested packets to be passed over wherever
  // they sit.
  const Bytes unknownNested = Packet(60, ToBytes("ignored"));

  const struct {
    const char* what;
    std::vector<Bytes> nested;
    int32_t status;
  } cases[] = {
      {"generic certification 0x10", {key, uid, Certification(k.certifier, k.signer, kSignerName, generic)},
       kPgpOk},
      {"SHA-1 certification", {key, uid, Certification(k.certifier, k.signer, kSignerName, sha1)}, kPgpOk},
      {"user ID before the key", {uid, key, cert}, kPgpOk},
      {"unknown nested packet passed over", {unknownNested, key, uid, unknownNested, cert}, kPgpOk},
      {"user ID one byte shorter", {key, UserId(shorter), Certification(k.certifier, k.signer, shorter)},
       kPgpUserIdMismatch},
      {"no user ID packet", {key, cert}, kPgpUserIdMismatch},
      {"last user ID counts", {key, uid, UserId("Someone Else"), cert}, kPgpUserIdMismatch},
      {"subkey binding 0x18", {key, uid, Certification(k.certifier, k.signer, kSignerName, subkeyBinding)},
       kPgpNoVerdict},
      {"certified by a key that is no certifier",
       {key, uid, Certification(k.attacker, k.signer, kSignerName)}, kPgpNoVerdict},
      {"certification of another key", {key, uid, Certification(k.certifier, k.attacker, kSignerName)},
       kPgpNoVerdict},
      {"key changed after certification", {tamperedKey, uid, cert}, kPgpNoVerdict},
      {"certification before the key certifies nothing", {cert, key, uid}, kPgpNoVerdict},
      {"second certification after the key still certifies", {cert, key, uid, cert}, kPgpOk},
      {"no certification", {key, uid}, kPgpNoVerdict},
  };
  // Each case is read with the default trust: the test certifier and the signer's name.
  for (const auto& c : cases) {
    Reading r(KeyCertificateBody(c.nested));
    EXPECT_EQ(r.status.status, c.status) << c.what;
    EXPECT_EQ(r.verifier.CertifiedKey() != nullptr, c.status == kPgpOk) << c.what;
    if (c.status == kPgpUserIdMismatch) {
      EXPECT_EQ(r.status.keyId, IdValue(k.signer.KeyId())) << c.what;
      EXPECT_EQ(r.status.created, k.signer.Created()) << c.what;
    }
  }
}

// A revoked key is refused despite a valid certification, the minimum creation time is inclusive,
// a creation time of 0 is exempt, and locating checks no certification.
TEST(PgpKeyCertificate, RefusalRules) {
  const Keys& k = TestKeys();
  const Bytes body = KeyCertificateBody(
      {k.signer.PublicPacket(), UserId(kSignerName), Certification(k.certifier, k.signer, kSignerName)});
  {
    Trust trust;
    // The signer's ID comes second in the list, so a match is expected anywhere in it, not just
    // first.
    trust.revoked = {k.attacker.KeyId(), k.signer.KeyId()};
    Reading r(body, trust);
    EXPECT_EQ(r.status.status, kPgpKeyRevoked) << "revoked even with a valid certification";
    EXPECT_EQ(r.status.keyId, IdValue(k.signer.KeyId()));
    EXPECT_EQ(r.verifier.CertifiedKey(), nullptr);
  }
  {
    Trust trust;
    // One second past the signer's creation gives too old, while the next block's minimum equal to
    // creation passes, so the bound is inclusive.
    trust.minCreated = k.signer.Created() + 1;
    Reading r(body, trust);
    EXPECT_EQ(r.status.status, kPgpKeyTooOld) << "created one second before the minimum";
    EXPECT_EQ(r.status.created, k.signer.Created());
  }
  {
    Trust trust;
    trust.minCreated = k.signer.Created();
    EXPECT_EQ(Reading(body, trust).status.status, kPgpOk) << "created exactly at the minimum";
  }
  {
    // A key whose creation time is 0 is not held to the minimum.
    const TestKey undated = TestKey::Rsa("signer", 2048, 0);
    Trust trust;
    trust.minCreated = k.signer.Created();
    const Bytes undatedBody = KeyCertificateBody(
        {undated.PublicPacket(), UserId(kSignerName), Certification(k.certifier, undated, kSignerName)});
    EXPECT_EQ(Reading(undatedBody, trust).status.status, kPgpOk);
  }
  {
    Trust trust;
    // With locateOnly set nothing is certified, yet the reader still consumes the whole body.
    trust.locateOnly = 1;
    Reading r(body, trust);
    EXPECT_EQ(r.status.status, kPgpNoVerdict) << "locating checks no certification";
    EXPECT_EQ(r.consumed, body.size());
  }
}

// Code and status are reported apart: an error stops the reading, but a status earned before the
// error stands.
TEST(PgpKeyCertificate, MalformedBodies) {
  const Keys& k = TestKeys();
  const Bytes key = k.signer.PublicPacket();
  const Bytes uid = UserId(kSignerName);
  const Bytes cert = Certification(k.certifier, k.signer, kSignerName);
  Bytes keyWithExtraByte = k.signer.PublicBody();
  // A zero byte after the key's numbers makes the body longer than its MPIs need, which the table
  // expects to be malformed.
  keyWithExtraByte.push_back(0);
  // After a complete body, 0xCD is a new-format header for tag 13, a user ID, claiming 50 bytes
  // while only the five bytes of "short" follow.
  const Bytes claimsMore = Concat({KeyCertificateBody({key}), Bytes{0xCD, 50}, ToBytes("short")});

  const struct {
    const char* what;
    Bytes body;
    int32_t code;
    int32_t status;
  } cases[] = {
      {"second public-key packet stops the reading", KeyCertificateBody({key, uid, key, cert}), kPgpMalformed,
       kPgpNoVerdict},
      {"second key after the certification leaves it certified", KeyCertificateBody({key, uid, cert, key}),
       kPgpMalformed, kPgpOk},
      {"key packet with a byte beyond its numbers",
       KeyCertificateBody({Packet(kPgpTagPublicKey, keyWithExtraByte), uid, cert}), kPgpMalformed,
       kPgpNoVerdict},
      {"empty user ID packet", KeyCertificateBody({key, Packet(kPgpTagUserId, {}), cert}), kPgpMalformed,
       kPgpNoVerdict},
      {"nested packet longer than the rest of the body", claimsMore, kPgpMalformed, kPgpNoVerdict},
      {"nested header not a packet", KeyCertificateBody({Bytes{0x01, 0x02}}), kPgpNotPacket, kPgpNoVerdict},
      {"format 2 is passed over whole", KeyCertificateBody({key, uid, cert}, 2), kPgpOk, kPgpNoVerdict},
  };
  for (const auto& c : cases) {
    Reading r(c.body);
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.status.status, c.status) << c.what;
    // Only a successful read must consume the whole body; an error may stop partway.
    if (c.code == kPgpOk) {
      EXPECT_EQ(r.consumed, c.body.size()) << c.what;
    }
  }
  // An empty body is malformed rather than treated as holding no packets.
  EXPECT_EQ(Reading(Bytes{}).code, kPgpMalformed) << "empty body";
}

// A format 2 key certificate is passed over, so the message ends with no trusted signer just as it
// does with no certificate at all.
TEST(PgpKeyCertificate, FormatTwoPacketIsAsIfAbsent) {
  const Keys& k = TestKeys();
  pgptest::Message m = pgptest::CertifiedMessage(k.certifier, k.signer, kSignerName, ToBytes("x"));
  m.keyCertificate = Packet(kPgpTagKeyCertificate,
                            KeyCertificateBody({k.signer.PublicPacket(), UserId(kSignerName),
                                                Certification(k.certifier, k.signer, kSignerName)},
                                               2));
  EXPECT_EQ(Check(m.Join()).code, kPgpNoTrustedSigner);
  m.keyCertificate.clear();
  EXPECT_EQ(Check(m.Join()).code, kPgpNoTrustedSigner);
}

TEST(PgpKeyCertificate, MalformedCertificateDoesNotDerailTheMessage) {
  // Whatever the reader left of a bad certificate packet is passed over with
  // the packet; the rest of the message is read from the right place.
  const Keys& k = TestKeys();
  const pgptest::Message m = pgptest::CertifiedMessage(k.certifier, k.signer, kSignerName, ToBytes("x"));
  const Bytes broken = Packet(kPgpTagKeyCertificate,
                              KeyCertificateBody({k.attacker.PublicPacket(), k.attacker.PublicPacket(),
                                                  UserId(kSignerName)}));
  // Placed between the good certificate and the one-pass packet, the broken packet leaves the
  // check with no trusted signer.
  const Bytes message = Concat({m.keyCertificate, broken, m.onePass, m.literal, m.signature});
  const Outcome out = Check(message);
  EXPECT_EQ(out.code, kPgpNoTrustedSigner) << "the broken packet certifies nothing";
  // After the one-pass packet, the same broken packet leaves the earlier certification in force
  // and the content range is still found.
  const Bytes before = Concat({m.keyCertificate, m.onePass, broken, m.literal, m.signature});
  const Outcome kept = Check(before);
  EXPECT_EQ(kept.code, kPgpOk);
  EXPECT_EQ(ContentOf(before, kept), ToBytes("x"));
}

}  // namespace
