// CRC-32 throughput in GB/s (10^9 bytes per second) over 4 KiB, 64 KiB, 1 MiB
// and 64 MiB, each beside zlib's crc32_z on the same bytes in the same run.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "common/platform/text/crc32.h"

namespace {

// Returns one shared buffer that is only ever grown, so a smaller size reads a prefix of the bytes
// a larger one holds. Each growth refills the whole buffer from the same seed, so the prefix stays
// the same. BM_Crc32 and BM_Crc32_Zlib therefore hash identical bytes at each size.
const std::vector<uint8_t>& Message(size_t size) {
  static std::vector<uint8_t> data;
  if (data.size() < size) {
    data.resize(size);
    uint32_t x = 0x9E3779B9u;
    for (auto& b : data) {
      // Linear congruential step; only its top byte is kept, since the low bits of such a
      // generator repeat in short periods.
      x = x * 1664525u + 1013904223u;
      b = uint8_t(x >> 24);
    }
  }
  return data;
}

void Report(benchmark::State& state, size_t size) {
  // The library derives bytes_per_second from this. For example, 1000 iterations of 65536 bytes
  // count 65,536,000 bytes over the measured time.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

// The console table, one GB/s line per run, then our speed beside zlib's.
class GigabytesReporter : public RatioReporter {
 public:
  // The twin suffix "_Zlib" pairs BM_Crc32_Zlib/65536 with BM_Crc32/65536, and "zlib" heads the
  // peer column.
  GigabytesReporter() : RatioReporter(Figure::kThroughput, "_Zlib", "zlib") {}

  // The base class prints the table and records the pairs first. Each run that carries a
  // bytes_per_second counter then adds one line, in units of 10^9 bytes, so 5e9 bytes/s prints
  // 5.00 GB/s.
  void ReportRuns(const std::vector<Run>& runs) override {
    RatioReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      char line[160];
      std::snprintf(line, sizeof(line), "%-28s %8.2f GB/s", run.benchmark_name().c_str(), double(it->second) / 1e9);
      summary_.push_back(line);
    }
  }

  void Finalize() override {
    std::printf("\n");
    // The collected lines print after the console table and before the base class prints its ratio
    // table.
    for (const std::string& line : summary_) std::printf("%s\n", line.c_str());
    RatioReporter::Finalize();
  }

 private:
  std::vector<std::string> summary_;
};

void BM_Crc32(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const uint8_t* data = Message(size).data();
  // A fresh CRC with seed 0 on every iteration; DoNotOptimize keeps the call from being dropped as
  // unused.
  for (auto _ : state) benchmark::DoNotOptimize(Crc32Update(data, size, 0));
  Report(state, size);
}

void BM_Crc32_Zlib(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const uint8_t* data = Message(size).data();
  for (auto _ : state) benchmark::DoNotOptimize(crc32_z(0, data, size));
  Report(state, size);
}

// The fallback of processors without carry-less multiply.
void BM_Crc32Table(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const uint8_t* data = Message(size).data();
  for (auto _ : state) benchmark::DoNotOptimize(Crc32UpdateTable(data, size, 0));
  Report(state, size);
}

// BM_Crc32Table runs only at 1 MiB and has no "_Zlib" twin, so it gets a GB/s line but no ratio
// row.
#define SIZES Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(64 << 20)
BENCHMARK(BM_Crc32)->SIZES;
BENCHMARK(BM_Crc32_Zlib)->SIZES;
BENCHMARK(BM_Crc32Table)->Arg(1 << 20);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  GigabytesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
