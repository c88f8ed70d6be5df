// OpenPGP message check: valid messages, result codes, forged and tampered messages, header forms, cut messages.
#include "common/crypto/pgp/pgp_verifier.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/common/crypto/pgp/pgp_check.h"

namespace {

using namespace pgpcheck;
using pgptest::CertifiedMessage;
using pgptest::IssuerPlace;
using pgptest::KeyCertificate;
using pgptest::LengthForm;
using pgptest::LiteralBody;
using pgptest::Message;
using pgptest::OnePassBody;
using pgptest::Packet;
using pgptest::SignatureBody;
using pgptest::SignatureSpec;
using pgptest::ToBytes;

const Bytes kContent = ToBytes("[HOSTS]\nOther=update.skerry.example\n[update_info]\nversion=1\n");

// Builds the standard message: the signer's key inside a key-certificate packet certified by the
// certifier under kSignerName, then one-pass, literal and signature packets. `spec` shapes only
// the signature, and Join lays the parts out in that order, which the offset arithmetic in later
// tests assumes.
Message GoodMessage(const SignatureSpec& spec = {}) {
  const Keys& k = TestKeys();
  return CertifiedMessage(k.certifier, k.signer, kSignerName, kContent, spec);
}

// With the default Trust, the signer is found through the certificate in the message rather than
// in a list, so signerIndex is kPgpSignerEmbedded and the creation time comes from that embedded
// key.
TEST(PgpVerifier, CertifiedMessageVerifiesAndLocatesTheLiteralContent) {
  const Bytes message = GoodMessage().Join();
  const Outcome out = Check(message);
  ASSERT_EQ(out.code, kPgpOk);
  EXPECT_EQ(ContentOf(message, out), kContent);
  EXPECT_EQ(out.signerIndex, kPgpSignerEmbedded);
  EXPECT_EQ(out.signerCreated, TestKeys().signer.Created());
}

// A 200-byte file name pushes the literal body past 191 bytes, so the packet takes a tag byte plus
// two length bytes.
TEST(PgpVerifier, ContentRangeSkipsTheLiteralHeaderAndFileName) {
  Message m = GoodMessage();
  m.literal = Packet(kPgpTagLiteral, LiteralBody(kContent, std::string(200, 'n')));
  const Bytes message = m.Join();
  const Outcome out = Check(message);
  ASSERT_EQ(out.code, kPgpOk);
  const uint64_t literalStart = m.keyCertificate.size() + m.onePass.size();
  // Offset = certificate and one-pass sizes + 3 header bytes + 6 fixed literal bytes (format, name
  // length, 4-byte date) + the 200 name bytes. Any slip in skipping the name would shift this.
  EXPECT_EQ(out.offset, literalStart + 3 /* two-octet header */ + 6 + 200);
  EXPECT_EQ(out.length, kContent.size());
}

// Flipping the low bit of each byte in turn at good.offset shows that the hash covers the exact
// range the check reports, not merely bytes near it.
TEST(PgpVerifier, EveryContentByteIsCovered) {
  const Message m = GoodMessage();
  const Bytes message = m.Join();
  const Outcome good = Check(message);
  ASSERT_EQ(good.code, kPgpOk);
  for (uint64_t i = 0; i < good.length; ++i) {
    Bytes tampered = message;
    tampered[good.offset + i] ^= 0x01;
    EXPECT_EQ(Check(tampered).code, kPgpMismatch) << "content byte " << i;
  }
}

TEST(PgpVerifier, QuickCheckBytesAreChecked) {
  const Message m = GoodMessage();
  const Bytes message = m.Join();
  // Signature packet: 3 header bytes, then version, type, algorithms (4), the
  // hashed area (2 + 6: creation time), the unhashed area (2 + 10: issuer).
  const size_t quick = message.size() - m.signature.size() + 3 + 4 + 8 + 12;
  // Setting the top bit of either quick-check byte must fail. The bytes are part of the packet as
  // read, not of the hashed data.
  for (size_t i = 0; i < 2; ++i) {
    Bytes tampered = message;
    tampered[quick + i] ^= 0x80;
    EXPECT_EQ(Check(tampered).code, kPgpMismatch) << "quick-check byte " << i;
  }
  SignatureSpec flipped;
  // Here the signature is built with wrong quick-check bytes from the start, rather than patched
  // afterwards.
  flipped.flipQuickCheck = true;
  EXPECT_EQ(Check(GoodMessage(flipped).Join()).code, kPgpMismatch);
}

// Each case changes the good message in one way and names the code the
// check must answer.
struct BadCase {
  const char* what;
  std::function<Bytes()> build;
  // When set, it edits a default-constructed Trust before the check. When empty, the defaults are
  // used unchanged.
  std::function<void(Trust*)> trust;  // may be empty
  int32_t expected;
};

TEST(PgpVerifier, ResultCodes) {
  const Keys& k = TestKeys();
  // Captured by reference in a lambda below, so it must outlive `cases`. It does, since both live
  // in this test's scope.
  const Bytes revokedSigner = k.signer.KeyId();
  const std::vector<BadCase> cases = {
      {"stream ends right after the literal",
       [] {
         Message m = GoodMessage();
         // Dropping the signature leaves the literal complete, so the content is located but no
         // verdict can be reached. The loop below checks that the located content is still exact.
         m.signature.clear();
         return m.Join();
       },
       nullptr, kPgpNoVerdict},
      {"no literal packet, stream ends",
       [] {
         Message m = GoodMessage();
         // With neither literal nor signature, no content is ever located. That is malformed, not
         // merely unfinished.
         m.literal.clear();
         m.signature.clear();
         return m.Join();
       },
       nullptr, kPgpMalformed},
      {"signature without issuer subpacket",
       [] {
         SignatureSpec s;
         s.issuer = IssuerPlace::kNone;
         return GoodMessage(s).Join();
       },
       nullptr, kPgpNoIssuer},
      {"signature of version 2",
       [] {
         SignatureSpec s;
         s.version = 2;
         return GoodMessage(s).Join();
       },
       nullptr, kPgpVersion},
      {"one-pass packet names MD5",
       [&k] {
         Message m = GoodMessage();
         // Only the hash number in the one-pass packet changes. The signature that follows is
         // still the good one.
         m.onePass = Packet(kPgpTagOnePass, OnePassBody(k.signer.KeyId(), /*hash=*/1));
         return m.Join();
       },
       nullptr, kPgpHashAlgorithm},
      {"signature with public-key algorithm 16",
       [] {
         SignatureSpec s;
         s.pkAlgorithm = 16;
         return GoodMessage(s).Join();
       },
       nullptr, kPgpPublicKeyAlgorithm},
      {"no key-certificate packet, only a certifier trusted",
       [] {
         Message m = GoodMessage();
         // The default Trust lists only the certifier, so without a certificate in the message no
         // key can be accepted as signer.
         m.keyCertificate.clear();
         return m.Join();
       },
       nullptr, kPgpNoTrustedSigner},
      {"key-certificate packet certifies another key than the one-pass names",
       [&k] {
         Message m = GoodMessage();
         // The certificate is genuinely made by the certifier but names a key other than the
         // one-pass packet's issuer. That is reported as malformed, not as a mismatch.
         m.keyCertificate = KeyCertificate(k.certifier, k.attacker, kSignerName);
         return m.Join();
       },
       nullptr, kPgpMalformed},
      {"certified key is revoked",
       [] { return GoodMessage().Join(); },
       [&revokedSigner](Trust* t) { t->revoked = {revokedSigner}; }, kPgpKeyRevoked},
      {"certified key created before the minimum",
       [] { return GoodMessage().Join(); },
       [&k](Trust* t) { t->minCreated = k.signer.Created() + 1; }, kPgpKeyTooOld},
      {"certified for another user ID",
       [] { return GoodMessage().Join(); },
       [](Trust* t) { t->userId = "Vorn Repository Signing Certificate"; }, kPgpUserIdMismatch},
      {"empty certifier list",
       [] { return GoodMessage().Join(); },
       [](Trust* t) {
         // This pair separates two inputs. An empty certifier list with emptyCertifierList set
         // gives kPgpKeyList, while clearing the list without the flag (next case) means no list
         // at all and gives kPgpArgument.
         t->certifiers.clear();
         t->emptyCertifierList = true;
       },
       kPgpKeyList},
      {"no key list at all",
       [] { return GoodMessage().Join(); },
       [](Trust* t) { t->certifiers.clear(); }, kPgpArgument},
      {"signature before the literal",
       [] {
         Message m = GoodMessage();
         // The literal is never seen before the signature, so the signature cannot be matched to
         // content. Ordering is enforced.
         return Concat({m.keyCertificate, m.onePass, m.signature, m.literal});
       },
       nullptr, kPgpArgument},
      {"one-pass packet before the key-certificate packet",
       [] {
         Message m = GoodMessage();
         // The certificate must come before the one-pass packet that names its key.
         return Concat({m.onePass, m.keyCertificate, m.literal, m.signature});
       },
       nullptr, kPgpMalformed},
      {"one-pass packet of 14 bytes",
       [&k] {
         Message m = GoodMessage();
         // OnePassBody yields 13 bytes. The extra zero makes 14, and the one-pass length is
         // checked exactly.
         Bytes body = OnePassBody(k.signer.KeyId());
         body.push_back(0);
         m.onePass = Packet(kPgpTagOnePass, body);
         return m.Join();
       },
       nullptr, kPgpBadData},
      {"literal body of exactly 6 bytes (no content)",
       [] {
         Message m = GoodMessage();
         // An empty name and no content leave only the 6 fixed bytes. A literal body must carry at
         // least one content byte.
         m.literal = Packet(kPgpTagLiteral, LiteralBody({}, ""));
         return m.Join();
       },
       nullptr, kPgpBadData},
      {"literal file-name length runs past the body",
       [] {
         Message m = GoodMessage();
         Bytes body = LiteralBody(ToBytes("ab"), "");
         // Byte 1 of the literal body is the file-name length. 40 exceeds the 8-byte body (6 fixed
         // + 2 content), so the name would run out of the packet.
         body[1] = 40;
         m.literal = Packet(kPgpTagLiteral, body);
         return m.Join();
       },
       nullptr, kPgpBadData},
      {"not a packet: tag byte with bit 7 clear",
       [] { return Concat({Bytes{0x3F}, GoodMessage().Join()}); }, nullptr, kPgpMalformed},
      {"signature packet with a byte left over after its values",
       [] {
         Message m = GoodMessage();
         Bytes body = SignatureBody(TestKeys().signer, kContent);
         // The signature values parse fully, but one byte of the stated body remains unread. That
         // leftover byte must not be ignored.
         body.push_back(0);
         m.signature = Packet(kPgpTagSignature, body);
         return m.Join();
       },
       nullptr, kPgpMalformed},
      {"signature packet whose values run past its stated length",
       [] {
         Message m = GoodMessage();
         Bytes body = SignatureBody(TestKeys().signer, kContent);
         body.pop_back();
         // The stated length is one byte short of what the values need, and a stray 0 follows the
         // packet. The total size stays as before, so only a reader that stops at the stated
         // length catches it.
         m.signature = Concat({Packet(kPgpTagSignature, body), Bytes{0}});
         return m.Join();
       },
       nullptr, kPgpMalformed},
      {"signature by the signer key over other content",
       [] {
         Message m = GoodMessage();
         // A real signature by the right key, but over other bytes, so the digest differs.
         m.signature = Packet(kPgpTagSignature, SignatureBody(TestKeys().signer, ToBytes("other")));
         return m.Join();
       },
       nullptr, kPgpMismatch},
      {"signature by the attacker carrying the signer's issuer ID",
       [&k] {
         Message m = GoodMessage();
         SignatureSpec s;
         s.issuerKeyId = k.signer.KeyId();
         // The issuer ID selects the signer's key, but the attacker's key made the signature, so
         // the public-key step fails.
         m.signature = Packet(kPgpTagSignature, SignatureBody(k.attacker, kContent, s));
         return m.Join();
       },
       nullptr, kPgpMismatch},
  };
  for (const BadCase& c : cases) {
    Trust trust;
    if (c.trust) c.trust(&trust);
    const Bytes message = c.build();
    // Each case gets a fresh Trust, so a trust change made by one case never reaches the next.
    const Outcome out = Check(message, trust);
    EXPECT_EQ(out.code, c.expected) << c.what;
    if (out.code == kPgpNoVerdict) {
      EXPECT_EQ(ContentOf(message, out), kContent) << c.what;
    }
    // Any failure other than an unfinished message must report an empty range, so callers cannot
    // use content from a refused message.
    if (out.code != kPgpOk && out.code != kPgpNoVerdict) {
      EXPECT_EQ(out.offset, 0u) << c.what;
      EXPECT_EQ(out.length, 0u) << c.what;
    }
  }
}

TEST(PgpVerifier, RevokedKeyReportsTheCertifiedKeyAsSigner) {
  Trust trust;
  // Revocation still names the embedded certified key as signer, with its creation time. This
  // differs from a revoked direct signer, which is not selected at all (see the end of
  // DirectSignerKeysAndSelection).
  trust.revoked = {TestKeys().signer.KeyId()};
  const Outcome out = Check(GoodMessage().Join(), trust);
  EXPECT_EQ(out.code, kPgpKeyRevoked);
  EXPECT_EQ(out.signerIndex, kPgpSignerEmbedded);
  EXPECT_EQ(out.signerCreated, TestKeys().signer.Created());
}

TEST(PgpVerifier, IncompleteKeyInAListIsRefusedBeforeReading) {
  PgpPublicKey incomplete;
  const uint8_t id[8] = {};
  const uint8_t n[1] = {0xC5};
  // An 8-bit modulus with an exponent of bit count 0 and no exponent bytes: a key the list check
  // treats as incomplete.
  incomplete.Init(kPgpKeyKindRsa, id, nullptr, 8, n, 0, nullptr);
  const PgpPublicKey* keys[] = {&incomplete};
  PgpKeyList list{1, keys};
  BinaryInputStream unattached;
  // Both start at 7, so the expectations show that the call clears them to 0 rather than leaving
  // them untouched.
  uint64_t offset = 7;
  uint64_t length = 7;
  // The stream is never attached. kPgpKeyList shows the list is refused before the stream is used.
  EXPECT_EQ(PgpVerifySignature(&unattached, 0, &list, nullptr, nullptr, nullptr, nullptr, &offset, &length,
                               nullptr, nullptr),
            kPgpKeyList);
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(length, 0u);
  // With a null stream the same bad list yields kPgpArgument, so the null-stream check comes
  // before the key-list check.
  EXPECT_EQ(PgpVerifySignature(nullptr, 0, &list, nullptr, nullptr, nullptr, nullptr, &offset, &length,
                               nullptr, nullptr),
            kPgpArgument);
}

// The forged messages an attacker can make from a genuine signed file and a
// key of their own. None of them may pass.
TEST(PgpVerifier, ForgedMessagesAreRefused) {
  const Keys& k = TestKeys();
  const Message genuine = GoodMessage();
  const Bytes forgedContent = ToBytes("[HOSTS]\nOther=evil.example\n");
  const Bytes attackerOnePass = Packet(kPgpTagOnePass, OnePassBody(k.attacker.KeyId()));
  const Bytes attackerLiteral = Packet(kPgpTagLiteral, LiteralBody(forgedContent));
  const Bytes attackerSignature = Packet(kPgpTagSignature, SignatureBody(k.attacker, forgedContent));
  const Bytes attackerKeyOnly = Packet(
      kPgpTagKeyCertificate, pgptest::KeyCertificateBody({k.attacker.PublicPacket(),
                                                          Packet(kPgpTagUserId, ToBytes(kSignerName))}));
  const Bytes attackerSelfCertified = KeyCertificate(k.attacker, k.attacker, kSignerName);
  // The genuine certification, with the attacker's key in place of the signer's.
  const Bytes swappedKey = Packet(
      kPgpTagKeyCertificate,
      pgptest::KeyCertificateBody({k.attacker.PublicPacket(), Packet(kPgpTagUserId, ToBytes(kSignerName)),
                                   pgptest::Certification(k.certifier, k.signer, kSignerName)}));
  // The genuine packet, with the attacker's key added after the certification.
  const Bytes appendedKey = Packet(
      kPgpTagKeyCertificate,
      pgptest::KeyCertificateBody({k.signer.PublicPacket(), Packet(kPgpTagUserId, ToBytes(kSignerName)),
                                   pgptest::Certification(k.certifier, k.signer, kSignerName),
                                   k.attacker.PublicPacket()}));

  const struct {
    const char* what;
    Bytes message;
  } cases[] = {
      {"genuine certificate, one-pass for it, second certificate with only the attacker's key",
       Concat({genuine.keyCertificate, genuine.onePass, attackerKeyOnly, attackerLiteral, attackerSignature})},
      {"the same with the attacker's one-pass after the second certificate",
       Concat({genuine.keyCertificate, attackerKeyOnly, attackerOnePass, attackerLiteral, attackerSignature})},
      {"the same with both one-pass packets",
       Concat({genuine.keyCertificate, genuine.onePass, attackerKeyOnly, attackerOnePass, attackerLiteral,
               attackerSignature})},
      {"second certificate made by the attacker's own key",
       Concat({genuine.keyCertificate, genuine.onePass, attackerSelfCertified, attackerLiteral,
               attackerSignature})},
      {"genuine certification over a swapped key",
       Concat({swappedKey, attackerOnePass, attackerLiteral, attackerSignature})},
      {"genuine certificate with the attacker's key appended inside it",
       Concat({appendedKey, attackerOnePass, attackerLiteral, attackerSignature})},
      {"genuine certificate and one-pass, attacker's content and signature",
       Concat({genuine.keyCertificate, genuine.onePass, attackerLiteral, attackerSignature})},
      {"attacker's content with the genuine signature",
       Concat({genuine.keyCertificate, genuine.onePass, attackerLiteral, genuine.signature})},
      {"attacker's content after the genuine content, then the genuine signature",
       Concat({genuine.keyCertificate, genuine.onePass, genuine.literal, attackerLiteral, genuine.signature})},
  };
  // Every case must fail with some code; only the first one's exact code is checked below.
  for (const auto& c : cases) {
    const Outcome out = Check(c.message);
    EXPECT_NE(out.code, kPgpOk) << c.what;
  }
  // The first case is the one that passed when a later certificate could
  // replace the certified key: it now ends without a verdict.
  EXPECT_EQ(Check(cases[0].message).code, kPgpNoVerdict);
}

TEST(PgpVerifier, UncertifiedCertificateDoesNotDisplaceTheCertifiedKey) {
  // A genuine message with an uncertified key-certificate packet inserted
  // after the one-pass packet still verifies with the certified key.
  const Keys& k = TestKeys();
  const Message m = GoodMessage();
  const Bytes junk = Packet(kPgpTagKeyCertificate,
                            pgptest::KeyCertificateBody({k.attacker.PublicPacket(),
                                                         Packet(kPgpTagUserId, ToBytes(kSignerName))}));
  // The extra uncertified certificate comes after the one-pass packet, between it and the literal.
  const Bytes message = Concat({m.keyCertificate, m.onePass, junk, m.literal, m.signature});
  const Outcome out = Check(message);
  EXPECT_EQ(out.code, kPgpOk);
  EXPECT_EQ(ContentOf(message, out), kContent);
}

TEST(PgpVerifier, SkippedPacketsCannotShiftTheContentRange) {
  // A signature packet by someone else is skipped. When its stated length
  // differs from what its values take, the check must not go on with an
  // offset that no longer matches the bytes it hashes.
  const Keys& k = TestKeys();
  const Message m = GoodMessage();
  Bytes other = SignatureBody(k.attacker, ToBytes("x"));
  // The header states a 100-byte body while the rest of the values follow as loose bytes outside
  // the packet.
  Bytes shortStated = Packet(kPgpTagSignature, Bytes(other.begin(), other.begin() + 100));
  shortStated.insert(shortStated.end(), other.begin() + 100, other.end());
  Bytes longStated = other;
  // The opposite case: 20 padding bytes left after the values, inside the stated length.
  longStated.resize(other.size() + 20, 0xAA);
  const Bytes cases[] = {
      Concat({m.keyCertificate, m.onePass, shortStated, m.literal, m.signature}),
      Concat({m.keyCertificate, m.onePass, Packet(kPgpTagSignature, longStated), m.literal, m.signature}),
  };
  for (const Bytes& message : cases) EXPECT_EQ(Check(message).code, kPgpMalformed);

  // A well-formed foreign signature and unknown packets are passed over.
  const Bytes fine = Concat({Packet(60, ToBytes("experimental")), m.keyCertificate, m.onePass,
                             Packet(kPgpTagSignature, other), Packet(10, ToBytes("PGP")), m.literal,
                             m.signature});
  // Unknown tags 60 and 10 and a complete foreign signature are skipped by their stated lengths,
  // and the content offset still comes out right.
  const Outcome out = Check(fine);
  EXPECT_EQ(out.code, kPgpOk);
  EXPECT_EQ(ContentOf(fine, out), kContent);
}

TEST(PgpVerifier, HeaderForms) {
  const Keys& k = TestKeys();
  // A body of 8200 bytes has the two-octet length form with first octet 223.
  const Bytes longContent(8200 - 6 - 10, 'x');
  Message m = CertifiedMessage(k.certifier, k.signer, kSignerName, longContent);
  // With a default file name of 10 bytes, the body is 6 + 10 + 8184 = 8200. In the two-octet form
  // the first octet is ((8200 - 192) >> 8) + 192 = 31 + 192 = 223, the largest value that form
  // allows.
  ASSERT_EQ(m.literal[1], 223);
  Bytes message = m.Join();
  Outcome out = Check(message);
  EXPECT_EQ(out.code, kPgpOk);
  EXPECT_EQ(ContentOf(message, out), longContent);

  const Bytes literal = LiteralBody(kContent);
  const Bytes signature = SignatureBody(k.signer, kContent);
  const struct {
    LengthForm form;
    int32_t expected;
  } forms[] = {
      {LengthForm::kNewOneOctet, kPgpOk},       {LengthForm::kNewFiveOctet, kPgpOk},
      {LengthForm::kOldOneOctet, kPgpOk},       {LengthForm::kOldTwoOctet, kPgpOk},
      {LengthForm::kOldFourOctet, kPgpOk},      {LengthForm::kNewPartial, kPgpMalformed},
      {LengthForm::kOldIndeterminate, kPgpMalformed},
  };
  // Only the literal (and, where it fits, the signature) changes header form. Partial and
  // indeterminate lengths are refused, since the content end would then not be fixed by the
  // header.
  for (const auto& f : forms) {
    m = GoodMessage();
    m.literal = Packet(kPgpTagLiteral, literal, f.form);
    // The signature is too long for the one-octet forms.
    if (f.form != LengthForm::kNewOneOctet && f.form != LengthForm::kOldOneOctet) {
      m.signature = Packet(kPgpTagSignature, signature, f.form);
    }
    message = m.Join();
    out = Check(message);
    EXPECT_EQ(out.code, f.expected) << static_cast<int>(f.form);
    if (f.expected == kPgpOk) {
      EXPECT_EQ(ContentOf(message, out), kContent);
    }
  }
}

TEST(PgpVerifier, IssuerPlaces) {
  const struct {
    IssuerPlace place;
    int32_t expected;
  } cases[] = {
      {IssuerPlace::kUnhashed, kPgpOk},
      {IssuerPlace::kHashed, kPgpOk},
      {IssuerPlace::kCriticalHashed, kPgpNoIssuer},
      {IssuerPlace::kNone, kPgpNoIssuer},
  };
  // An issuer subpacket placed in the hashed area marked critical is treated as having no issuer.
  for (const auto& c : cases) {
    SignatureSpec spec;
    spec.issuer = c.place;
    EXPECT_EQ(Check(GoodMessage(spec).Join()).code, c.expected) << static_cast<int>(c.place);
  }
}

TEST(PgpVerifier, GoodMessageCutAtEveryLengthIsNeverValid) {
  const Bytes message = GoodMessage().Join();
  // Every proper prefix, down to the empty one, is tried. cut equal to message.size() is excluded,
  // since that is the whole good message.
  for (size_t cut = 0; cut < message.size(); ++cut) {
    const Bytes prefix(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(cut));
    const Outcome out = Check(prefix);
    ASSERT_NE(out.code, kPgpOk) << "cut at " << cut;
    // A located content range always lies within what was there.
    if (out.code == kPgpNoVerdict) {
      // Any located range must end within the bytes actually present, so a cut message never
      // reports content it does not hold.
      EXPECT_LE(out.offset + out.length, cut);
      EXPECT_EQ(ContentOf(prefix, out), kContent);
    }
  }
}

TEST(PgpVerifier, LocateOnlyFindsTheContentWithoutAnyKeyCheck) {
  const Keys& k = TestKeys();
  // A signature by nobody we trust: locating does not care.
  Message m = GoodMessage();
  m.signature = Packet(kPgpTagSignature, SignatureBody(k.attacker, kContent));
  const Bytes message = m.Join();
  Trust trust;
  // In locate-only mode the signature is not verified at all, so even the attacker's signature
  // gives kPgpNoVerdict with the content range set.
  trust.locateOnly = 1;
  const Outcome out = Check(message, trust);
  EXPECT_EQ(out.code, kPgpNoVerdict);
  EXPECT_EQ(ContentOf(message, out), kContent);
}

TEST(PgpVerifier, DirectSignerKeysAndSelection) {
  const Keys& k = TestKeys();
  const Message bySigner = pgptest::SignedMessage(k.signer, kContent);
  Trust trust;
  trust.certifiers.clear();
  // signerIndex is the position in trust.signers: here 1 for the signer, after the attacker at 0.
  trust.signers = {&k.attacker, &k.signer};
  Outcome out = Check(bySigner.Join(), trust);
  EXPECT_EQ(out.code, kPgpOk);
  EXPECT_EQ(out.signerIndex, 1);
  EXPECT_EQ(out.signerCreated, k.signer.Created());

  // Two one-pass packets: the signer earlier in the list wins, and only its
  // signature is checked; the other one is passed over.
  const Message byAttacker = pgptest::SignedMessage(k.attacker, kContent);
  // The attacker is first in trust.signers, so index 0 wins even though the signer's one-pass
  // packet comes first. Only the attacker's signature, the second one, is verified.
  const Bytes both = Concat({bySigner.onePass, byAttacker.onePass, bySigner.literal, bySigner.signature,
                             byAttacker.signature});
  out = Check(both, trust);
  EXPECT_EQ(out.code, kPgpOk);
  EXPECT_EQ(out.signerIndex, 0);

  // A one-pass packet for a key that nobody trusts selects nothing.
  trust.signers = {&k.signer};
  // Only the signer is trusted, and the message names only the attacker, so nothing is selected.
  EXPECT_EQ(Check(byAttacker.Join(), trust).code, kPgpNoTrustedSigner);
  // A revoked direct signer is ignored.
  trust.revoked = {k.signer.KeyId()};
  // A revoked direct signer is not selected at all, so the code is kPgpNoTrustedSigner rather than
  // kPgpKeyRevoked as for a certified key.
  EXPECT_EQ(Check(bySigner.Join(), trust).code, kPgpNoTrustedSigner);
}

TEST(PgpVerifier, CertifiedKeyCannotSignDirectlyAsDsaWhenItIsRsa) {
  // The signature claims DSA; the certified key is RSA. The check refuses to
  // read the key's numbers as something they are not.
  SignatureSpec spec;
  spec.pkAlgorithm = kPgpAlgorithmDsa;
  // r = s = 1 in DSA form. The certified key is RSA, so the check answers kPgpMismatch instead of
  // reading RSA numbers as DSA ones.
  spec.rawMpis = Concat({pgptest::Mpi({1}), pgptest::Mpi({1})});
  EXPECT_EQ(Check(GoodMessage(spec).Join()).code, kPgpMismatch);
}

}  // namespace
