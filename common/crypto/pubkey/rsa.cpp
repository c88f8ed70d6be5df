// RSA keys, the public operation, PKCS #1 v1.5 blocks and the signature check.
#include "common/crypto/pubkey/rsa.h"

#include <cstring>

#include "common/crypto/asn1/asn1.h"
#include "common/crypto/hash/hash_algorithm.h"

namespace {

// The signature without its leading zero bytes, keeping at least the last
// byte; shares the store.
ByteArray StripLeadingZeros(const ByteArray& signature) {
  // The loop stops one byte short of the end, so at least one byte always remains. For example,
  // {00, 00, 05} gives skip = 2 and returns {05}, while {00, 00} gives skip = 1 and returns {00}.
  int64_t skip = 0;
  while (skip + 1 < signature.GetLength() && signature.GetAt(skip) == 0) ++skip;
  if (skip == 0) return signature;
  return ByteArray(signature, skip, signature.GetLength() - skip);
}

// The DER DigestInfo of `digest` with the identifier `oid`.
bool BuildDigestInfo(const char* oid, const ByteArray& digest, bool withNull, ByteArray& out) {
  ByteArray oidBytes;
  if (EncodeOidText(oid, oidBytes) == 0) return false;
  CountedPtr<ASN1> oidElement = ASN1::Create(oidBytes, true);
  if (oidElement.IsEmpty()) return false;
  // The result is the DER form SEQUENCE { SEQUENCE { OID, NULL }, OCTET STRING digest }, where the
  // NULL element (tag 0x05) is added only when withNull is set.
  ASN1 algorithm(0x30);
  if (algorithm.AddChild(*oidElement) == 0) return false;
  if (withNull && algorithm.AddChild(ASN1(0x05)) == 0) return false;
  const ASN1 octets(0x04, digest.GetData(), digest.GetLength());
  ASN1 info(0x30);
  if (!octets.IsValid() || info.AddChild(algorithm) == 0 || info.AddChild(octets) == 0) return false;
  // out is assigned before the final validity check, so a false return can still leave it
  // overwritten; EncodePkcs1Block discards its copy in that case.
  out = info.GetEncoded();
  return info.IsValid() && !out.IsEmpty();
}

}  // namespace

// The deformatter's hash id is taken from the hash object before any check below, so it stays set
// even if the digest copy fails. The digest is HashSize() bytes read from Hash().
bool AsymmetricSignatureDeformatter::VerifySignature(IHashAlgorithm* hash, const ByteArray& signature) noexcept {
  if (hash == nullptr) return false;
  SetHashAlgorithm(hash->AlgorithmId());
  ByteArray digest;
  const uint8_t* bytes = hash->Hash();
  if (bytes == nullptr || digest.Assign(static_cast<int64_t>(hash->HashSize()), bytes) == 0) {
    return false;
  }
  return VerifySignature(digest, signature);
}

// ---- Keys ----

bool CRSA::IsLegalKeySize(int32_t bits) const noexcept {
  // For example, 2048 passes, while 2049 (not a multiple of 8) and 16392 (too large) are refused.
  return bits >= 384 && bits <= 16384 && bits % 8 == 0;
}

CountedPtr<RSAImpl> RSAImpl::Create() noexcept { return MakeCounted<RSAImpl>(); }

bool RSAImpl::AllocateKey(int32_t bits) noexcept {
  // The key is marked unloaded first, so a failed resize leaves it unusable rather than
  // half-sized. Both n and e are sized to the full key width.
  keyLoaded_ = false;
  if (!SetKeySize(bits)) return false;
  const uint32_t b = static_cast<uint32_t>(bits);
  return modulus_.SetBitLength(b) && exponent_.SetBitLength(b);
}

bool RSAImpl::ImportParameters(const ByteArray params[2]) noexcept {
  keyLoaded_ = false;
  // The size comes from the earlier SetKeySize; re-allocating clears the previous n and e.
  if (params == nullptr || !AllocateKey(GetKeySize())) return false;
  const ByteArray& n = params[0];
  const ByteArray& e = params[1];
  if (n.IsEmpty() || e.IsEmpty() || n.GetData() == nullptr || e.GetData() == nullptr) return false;
  // The lengths are passed to the importers as 32-bit values, so longer inputs are refused before
  // the casts.
  if (n.GetLength() > UINT32_MAX || e.GetLength() > UINT32_MAX) return false;
  if (!exponent_.ImportBigEndian(e.GetData(), static_cast<uint32_t>(e.GetLength())) ||
      !modulus_.ImportBigEndian(n.GetData(), static_cast<uint32_t>(n.GetLength()))) {
    return false;
  }
  // If R^2 mod n cannot be made, the cache is emptied so that no value from an earlier modulus
  // remains. The key still counts as loaded.
  if (!BigInteger::MontgomerySquare(montgomerySquare_, modulus_)) montgomerySquare_ = BigInteger();
  keyLoaded_ = true;
  return true;
}

bool RSAImpl::HasUsableExponent() const noexcept {
  // Exponents 1 and 2 make every block or none a valid signature; they are
  // refused on every path.
  const uint32_t bits = exponent_.GetBitLength();
  // Fewer than 2 bits means e is 0 or 1. With exactly 2 bits e is 2 or 3, and only 3 passes the
  // next line. For example, e = 65537 has 17 bits and is accepted.
  if (bits < 2 || bits > 64) return false;
  return !(bits == 2 && exponent_.GetLimbs()[0] == 2);
}

bool RSAImpl::ApplyPublicKey(const ByteArray& input, ByteArray& output) noexcept {
  if (!keyLoaded_ || input.IsEmpty() || input.GetData() == nullptr) return false;
  if (input.GetLength() > UINT32_MAX) return false;
  BigInteger x, y;
  // x is sized to the key width before import, so an input wider than the key fails here.
  if (!x.SetBitLength(static_cast<uint32_t>(GetKeySize())) ||
      !x.ImportBigEndian(input.GetData(), static_cast<uint32_t>(input.GetLength()))) {
    return false;
  }
  // A value not below n is no signature (it would only be reduced).
  if (x.Compare(modulus_) >= 0) return false;
  const bool ok = BigInteger::ModExp(y, x, exponent_, modulus_, &montgomerySquare_);
  // The input value is cleared once the exponentiation has used it.
  x.SetZero();
  if (!ok) return false;
  // All GetByteCount() bytes of the limbs are copied and then reversed so the most significant
  // byte comes first. The output therefore always has the full width and may start with zero
  // bytes.
  if (output.Assign(y.GetByteCount(), y.GetLimbs()) == 0) return false;
  output.Reverse();
  return true;
}

// ---- PKCS #1 v1.5 ----

const char* GetDigestOid(const IHashAlgorithm* hash) noexcept {
  if (hash == nullptr) return nullptr;
  switch (hash->AlgorithmId()) {
    case kHashIdSha1: return "1.3.14.3.2.26";
    case kHashIdSha224: return "2.16.840.1.101.3.4.2.4";
    case kHashIdSha256: return "2.16.840.1.101.3.4.2.1";
    case kHashIdSha384: return "2.16.840.1.101.3.4.2.2";
    case kHashIdSha512: return "2.16.840.1.101.3.4.2.3";
    case kHashIdSha3_224: return "2.16.840.1.101.3.4.2.7";
    case kHashIdSha3_256: return "2.16.840.1.101.3.4.2.8";
    case kHashIdSha3_384: return "2.16.840.1.101.3.4.2.9";
    case kHashIdSha3_512: return "2.16.840.1.101.3.4.2.10";
    // Hashes with no identifier here (for example SHA-512/256) are checked only against the
    // bare-digest block.
    default: return nullptr;
  }
}

bool EncodePkcs1Block(const IHashAlgorithm* hash, const ByteArray& digest, int64_t emLength,
                      bool withDigestInfo, bool withNull, ByteArray& block) noexcept {
  if (hash == nullptr || digest.GetLength() != static_cast<int64_t>(hash->HashSize()) ||
      digest.IsEmpty()) {
    return false;
  }
  ByteArray t = digest;
  const char* oid = GetDigestOid(hash);
  // T stays the bare digest when withDigestInfo is false or the hash has no OID.
  if (withDigestInfo && oid != nullptr && !BuildDigestInfo(oid, digest, withNull, t)) return false;
  // For emLength 256 and a SHA-256 DigestInfo with NULL (51 bytes), pad = 256 - 51 - 3 = 202.
  // Below 8 it is raised to 8, which makes the block longer than emLength, so it can never match a
  // k-byte block.
  int64_t pad = emLength - t.GetLength() - 3;
  if (pad < 8) pad = 8;
  ByteArray out;
  if (out.SetLength(pad + 3 + t.GetLength()) == 0) return false;
  unsigned char* p = out.GetData();
  p[0] = 0x00;
  p[1] = 0x01;
  std::memset(p + 2, 0xFF, static_cast<size_t>(pad));
  p[2 + pad] = 0x00;
  std::memcpy(p + 3 + pad, t.GetData(), static_cast<size_t>(t.GetLength()));
  block = out;
  return true;
}

bool RsaPkcs1Verify(AsymmetricAlgorithm* key, const IHashAlgorithm* hash, const ByteArray& digest,
                    const ByteArray& signature) noexcept {
  if (key == nullptr || hash == nullptr || signature.IsEmpty()) return false;
  if (key->GetAlgorithmKind() != kKeyKindRsa) return false;
  // The kind check above is what permits this static cast.
  auto* rsa = static_cast<CRSA*>(key);
  if (!rsa->HasUsableExponent()) return false;
  // Legal key sizes are multiples of 8, so for example 2048 bits gives k = 256 bytes.
  const int64_t k = key->GetKeySize() / 8;
  ByteArray m;
  // Leading zeros are stripped so that a signature given longer than the key still fits the
  // key-width import.
  if (!rsa->ApplyPublicKey(StripLeadingZeros(signature), m)) return false;
  // The k-byte big-endian form of the result (its extra leading bytes are
  // zero because the result is below n).
  ByteArray em;
  if (em.SetLength(k) == 0) return false;
  // If m is longer than k, its extra leading bytes must be zero. For example, with 264 bytes and k
  // = 256, the first 8 must be zero and the last 256 are copied. A shorter m is copied to the
  // right end of em.
  const int64_t take = m.GetLength() < k ? m.GetLength() : k;
  for (int64_t i = 0; i < m.GetLength() - take; ++i) {
    if (m.GetAt(i) != 0) return false;
  }
  std::memcpy(em.GetData() + (k - take), m.GetData() + (m.GetLength() - take), static_cast<size_t>(take));
  // The forms are tried in order: DigestInfo with NULL, DigestInfo without NULL, then the bare
  // digest. The first exact match accepts the signature.
  const bool forms[3][2] = {{true, true}, {true, false}, {false, false}};
  for (const auto& form : forms) {
    ByteArray expected;
    if (EncodePkcs1Block(hash, digest, k, form[0], form[1], expected) && expected == em) return true;
  }
  return false;
}

bool CRSA::VerifyHash(CRSA* key, const ByteArray& digest, int32_t hashId,
                      const ByteArray& signature) noexcept {
  if (key == nullptr || !key->HasUsableExponent()) return false;
  // The exponent is checked here as well as in RsaPkcs1Verify. A hashId of 0 selects SHA-1, and
  // the hash object supplies only its id and size.
  CountedPtr<IHashAlgorithm> hash = CreateHashAlgorithm(hashId == 0 ? kHashIdSha1 : hashId);
  if (hash.IsEmpty()) return false;
  return RsaPkcs1Verify(key, hash.Get(), digest, signature);
}

// ---- Verifier ----

RSAPKCS1SignatureDeformatter::RSAPKCS1SignatureDeformatter(const CountedPtr<AsymmetricAlgorithm>& key) noexcept {
  // A key of another kind leaves key_ empty, so every later VerifySignature returns false.
  if (!key.IsEmpty() && key->GetAlgorithmKind() == kKeyKindRsa) key_ = key;
}

void RSAPKCS1SignatureDeformatter::SetKey(const CountedPtr<AsymmetricAlgorithm>& key) noexcept {
  // A key of another kind is ignored and any earlier RSA key is kept.
  if (key.IsEmpty() || key->GetAlgorithmKind() != kKeyKindRsa) return;
  key_ = key;
}

bool RSAPKCS1SignatureDeformatter::VerifySignature(const ByteArray& digest, const ByteArray& signature) noexcept {
  // hashAlgorithmId_ must have been set beforehand, for example by the overload that takes a hash
  // object.
  if (key_.IsEmpty() || hashAlgorithmId_ == 0 || digest.IsEmpty() || signature.IsEmpty()) return false;
  CountedPtr<IHashAlgorithm> hash = CreateHashAlgorithm(hashAlgorithmId_);
  if (hash.IsEmpty()) return false;
  return RsaPkcs1Verify(key_.Get(), hash.Get(), digest, signature);
}
