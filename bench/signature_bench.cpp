// Time of one RSA-4096 (e = 65537) and one ECDSA P-256 signature check.
// The operands are synthetic but take the full path: the RSA check runs the
// public operation and the block comparison, the ECDSA check both scalar
// multiplications, the addition and the conversion to affine.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "common/crypto/ecc.h"
#include "common/crypto/hash_algorithm.h"
#include "common/crypto/rsa.h"

namespace {

std::vector<uint8_t> Pseudo(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  for (auto& b : out) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return out;
}

ByteArray Array(const std::vector<uint8_t>& b) {
  ByteArray a;
  a.Assign(static_cast<int64_t>(b.size()), b.data());
  return a;
}

void BM_RsaVerify4096(benchmark::State& state) {
  std::vector<uint8_t> n = Pseudo(512, 1);
  n[0] |= 0x80;
  n.back() |= 1;
  std::vector<uint8_t> signature = Pseudo(512, 2);
  signature[0] &= 0x7F;  // below n
  CountedPtr<RSAImpl> key = RSAImpl::Create();
  key->AllocateKey(4096);
  const ByteArray params[2] = {Array(n), Array({0x01, 0x00, 0x01})};
  key->ImportParameters(params);
  CountedPtr<IHashAlgorithm> sha256 = CreateHashAlgorithm(kHashIdSha256);
  const ByteArray digest = Array(Pseudo(32, 3)), sig = Array(signature);
  for (auto _ : state) {
    benchmark::DoNotOptimize(RsaPkcs1Verify(key.Get(), sha256.Get(), digest, sig));
  }
}
BENCHMARK(BM_RsaVerify4096)->Unit(benchmark::kMicrosecond);

void BM_EcdsaVerifyP256(benchmark::State& state) {
  CountedPtr<ECCDSA> key = ECCDSA::Create(kCurveP256);
  // The base point serves as public key.
  const CurveParameters& curve = key->GetCurve();
  std::vector<uint8_t> point(65);
  point[0] = 0x04;
  for (int i = 0; i < 32; ++i) {
    point[1 + 31 - i] = static_cast<uint8_t>(curve.G.X.GetLimbs()[i / 8] >> (8 * (i % 8)));
    point[33 + 31 - i] = static_cast<uint8_t>(curve.G.Y.GetLimbs()[i / 8] >> (8 * (i % 8)));
  }
  key->ImportPublicKey(Array(point));
  std::vector<uint8_t> r = Pseudo(32, 4), s = Pseudo(32, 5);
  r[0] &= 0x7F;
  s[0] &= 0x7F;
  std::vector<uint8_t> der = {0x30, 0x44, 0x02, 0x20};
  der.insert(der.end(), r.begin(), r.end());
  der.insert(der.end(), {0x02, 0x20});
  der.insert(der.end(), s.begin(), s.end());
  const ByteArray digest = Array(Pseudo(32, 6)), sig = Array(der);
  for (auto _ : state) {
    benchmark::DoNotOptimize(key->VerifySignature(digest, sig));
  }
}
BENCHMARK(BM_EcdsaVerifyP256)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
