// Hash throughput in MB/s (10^6 bytes per second) for SHA-1, SHA-256, SHA-512
// and SHA3-256 over 1 KiB, 64 KiB and 64 MiB messages, each beside OpenSSL's
// libcrypto on the same message in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/crypto/hash/sha1.h"
#include "common/crypto/hash/sha2.h"
#include "common/crypto/hash/sha3.h"
#include "bench/ratio_reporter.h"

namespace {

const std::vector<uint8_t>& Message(size_t size) {
  static std::vector<uint8_t> data;
  if (data.size() < size) {
    data.resize(size);
    uint32_t x = 0x12345678;
    for (auto& b : data) {
      x = x * 1664525u + 1013904223u;
      b = uint8_t(x >> 24);
    }
  }
  return data;
}

void Report(benchmark::State& state, size_t size) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

// The usual console table, then one line per run in decimal MB/s, the unit
// that other tools (openssl speed, dd) print, then our speed beside OpenSSL's.
class MegabytesReporter : public RatioReporter {
 public:
  MegabytesReporter() : RatioReporter(Figure::kThroughput) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    RatioReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      char line[160];
      std::snprintf(line, sizeof(line), "%-28s %10.1f MB/s", run.benchmark_name().c_str(),
                    double(it->second) / 1e6);
      summary_.push_back(line);
    }
  }

  void Finalize() override {
    std::printf("\n");
    for (const std::string& line : summary_) std::printf("%s\n", line.c_str());
    RatioReporter::Finalize();
  }

 private:
  std::vector<std::string> summary_;
};

void BM_Sha1(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const uint8_t* data = Message(size).data();
  for (auto _ : state) {
    Sha1Context ctx;
    Sha1Init(&ctx);
    Sha1Update(&ctx, data, size);
    Sha1Final(&ctx);
    benchmark::DoNotOptimize(Sha1GetDigest(&ctx));
  }
  Report(state, size);
}

void BM_Sha256(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const uint8_t* data = Message(size).data();
  uint8_t out[32];
  for (auto _ : state) {
    Sha256Context ctx;
    Sha256Init(&ctx);
    Sha256Update(&ctx, data, size);
    benchmark::DoNotOptimize(Sha256Final(&ctx, out, sizeof(out)));
    benchmark::ClobberMemory();
  }
  Report(state, size);
}

void BM_Sha512(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const uint8_t* data = Message(size).data();
  uint8_t out[64];
  for (auto _ : state) {
    Sha512Context ctx;
    Sha512Init(&ctx);
    Sha512Update(&ctx, data, size);
    benchmark::DoNotOptimize(Sha512Final(&ctx, out, sizeof(out)));
    benchmark::ClobberMemory();
  }
  Report(state, size);
}

void BM_Sha3_256(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const uint8_t* data = Message(size).data();
  uint8_t out[32];
  for (auto _ : state) {
    Sha3Context ctx;
    Sha3_256Init(&ctx);
    Sha3Update(&ctx, data, size);
    benchmark::DoNotOptimize(Sha3_256Final(&ctx, out, sizeof(out)));
    benchmark::ClobberMemory();
  }
  Report(state, size);
}

// The same message through OpenSSL's digest interface, one context reused.
void OpenSslDigest(benchmark::State& state, const EVP_MD* md) {
  const size_t size = size_t(state.range(0));
  const uint8_t* data = Message(size).data();
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data, size);
    EVP_DigestFinal_ex(ctx, out, &length);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  EVP_MD_CTX_free(ctx);
  Report(state, size);
}

void BM_Sha1_OpenSsl(benchmark::State& state) { OpenSslDigest(state, EVP_sha1()); }
void BM_Sha256_OpenSsl(benchmark::State& state) { OpenSslDigest(state, EVP_sha256()); }
void BM_Sha512_OpenSsl(benchmark::State& state) { OpenSslDigest(state, EVP_sha512()); }
void BM_Sha3_256_OpenSsl(benchmark::State& state) { OpenSslDigest(state, EVP_sha3_256()); }

constexpr int64_t kSizes[] = {1 << 10, 64 << 10, 64 << 20};

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t size : kSizes) b->Arg(size);
  b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_Sha1)->Apply(Sizes);
BENCHMARK(BM_Sha1_OpenSsl)->Apply(Sizes);
BENCHMARK(BM_Sha256)->Apply(Sizes);
BENCHMARK(BM_Sha256_OpenSsl)->Apply(Sizes);
BENCHMARK(BM_Sha512)->Apply(Sizes);
BENCHMARK(BM_Sha512_OpenSsl)->Apply(Sizes);
BENCHMARK(BM_Sha3_256)->Apply(Sizes);
BENCHMARK(BM_Sha3_256_OpenSsl)->Apply(Sizes);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  MegabytesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
