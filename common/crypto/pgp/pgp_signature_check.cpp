// Checking one OpenPGP signature with one key: digest trailer, quick check, RSA (PKCS #1 v1.5) and DSA.
#include <cstring>

#include "common/crypto/pubkey/big_integer.h"
#include "common/crypto/bytes/byte_array.h"
#include "common/crypto/pgp/pgp_packets.h"
#include "common/crypto/pubkey/rsa.h"

namespace {

// A ByteArray copy of an MPI's bytes; false for an MPI without bytes.
bool CopyMpi(const PgpMpi& mpi, ByteArray* out) {
  const uint32_t size = mpi.ByteCount();
  if (mpi.data == nullptr || size == 0) return false;
  return out->Assign(size, mpi.data) != 0;
}

bool ImportMpi(const PgpMpi& mpi, BigInteger* out) {
  const uint32_t size = mpi.ByteCount();
  if (mpi.data == nullptr || size == 0) return false;
  return out->ImportBigEndian(mpi.data, size);
}

}  // namespace

int32_t PgpSignature::VerifyWithKey(IHashAlgorithm* hash, const PgpPublicKey* key) const {
  if (hash == nullptr || key == nullptr) return kPgpArgument;
  if (version == 3) {
    if (hashedArea == nullptr || hashedArea->length != 5) return kPgpMalformed;
    hash->HashFinal(hashedArea->Bytes(), 0, 5);
  } else {
    const uint16_t hashedLength = hashedArea != nullptr ? hashedArea->length : 0;
    const uint8_t head[6] = {version, sigType, pkAlgorithm, hashAlgorithm,
                             static_cast<uint8_t>(hashedLength >> 8),
                             static_cast<uint8_t>(hashedLength)};
    hash->HashCore(head, 0, sizeof head);
    if (hashedArea != nullptr) hash->HashCore(hashedArea->Bytes(), 0, hashedLength);
    const uint32_t counted = 6u + hashedLength;
    const uint8_t trailer[6] = {version, 0xFF, static_cast<uint8_t>(counted >> 24),
                                static_cast<uint8_t>(counted >> 16), static_cast<uint8_t>(counted >> 8),
                                static_cast<uint8_t>(counted)};
    hash->HashFinal(trailer, 0, sizeof trailer);
  }
  if (hash->HashSize() < 2 || std::memcmp(hash->Hash(), quickCheck, 2) != 0) return kPgpMismatch;

  // A key is only good for signatures of its own algorithm: read as RSA, the
  // numbers of a DSA key would make a modulus whose factors everyone knows.
  if (pkAlgorithm == kPgpAlgorithmRsa) {
    if (key->kind != kPgpKeyKindRsa) return kPgpMismatch;
    return PgpVerifyRsa(this, key, hash);
  }
  if (pkAlgorithm == kPgpAlgorithmDsa) {
    if (key->kind != kPgpKeyKindDsa) return kPgpMismatch;
    return VerifyDsa(key, hash);
  }
  return kPgpPublicKeyAlgorithm;
}

int32_t PgpVerifyRsa(const PgpSignature* sig, const PgpPublicKey* key, IHashAlgorithm* hash) {
  if (sig == nullptr || key == nullptr || hash == nullptr) return kPgpArgument;
  ByteArray params[2];
  ByteArray signature;
  ByteArray digest;
  if (!CopyMpi(key->mpi[0], &params[0]) || !CopyMpi(key->mpi[1], &params[1]) ||
      !CopyMpi(sig->mpi[0], &signature) ||
      digest.Assign(static_cast<int64_t>(hash->HashSize()), hash->Hash()) == 0) {
    return kPgpNoMemory;
  }
  CountedPtr<RSAImpl> rsa = RSAImpl::Create();
  if (rsa.IsEmpty()) return kPgpNoMemory;
  if (!rsa->AllocateKey(key->mpi[0].bits) || !rsa->ImportParameters(params)) return kPgpBadData;
  return RsaPkcs1Verify(rsa.Get(), hash, digest, signature) ? kPgpOk : kPgpMismatch;
}

int32_t PgpSignature::VerifyDsa(const PgpPublicKey* key, IHashAlgorithm* hash) const {
  if (key == nullptr || hash == nullptr) return kPgpArgument;
  BigInteger r, s, p, q, g, y, h;
  if (!ImportMpi(mpi[0], &r) || !ImportMpi(mpi[1], &s) || !ImportMpi(key->mpi[0], &p) ||
      !ImportMpi(key->mpi[1], &q) || !ImportMpi(key->mpi[2], &g) || !ImportMpi(key->mpi[3], &y) ||
      hash->HashSize() == 0 || !h.ImportBigEndian(hash->Hash(), static_cast<uint32_t>(hash->HashSize()))) {
    return kPgpNoMemory;
  }
  // The key's numbers must fit the widths they are brought to below; values
  // at or above p could only come from a broken key.
  if (p.IsZero() || q.IsZero() || q.Compare(p) >= 0 || g.Compare(p) >= 0 || y.Compare(p) >= 0) {
    return kPgpBadData;
  }
  if (r.IsZero() || s.IsZero() || r.Compare(q) >= 0 || s.Compare(q) >= 0) return kPgpBadData;

  const uint32_t qWidth = q.GetLimbCount();
  const uint32_t pWidth = p.GetLimbCount();
  const uint32_t qBits = q.GetBitLength();
  // The digest counts with its leftmost N bits, N the size of q.
  const uint32_t digestBits = static_cast<uint32_t>(hash->HashSize()) * 8;
  if (digestBits > qBits) {
    BigInteger cut;
    if (!cut.ShiftRight(h, digestBits - qBits) || !h.Assign(cut)) return kPgpBadData;
  }
  if (!r.Resize(qWidth, false) || !s.Resize(qWidth, false) || !h.Resize(qWidth, false) ||
      !g.Resize(pWidth, false) || !y.Resize(pWidth, false)) {
    return kPgpNoMemory;
  }

  BigInteger w, u1, u2;
  if (!BigInteger::ModInverse(w, s, q) || !BigInteger::ModMultiply(u1, h, w, q) ||
      !BigInteger::ModMultiply(u2, r, w, q)) {
    return kPgpBadData;
  }
  BigInteger qWide;
  if (!qWide.Assign(q) || !qWide.Resize(pWidth, false) || !u1.Resize(pWidth, false) ||
      !u2.Resize(pWidth, false)) {
    return kPgpNoMemory;
  }
  BigInteger gu1, yu2, product, quotient, v;
  if (!BigInteger::ModExp(gu1, g, u1, p) || !BigInteger::ModExp(yu2, y, u2, p) ||
      !BigInteger::ModMultiply(product, gu1, yu2, p) ||
      !BigInteger::Mod(quotient, v, product, qWide)) {
    return kPgpBadData;
  }
  return v.Compare(r) == 0 ? kPgpOk : kPgpMismatch;
}
