// Hash throughput in MB/s (10^6 bytes per second) for SHA-1, SHA-256, SHA-512
// and SHA3-256 over 1 KiB, 64 KiB and 64 MiB messages, each beside OpenSSL's
// libcrypto on the same message in the same run. Every block-function form of
// SHA-1, SHA-256 and SHA-512 that the processor runs is also timed on its own
// over 64 MiB, whatever the process bound, and set beside OpenSSL.
//
// OpenSSL picks its own code by the processor too. To compare the forms for
// processors without the SHA extensions on one that has them, mask them from
// OpenSSL: OPENSSL_ia32cap=":~0x20000000". Medians of five rounds:
// --benchmark_repetitions=5.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/crypto/hash/sha1.h"
#include "common/crypto/hash/sha2.h"
#include "common/crypto/hash/sha3.h"
#include "common/crypto/hash/sha_block.h"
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

// The prefix of the block-form benchmarks; what follows it names the algorithm,
// an underscore and the form.
constexpr char kFormPrefix[] = "BM_Blocks_";

// The usual console table, then one line per run in decimal MB/s, the unit
// that other tools (openssl speed, dd) print, then our speed beside OpenSSL's,
// then each block form's time beside OpenSSL's (with repetitions, medians).
class MegabytesReporter : public RatioReporter {
 public:
  MegabytesReporter() : RatioReporter(Figure::kThroughput) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    RatioReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration ? run.repetitions > 1 : run.aggregate_name != "median") continue;
      if (run.error_occurred) continue;
      const std::string name = run.benchmark_name();
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      char line[160];
      std::snprintf(line, sizeof(line), "%-36s %10.1f MB/s", name.c_str(), double(it->second) / 1e6);
      summary_.push_back(line);
      times_[name] = run.GetAdjustedCPUTime();
      if (name.rfind(kFormPrefix, 0) == 0) forms_.push_back(name);
    }
  }

  void Finalize() override {
    std::printf("\n");
    for (const std::string& line : summary_) std::printf("%s\n", line.c_str());
    RatioReporter::Finalize();
    const char* mask = std::getenv("OPENSSL_ia32cap");
    std::printf("\nBlock forms beside OpenSSL (OPENSSL_ia32cap: %s)\n", mask != nullptr ? mask : "not set");
    std::printf("%-44s %12s %12s %8s (time ours/OpenSSL)\n", "block form", "ours", "OpenSSL", "time x");
    for (const std::string& form : forms_) {
      // "BM_Blocks_Sha256_Avx2/67108864" pairs with "BM_Sha256_OpenSsl/67108864".
      const std::string rest = form.substr(sizeof(kFormPrefix) - 1);
      const size_t underscore = rest.find('_');
      const size_t slash = rest.find('/');
      if (underscore == std::string::npos || slash == std::string::npos) continue;
      const std::string peer = "BM_" + rest.substr(0, underscore) + "_OpenSsl" + rest.substr(slash);
      auto found = times_.find(peer);
      if (found == times_.end() || found->second <= 0) continue;
      const double ours = times_[form];
      std::printf("%-44s %9.2f ms %9.2f ms %8.2f\n", form.c_str(), ours, found->second, ours / found->second);
    }
  }

 private:
  std::vector<std::string> summary_;
  std::map<std::string, double> times_;
  std::vector<std::string> forms_;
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

// One block form over the whole message, called directly so that each form
// is timed on any processor that runs it, whichever one the process bound.
// The padding of the last block is left out: it is the same for every form.
template <class Word, size_t kWords, size_t kBlockSize>
void BlockForm(benchmark::State& state, void (*blocks)(Word*, const uint8_t*, size_t), bool runs,
               const char* missing) {
  if (!runs) {
    state.SkipWithError(missing);
    return;
  }
  const size_t size = size_t(state.range(0));
  const uint8_t* data = Message(size).data();
  for (auto _ : state) {
    Word h[kWords] = {};
    blocks(h, data, size / kBlockSize);
    benchmark::DoNotOptimize(h);
    benchmark::ClobberMemory();
  }
  Report(state, size);
}

void BM_Blocks_Sha1_Portable(benchmark::State& state) {
  BlockForm<uint32_t, 5, 64>(state, Sha1BlocksPortable, true, "");
}
void BM_Blocks_Sha256_Portable(benchmark::State& state) {
  BlockForm<uint32_t, 8, 64>(state, Sha256BlocksPortable, true, "");
}
void BM_Blocks_Sha512_Portable(benchmark::State& state) {
  BlockForm<uint64_t, 8, 128>(state, Sha512BlocksPortable, true, "");
}
#if SKERRY_HAVE_SHA_EXTENSIONS
constexpr char kNoShaExtensions[] = "processor has no SHA extensions";
constexpr char kNoAvx2[] = "processor has no AVX2, BMI1 and BMI2";
void BM_Blocks_Sha1_ShaExt(benchmark::State& state) {
  BlockForm<uint32_t, 5, 64>(state, Sha1BlocksShaExt, CpuHasShaExtensions(), kNoShaExtensions);
}
void BM_Blocks_Sha256_ShaExt(benchmark::State& state) {
  BlockForm<uint32_t, 8, 64>(state, Sha256BlocksShaExt, CpuHasShaExtensions(), kNoShaExtensions);
}
void BM_Blocks_Sha1_Avx2(benchmark::State& state) {
  BlockForm<uint32_t, 5, 64>(state, Sha1BlocksAvx2, CpuHasAvx2Bmi2(), kNoAvx2);
}
void BM_Blocks_Sha256_Avx2(benchmark::State& state) {
  BlockForm<uint32_t, 8, 64>(state, Sha256BlocksAvx2, CpuHasAvx2Bmi2(), kNoAvx2);
}
void BM_Blocks_Sha512_Avx2(benchmark::State& state) {
  BlockForm<uint64_t, 8, 128>(state, Sha512BlocksAvx2, CpuHasAvx2Bmi2(), kNoAvx2);
}
#endif

constexpr int64_t kSizes[] = {1 << 10, 64 << 10, 64 << 20};
constexpr int64_t kFormSize = 64 << 20;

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
BENCHMARK(BM_Blocks_Sha1_Portable)->Arg(kFormSize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Blocks_Sha256_Portable)->Arg(kFormSize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Blocks_Sha512_Portable)->Arg(kFormSize)->Unit(benchmark::kMillisecond);
#if SKERRY_HAVE_SHA_EXTENSIONS
BENCHMARK(BM_Blocks_Sha1_ShaExt)->Arg(kFormSize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Blocks_Sha256_ShaExt)->Arg(kFormSize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Blocks_Sha1_Avx2)->Arg(kFormSize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Blocks_Sha256_Avx2)->Arg(kFormSize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Blocks_Sha512_Avx2)->Arg(kFormSize)->Unit(benchmark::kMillisecond);
#endif

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  MegabytesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
