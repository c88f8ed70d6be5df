// Console reporter that sets each benchmark beside its OpenSSL twin (the same
// name with "_OpenSsl" after the function name) and prints the ratio of their
// CPU times per iteration, measured in the same run.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Throughput figures say how much of OpenSSL's speed we reach (its time
  // over ours); time figures say how many times OpenSSL's time we take.
  enum class Figure { kThroughput, kTime };

  explicit RatioReporter(Figure figure)
      : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None), figure_(figure) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With repetitions only the medians are compared.
      if (run.run_type == Run::RT_Iteration ? run.repetitions > 1 : run.aggregate_name != "median") continue;
      std::string name = run.benchmark_name();
      const size_t twin = name.find(kTwin);
      Pair& pair = pairs_[twin == std::string::npos ? name : name.erase(twin, sizeof(kTwin) - 1)];
      (twin == std::string::npos ? pair.ours : pair.openssl) = run.GetAdjustedCPUTime();
      if (twin == std::string::npos) pair.unit = benchmark::GetTimeUnitString(run.time_unit);
      if (std::find(order_.begin(), order_.end(), name) == order_.end()) order_.push_back(name);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-36s %15s %15s %8s\n", "benchmark", "ours", "OpenSSL",
                figure_ == Figure::kTime ? "time x" : "speed x");
    for (const std::string& name : order_) {
      const Pair& pair = pairs_[name];
      if (pair.ours <= 0 || pair.openssl <= 0) continue;
      const double ratio = figure_ == Figure::kTime ? pair.ours / pair.openssl : pair.openssl / pair.ours;
      std::printf("%-36s %12.4g %-2s %12.4g %-2s %8.2f\n", name.c_str(), pair.ours, pair.unit.c_str(), pair.openssl,
                  pair.unit.c_str(), ratio);
    }
  }

 private:
  static constexpr char kTwin[] = "_OpenSsl";
  struct Pair {
    double ours = 0, openssl = 0;
    std::string unit;
  };
  Figure figure_;
  std::map<std::string, Pair> pairs_;
  std::vector<std::string> order_;
};
