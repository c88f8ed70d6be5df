// Time of one RSA-2048, RSA-4096 (e = 65537) and ECDSA P-256 signature check,
// each beside OpenSSL's libcrypto checking the same signature with the same
// key in the same run. The keys and signatures are made by libcrypto at start,
// and both sides take their whole check: ours the public operation and the
// block comparison, or the scalar multiplications and the final comparison.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/ratio_reporter.h"
#include "common/crypto/pubkey/ecc.h"
#include "common/crypto/hash/hash_algorithm.h"
#include "common/crypto/pubkey/rsa.h"
#include "tests/common/crypto/pubkey/openssl_keys.h"

namespace {

using testkeys::Bytes;

// Copies the bytes into a fresh ByteArray through Assign, with the size cast to the signed length
// that ByteArray takes.
ByteArray Array(const Bytes& b) {
  ByteArray a;
  a.Assign(static_cast<int64_t>(b.size()), b.data());
  return a;
}

// Builds the same 32 bytes on every call: a linear congruential step from the fixed seed, taking
// the top 8 bits of each state as one byte. The libcrypto signatures and both verifiers depend on
// getting identical bytes each time.
Bytes Digest() {
  Bytes d(32);
  uint32_t x = 6;
  for (auto& b : d) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return d;
}

// A key with a signature over Digest(); made once per process.
struct Signed {
  testkeys::Pkey key;
  Bytes signature;
};

const Signed& RsaKey(int bits) {
  // Two lazily filled slots: 2048 bits uses slot 0 and any other size uses slot 1, so only 2048
  // and 4096 can be told apart.
  static Signed keys[2];
  Signed& s = keys[bits == 2048 ? 0 : 1];
  // An empty key marks a slot not yet made. The signature is made here once, over Digest() with
  // SHA-256, and later calls return the cached pair.
  if (!s.key) {
    s.key = testkeys::MakeRsa(bits);
    s.signature = testkeys::SignDigest(s.key.get(), EVP_sha256(), Digest());
  }
  return s;
}

const Signed& EcKey() {
  static Signed s;
  if (!s.key) {
    s.key = testkeys::MakeEc("P-256");
    s.signature = testkeys::SignDigest(s.key.get(), EVP_sha256(), Digest());
  }
  return s;
}

// Marks the benchmark as skipped with the message. The loop body is empty, so nothing is timed for
// a failed setup.
void Fail(benchmark::State& state, const char* what) {
  state.SkipWithError(what);
  for (auto _ : state) {
  }
}

void RsaOurs(benchmark::State& state, int bits) {
  // Times our check with the modulus n and exponent e taken from the libcrypto key, so both sides
  // check the same signature.
  const Signed& s = RsaKey(bits);
  CountedPtr<RSAImpl> key = RSAImpl::Create();
  const ByteArray params[2] = {Array(testkeys::BnParam(s.key.get(), "n")),
                               Array(testkeys::BnParam(s.key.get(), "e"))};
  CountedPtr<IHashAlgorithm> sha256 = CreateHashAlgorithm(kHashIdSha256);
  const ByteArray digest = Array(Digest()), sig = Array(s.signature);
  // Allocation, import and one check all run before timing, so a wrong result is reported as an
  // error rather than timed as a fast failure.
  if (!key->AllocateKey(bits) || !key->ImportParameters(params) ||
      !RsaPkcs1Verify(key.Get(), sha256.Get(), digest, sig)) {
    return Fail(state, "the signature does not verify");
  }
  for (auto _ : state) {
    // DoNotOptimize keeps the call and its result from being dropped, since the result is
    // otherwise unused.
    benchmark::DoNotOptimize(RsaPkcs1Verify(key.Get(), sha256.Get(), digest, sig));
  }
}

// OpenSSL's check with a context made once, as `openssl speed` does.
void OpenSslVerify(benchmark::State& state, EVP_PKEY* pkey, const Bytes& signature, bool rsa) {
  // The context is set up before the loop, so the timed calls exclude its creation and
  // initialisation.
  testkeys::PkeyCtx ctx(EVP_PKEY_CTX_new(pkey, nullptr));
  const Bytes digest = Digest();
  if (EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
      (rsa && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) ||
      EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) != 1) {
    return Fail(state, "OpenSSL does not verify the signature");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()));
  }
}

void BM_RsaVerify2048(benchmark::State& state) { RsaOurs(state, 2048); }
void BM_RsaVerify2048_OpenSsl(benchmark::State& state) {
  // Both calls return the same cached Signed, so the key and the signature belong together.
  OpenSslVerify(state, RsaKey(2048).key.get(), RsaKey(2048).signature, true);
}
void BM_RsaVerify4096(benchmark::State& state) { RsaOurs(state, 4096); }
void BM_RsaVerify4096_OpenSsl(benchmark::State& state) {
  OpenSslVerify(state, RsaKey(4096).key.get(), RsaKey(4096).signature, true);
}

void BM_EcdsaVerifyP256(benchmark::State& state) {
  const Signed& s = EcKey();
  // Our ECDSA check gets only the public point exported from the libcrypto key.
  CountedPtr<ECCDSA> key = ECCDSA::Create(kCurveP256);
  const ByteArray digest = Array(Digest()), sig = Array(s.signature);
  if (!key->ImportPublicKey(Array(testkeys::EcPoint(s.key.get()))) ||
      key->VerifySignature(digest, sig) != kEcdsaValid) {
    return Fail(state, "the signature does not verify");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(key->VerifySignature(digest, sig));
  }
}
void BM_EcdsaVerifyP256_OpenSsl(benchmark::State& state) {
  OpenSslVerify(state, EcKey().key.get(), EcKey().signature, false);
}

}  // namespace

BENCHMARK(BM_RsaVerify2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RsaVerify2048_OpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RsaVerify4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RsaVerify4096_OpenSsl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcdsaVerifyP256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EcdsaVerifyP256_OpenSsl)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Unknown command-line flags end the run with status 1 before any benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Every benchmark's results go through this reporter instead of the default console reporter.
  RatioReporter reporter(RatioReporter::Figure::kTime);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
