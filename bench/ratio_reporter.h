// Console reporter that sets each benchmark beside its twin from another
// library (the same name with a suffix after the function name, "_OpenSsl" by
// default) and prints the ratio of their CPU times per iteration, measured in
// the same run.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Throughput figures say how much of OpenSSL's speed we reach (its time
  // over ours); time figures say how many times OpenSSL's time we take.
  enum class Figure { kThroughput, kTime };

  explicit RatioReporter(Figure figure, std::string twin = "_OpenSsl", std::string peer = "OpenSSL")
      : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None),
        figure_(figure),
        twin_(std::move(twin)),
        peer_(std::move(peer)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With repetitions only the medians are compared.
      if (run.run_type == Run::RT_Iteration ? run.repetitions > 1 : run.aggregate_name != "median") continue;
      std::string name = run.benchmark_name();
      const size_t twin = name.find(twin_);
      Pair& pair = pairs_[twin == std::string::npos ? name : name.erase(twin, twin_.size())];
      (twin == std::string::npos ? pair.ours : pair.peer) = run.GetAdjustedCPUTime();
      if (twin == std::string::npos) pair.unit = benchmark::GetTimeUnitString(run.time_unit);
      if (std::find(order_.begin(), order_.end(), name) == order_.end()) order_.push_back(name);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    // The last column names its quotient of times, as tables beside this one
    // may print the other.
    const std::string quotient = figure_ == Figure::kTime ? "ours/" + peer_ : peer_ + "/ours";
    std::printf("\n%-36s %15s %15s %8s (time %s)\n", "benchmark", "ours", peer_.c_str(),
                figure_ == Figure::kTime ? "time x" : "speed x", quotient.c_str());
    for (const std::string& name : order_) {
      const Pair& pair = pairs_[name];
      if (pair.ours <= 0 || pair.peer <= 0) continue;
      const double ratio = figure_ == Figure::kTime ? pair.ours / pair.peer : pair.peer / pair.ours;
      std::printf("%-36s %12.4g %-2s %12.4g %-2s %8.2f\n", name.c_str(), pair.ours, pair.unit.c_str(), pair.peer,
                  pair.unit.c_str(), ratio);
    }
  }

 private:
  struct Pair {
    double ours = 0, peer = 0;
    std::string unit;
  };
  Figure figure_;
  std::string twin_;
  std::string peer_;
  std::map<std::string, Pair> pairs_;
  std::vector<std::string> order_;
};
