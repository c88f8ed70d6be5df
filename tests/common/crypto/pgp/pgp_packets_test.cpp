// OpenPGP packet readers: headers, MPIs, public-key packets and fingerprints, signatures and the issuer search.
#include "common/crypto/pgp/pgp_packets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tests/common/crypto/pgp/pgp_check.h"

namespace {

using namespace pgpcheck;
using pgptest::Packet;
using pgptest::SignatureSpec;
using pgptest::Subpacket;

// A binary stream over a copy of some bytes.
struct Reader {
  // Memory is opened only for non-empty bytes, so an empty reader's stream sits on an unopened
  // memory stream, which the header test expects to give kPgpBadData.
  explicit Reader(Bytes bytes) : data(std::move(bytes)) {
    if (!data.empty()) (void)memory.Open(data.data(), data.size(), false);
    (void)stream.Attach(&memory);
  }
  // The memory stream's position is the number of bytes the code under test has consumed.
  uint64_t Position() {
    uint64_t p = 0;
    (void)memory.GetPosition(&p);
    return p;
  }
  Bytes data;
  MemoryInputStream memory;
  BinaryInputStream stream;
};

TEST(PgpPackets, HeaderForms) {
  // A two-octet new-format length is ((first - 192) << 8) + second + 192, so 223, 0xFF gives 31 *
  // 256 + 255 + 192 = 8383; old-format length type 0, 1 or 2 reads 1, 2 or 4 length bytes.
  const struct {
    const char* what;
    Bytes bytes;
    int32_t code;
    uint8_t tag;
    uint32_t length;
    uint32_t headerSize;
  } cases[] = {
      {"new, one octet", {0xCB, 0x05}, kPgpOk, 11, 5, 2},
      {"new, one octet 191", {0xC2, 191}, kPgpOk, 2, 191, 2},
      {"new, two octets from 192", {0xC2, 192, 0}, kPgpOk, 2, 192, 3},
      {"new, two octets with 223", {0xCF, 223, 0xFF}, kPgpOk, 15, 8383, 3},
      {"new, 255 and four octets", {0xCB, 0xFF, 0x00, 0x01, 0x00, 0x00}, kPgpOk, 11, 65536, 6},
      {"new, tag 63", {0xFF, 0x01}, kPgpOk, 63, 1, 2},
      {"old, type 0", {0x88 | 0, 0x20}, kPgpOk, 2, 0x20, 2},
      {"old, type 1", {0x88 | 1, 0x01, 0x02}, kPgpOk, 2, 0x102, 3},
      {"old, type 2", {0x88 | 2, 0x00, 0x01, 0x02, 0x03}, kPgpOk, 2, 0x10203, 5},
      {"old, type 3 (indeterminate)", {0x88 | 3, 0x00}, kPgpLengthForm, 2, 0, 0},
      {"new, partial length 224", {0xCB, 224}, kPgpLengthForm, 11, 0, 0},
      {"new, partial length 254", {0xCB, 254}, kPgpLengthForm, 11, 0, 0},
      {"bit 7 clear", {0x4B, 0x01}, kPgpNotPacket, 0, 0, 0},
      {"no bytes at all", {}, kPgpBadData, 0, 0, 0},
      {"new, length octet missing", {0xCB}, kPgpMalformed, 11, 0, 0},
      {"new, second length octet missing", {0xCB, 200}, kPgpMalformed, 11, 0, 0},
      {"new, four-octet length cut", {0xCB, 0xFF, 0, 0, 1}, kPgpMalformed, 11, 0, 0},
      {"old, two-octet length cut", {0x89, 0x01}, kPgpMalformed, 2, 0, 0},
      {"old, four-octet length cut", {0x8A, 0, 0, 0}, kPgpMalformed, 2, 0, 0},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes);
    PgpPacketHeader header;
    EXPECT_EQ(PgpReadPacketHeader(&header, &r.stream), c.code) << c.what;
    // The tag is compared even on failure: once a valid first byte is read it is expected set, and
    // 0 when the byte is missing or has bit 7 clear.
    EXPECT_EQ(header.tag, c.tag) << c.what;
    if (c.code == kPgpOk) {
      EXPECT_EQ(header.bodyLength, c.length) << c.what;
      EXPECT_EQ(header.headerSize, c.headerSize) << c.what;
      // A successful read leaves the stream just after the header, at the first body byte.
      EXPECT_EQ(r.Position(), c.headerSize) << c.what;
    }
  }
  PgpPacketHeader header;
  EXPECT_EQ(PgpReadPacketHeader(&header, nullptr), kPgpArgument);
}

// An MPI is a two-byte big-endian bit count followed by (bits + 7) / 8 bytes.
TEST(PgpPackets, MpiReads) {
  {
    // Zero bits means no bytes follow: only the count is consumed and no data is kept.
    Reader r({0x00, 0x00, 0xAA});
    PgpMpi mpi;
    EXPECT_EQ(mpi.Read(&r.stream), kPgpOk);
    EXPECT_EQ(mpi.bits, 0);
    EXPECT_EQ(mpi.data, nullptr);
    EXPECT_EQ(r.Position(), 2u);
  }
  {
    // 9 bits need (9 + 7) / 8 = 2 bytes, here 0x01 and 0xFF.
    Reader r({0x00, 0x09, 0x01, 0xFF});
    PgpMpi mpi;
    ASSERT_EQ(mpi.Read(&r.stream), kPgpOk);
    EXPECT_EQ(mpi.bits, 9);
    ASSERT_NE(mpi.data, nullptr);
    // owned is 1 for bytes the MPI copied itself; a later Read or Free releases them.
    EXPECT_EQ(mpi.owned, 1);
    EXPECT_EQ(mpi.data[0], 0x01);
    EXPECT_EQ(mpi.data[1], 0xFF);
    // A second read frees the first bytes (ASan would see a leak otherwise).
    Reader again({0x00, 0x01, 0x01});
    ASSERT_EQ(mpi.Read(&again.stream), kPgpOk);
    EXPECT_EQ(mpi.bits, 1);
    mpi.Free();
    EXPECT_EQ(mpi.data, nullptr);
  }
  const Bytes bad[] = {
      {},            // no bit count
      {0x00},        // half a bit count
      {0x00, 0x10, 0x01},  // 16 bits, one byte
  };
  // The last case claims 16 bits, which is 2 bytes, but holds only one.
  for (const Bytes& bytes : bad) {
    Reader r(bytes);
    PgpMpi mpi;
    EXPECT_EQ(mpi.Read(&r.stream), kPgpMalformed);
    // A failed read keeps no bytes.
    EXPECT_EQ(mpi.data, nullptr);
  }
  PgpMpi mpi;
  EXPECT_EQ(mpi.Read(nullptr), kPgpArgument);
}

TEST(PgpPackets, PublicKeyCompleteness) {
  const uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t b[2] = {0x80, 0x01};
  const int64_t created = 42;
  PgpPublicKey key;
  // After the creation time each MPI is a bit count and its bytes; RSA needs two and DSA four, and
  // owned 0 shows the key points at the caller's bytes rather than a copy.
  key.Init(kPgpKeyKindRsa, id, &created, 16, b, 16, b);
  EXPECT_TRUE(key.IsComplete());
  EXPECT_EQ(key.created, 42);
  EXPECT_EQ(key.mpi[0].owned, 0);
  // A null creation time gives 0, and a zero count with null bytes counts as a missing MPI.
  key.Init(kPgpKeyKindRsa, id, nullptr, 16, b, 0, nullptr);
  EXPECT_FALSE(key.IsComplete()) << "RSA without exponent";
  EXPECT_EQ(key.created, 0);
  key.Init(kPgpKeyKindDsa, id, nullptr, 16, b, 16, b, 16, b, 16, b);
  EXPECT_TRUE(key.IsComplete());
  key.Init(kPgpKeyKindDsa, id, nullptr, 16, b, 16, b, 16, b, 0, nullptr);
  EXPECT_FALSE(key.IsComplete()) << "DSA without y";
  key.Init(kPgpKeyKindDsa, id, nullptr, 16, b, 16, b);
  EXPECT_FALSE(key.IsComplete()) << "DSA with two MPIs";
  // The shorter Init clears the MPIs left from the four-MPI one before it.
  EXPECT_EQ(key.mpi[2].data, nullptr);
  key.Init(3, id, nullptr, 16, b, 16, b);
  EXPECT_FALSE(key.IsComplete()) << "unknown kind";
  key.Init(kPgpKeyKindRsa, nullptr, nullptr, 16, b, 16, b);
  EXPECT_FALSE(key.IsComplete()) << "no key ID";
}

TEST(PgpPackets, EmbeddedKeyFingerprintAndNumbers) {
  for (const TestKey* k : {&TestKeys().signer}) {
    Reader r(k->PublicPacket());
    PgpPacketHeader header;
    ASSERT_EQ(PgpReadPacketHeader(&header, &r.stream), kPgpOk);
    PgpEmbeddedKey key;
    ASSERT_EQ(key.Read(&r.stream, &header), kPgpOk);
    EXPECT_EQ(Bytes(key.fingerprint, key.fingerprint + 20), k->Fingerprint());
    EXPECT_EQ(Bytes(key.key.keyId, key.key.keyId + 8), k->KeyId());
    EXPECT_EQ(key.key.kind, kPgpKeyKindRsa);
    EXPECT_EQ(key.key.created, static_cast<int64_t>(k->Created()));
    EXPECT_EQ(key.createdTime, k->Created());
    EXPECT_EQ(key.bodyLength, k->PublicBody().size());
    EXPECT_TRUE(key.key.IsComplete());
    // ByteCount gives the modulus length in bytes, compared with the test key's own numbers.
    EXPECT_EQ(Bytes(key.key.mpi[0].data, key.key.mpi[0].data + key.key.mpi[0].ByteCount()), k->Numbers()[0]);
    EXPECT_EQ(r.Position(), k->PublicPacket().size());

    // Moving the key keeps its ID pointing at its own fingerprint.
    PgpEmbeddedKey moved;
    moved.TakeFrom(&key);
    // The key ID is the last 8 of the 20 fingerprint bytes; after TakeFrom it points into the new
    // object's fingerprint, not the old one's.
    EXPECT_EQ(moved.key.keyId, moved.fingerprint + 12);
    EXPECT_EQ(Bytes(moved.key.keyId, moved.key.keyId + 8), k->KeyId());
    // The source gives up its numbers, so only the new object frees them.
    EXPECT_EQ(key.key.mpi[0].data, nullptr);
  }
}

TEST(PgpPackets, EmbeddedKeyRefusals) {
  const Bytes good = TestKeys().signer.PublicBody();
  Bytes v3 = good;
  // Byte 0 of a public-key body is the version.
  v3[0] = 3;
  Bytes elgamal = good;
  // Byte 5 follows the version and the four-byte creation time and holds the public-key algorithm;
  // 16 is ElGamal in OpenPGP numbering.
  elgamal[5] = 16;
  const struct {
    const char* what;
    uint8_t tag;
    Bytes body;
    int32_t code;
  } cases[] = {
      {"version 3", kPgpTagPublicKey, v3, kPgpVersion},
      {"algorithm 16", kPgpTagPublicKey, elgamal, kPgpPublicKeyAlgorithm},
      {"not tag 6", kPgpTagUserId, good, kPgpMalformed},
      {"body of 5 bytes", kPgpTagPublicKey, Bytes(good.begin(), good.begin() + 5), kPgpMalformed},
      {"modulus cut", kPgpTagPublicKey, Bytes(good.begin(), good.begin() + 100), kPgpMalformed},
  };
  for (const auto& c : cases) {
    const Bytes packet = Packet(c.tag, c.body);
    Reader r(packet);
    PgpPacketHeader header;
    ASSERT_EQ(PgpReadPacketHeader(&header, &r.stream), kPgpOk);
    // The reader stays within the packet's body, as the check gives it.
    PgpBodyStream body(&r.stream, header.bodyLength);
    PgpEmbeddedKey key;
    EXPECT_EQ(key.Read(&body, &header), c.code) << c.what;
  }
  // The fields of a version 3 key are still read up to the refusal.
  PgpEmbeddedKey key;
  // Reading straight from the stream, without a body stream, shows the version field is filled
  // before the refusal.
  PgpPacketHeader header{kPgpTagPublicKey, 1, static_cast<uint32_t>(v3.size()), 3};
  Reader r(v3);
  EXPECT_EQ(key.Read(&r.stream, &header), kPgpVersion);
  EXPECT_EQ(key.version, 3);
  // A null hash argument is refused before anything is hashed.
  EXPECT_EQ(key.HashPacket(nullptr), kPgpArgument);
}

// The table expects 0x108 to give SHA-256 like 8, and numbers 0, 1, 3 and 12 to be refused.
TEST(PgpPackets, CreateHashTable) {
  const struct {
    uint32_t number;
    int32_t code;
    int32_t id;
  } cases[] = {
      {2, kPgpOk, kHashIdSha1},      {8, kPgpOk, kHashIdSha256}, {9, kPgpOk, kHashIdSha384},
      {10, kPgpOk, kHashIdSha512},   {11, kPgpOk, kHashIdSha224}, {0x108, kPgpOk, kHashIdSha256},
      {1, kPgpHashAlgorithm, 0},     {3, kPgpHashAlgorithm, 0},   {12, kPgpHashAlgorithm, 0},
      {0, kPgpHashAlgorithm, 0},
  };
  for (const auto& c : cases) {
    CountedPtr<IHashAlgorithm> hash;
    EXPECT_EQ(PgpCreateHash(c.number, &hash), c.code) << c.number;
    if (c.code == kPgpOk) {
      ASSERT_FALSE(hash.IsEmpty());
      EXPECT_EQ(hash->AlgorithmId(), c.id);
    }
  }
  EXPECT_EQ(PgpCreateHash(2, nullptr), kPgpArgument);
}

// A subpacket area record as the signature reader makes it.
struct Area {
  // Prefixes the two-byte big-endian length a signature's subpacket area has before reading it;
  // for example 10 bytes get 0x00 0x0A.
  explicit Area(const Bytes& bytes) {
    Bytes withLength = {static_cast<uint8_t>(bytes.size() >> 8), static_cast<uint8_t>(bytes.size())};
    withLength.insert(withLength.end(), bytes.begin(), bytes.end());
    Reader r(withLength);
    EXPECT_EQ(PgpReadSubpacketArea(&area, &r.stream, 0), kPgpOk);
  }
  ~Area() { std::free(area); }
  PgpSubpacketArea* area = nullptr;
};

// Type 16 is the issuer; 0x90 sets the critical bit on it and is expected not to match, and {0xFF,
// 0, 0, 0, 9, 16} is a five-octet length of 9 covering the type byte and 8 ID bytes.
TEST(PgpPackets, IssuerSearch) {
  const Bytes id = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes created = Subpacket(2, {0, 0, 0, 1});
  const struct {
    const char* what;
    Bytes area;
    int32_t code;
  } cases[] = {
      {"issuer alone", Subpacket(16, id), kPgpOk},
      {"issuer after creation time", Concat({created, Subpacket(16, id)}), kPgpOk},
      {"two-octet subpacket length before the issuer",
       Concat({Subpacket(20, Bytes(300, 0)), Subpacket(16, id)}), kPgpOk},
      {"five-octet subpacket length", Concat({Bytes{0xFF, 0, 0, 0, 9, 16}, id}), kPgpOk},
      {"critical issuer only", Subpacket(0x90, id), kPgpNoIssuer},
      {"no issuer", created, kPgpNoIssuer},
      {"issuer with 7 bytes", Subpacket(16, Bytes(7, 1)), kPgpMalformed},
      {"length past the end", Bytes{20, 16, 1, 2}, kPgpMalformed},
      {"two-octet length cut", Bytes{200}, kPgpMalformed},
      {"five-octet length cut", Bytes{0xFF, 0, 0}, kPgpMalformed},
      {"zero length", Concat({Bytes{0}, Subpacket(16, id)}), kPgpMalformed},
  };
  for (const auto& c : cases) {
    Area a(c.area);
    PgpSignature sig;
    EXPECT_EQ(PgpFindIssuerKeyId(&sig, a.area), c.code) << c.what;
    if (c.code == kPgpOk) {
      EXPECT_EQ(Bytes(sig.issuerKeyId, sig.issuerKeyId + 8), id) << c.what;
    }
  }
  PgpSignature sig;
  // A null area means there is no issuer, not an argument error.
  EXPECT_EQ(PgpFindIssuerKeyId(&sig, nullptr), kPgpNoIssuer);
}

TEST(PgpPackets, SignatureReads) {
  const TestKey& signer = TestKeys().signer;
  const Bytes content = pgptest::ToBytes("content");
  {
    PgpSignature sig;
    Reader r(pgptest::SignatureBody(signer, content));
    ASSERT_EQ(sig.Read(&r.stream), kPgpOk);
    EXPECT_EQ(sig.version, 4);
    EXPECT_EQ(sig.pkAlgorithm, 1);
    EXPECT_EQ(sig.hashAlgorithm, 8);
    EXPECT_EQ(Bytes(sig.issuerKeyId, sig.issuerKeyId + 8), signer.KeyId());
    ASSERT_NE(sig.hashedArea, nullptr);
    // The default hashed area is 6 bytes: one length byte, one type byte and a four-byte creation
    // time.
    EXPECT_EQ(sig.hashedArea->length, 6);
    // An RSA signature has a single MPI, so the second stays empty.
    EXPECT_EQ(sig.mpi[1].data, nullptr);
    EXPECT_EQ(r.Position(), r.data.size());
  }
  {
    SignatureSpec v3;
    v3.version = 3;
    v3.sigType = 0x01;
    PgpSignature sig;
    Reader r(pgptest::SignatureBody(signer, content, v3));
    ASSERT_EQ(sig.Read(&r.stream), kPgpOk);
    EXPECT_EQ(sig.version, 3);
    EXPECT_EQ(sig.sigType, 0x01);
    ASSERT_NE(sig.hashedArea, nullptr);
    // A version 3 signature hashes exactly 5 bytes: the type and a four-byte time.
    EXPECT_EQ(sig.hashedArea->length, 5);
    EXPECT_EQ(Bytes(sig.issuerKeyId, sig.issuerKeyId + 8), signer.KeyId());
  }
  {
    // Both areas empty: no areas and no issuer.
    SignatureSpec bare;
    bare.creationSubpacket = false;
    bare.issuer = pgptest::IssuerPlace::kNone;
    PgpSignature sig;
    Reader r(pgptest::SignatureBody(signer, content, bare));
    // With neither subpacket the areas stay null and the read ends without an issuer.
    EXPECT_EQ(sig.Read(&r.stream), kPgpNoIssuer);
    EXPECT_EQ(sig.hashedArea, nullptr);
    EXPECT_EQ(sig.unhashedArea, nullptr);
  }

  SignatureSpec v3Spec;
  v3Spec.version = 3;
  const Bytes v3 = pgptest::SignatureBody(signer, content, v3Spec);
  Bytes v3BadLength = v3;
  // Byte 1 of a version 3 body is the hashed length, which must be 5, so 6 is malformed.
  v3BadLength[1] = 6;
  const struct {
    const char* what;
    Bytes body;
    int32_t code;
  } bad[] = {
      {"version 2", Bytes{2, 5, 0, 0, 0, 0, 0}, kPgpVersion},
      {"version 0", Bytes{0}, kPgpVersion},
      {"no version byte", Bytes{}, kPgpMalformed},
      {"version 3 with hashed length 6", v3BadLength, kPgpMalformed},
      {"version 4 cut after the algorithms", Bytes{4, 0, 1, 8}, kPgpMalformed},
      {"version 4 hashed area longer than the body", Bytes{4, 0, 1, 8, 0, 9, 1}, kPgpMalformed},
  };
  for (const auto& c : bad) {
    PgpSignature sig;
    Reader r(c.body);
    EXPECT_EQ(sig.Read(&r.stream), c.code) << c.what;
  }

  // A good signature cut anywhere is never read whole.
  const Bytes whole = pgptest::SignatureBody(signer, content);
  // Every prefix fails, from the empty one to the body missing only its last byte.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    PgpSignature sig;
    Reader r(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
    const int32_t code = sig.Read(&r.stream);
    EXPECT_NE(code, kPgpOk) << "cut at " << cut;
  }
}

// A body stream limits reads to its declared length and leaves the stream underneath at the body's
// end.
TEST(PgpPackets, BodyStreamStopsAtTheBodyEnd) {
  Reader r({1, 2, 3, 4, 5, 6});
  PgpBodyStream body(&r.stream, 4);
  uint16_t v = 0;
  EXPECT_EQ(body.ReadUInt16(&v), kStreamOk);
  EXPECT_EQ(v, 0x0102);
  uint32_t w = 0;
  // Two body bytes remain but four are asked for; the read fails, no body bytes remain and the
  // underlying stream has advanced exactly 4 bytes.
  EXPECT_EQ(body.ReadUInt32(&w), kStreamShortRead) << "only 2 bytes of the body are left";
  EXPECT_EQ(body.Left(), 0u);
  EXPECT_EQ(r.Position(), 4u) << "the next packet was not touched";

  Reader again({1, 2, 3, 4, 5, 6});
  PgpBodyStream skipped(&again.stream, 5);
  uint64_t remaining = 0;
  EXPECT_EQ(skipped.GetRemaining(&remaining), kStreamOk);
  EXPECT_EQ(remaining, 5u);
  // Skipping 6 of a 5-byte body fails, and SkipRest afterwards still ends with all 5 consumed and
  // the stream at position 5.
  EXPECT_NE(InputStreamSkip(&skipped, 6), kStreamOk);
  EXPECT_EQ(skipped.SkipRest(), kStreamOk);
  EXPECT_EQ(skipped.Consumed(), 5u);
  EXPECT_EQ(again.Position(), 5u);

  // A body that claims more than the data holds comes up short.
  Reader shortData({1, 2});
  PgpBodyStream longBody(&shortData.stream, 10);
  // A body claiming 10 bytes over 2 bytes of data cannot skip to its end.
  EXPECT_NE(longBody.SkipRest(), kStreamOk);
}

}  // namespace
