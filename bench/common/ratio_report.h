#pragma once
// Runs the registered benchmarks and then prints each one's median beside a
// chosen floor benchmark's median, with their ratio. On a shared host single
// numbers swing widely; the ratio of medians taken in one run is what holds.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace vexa::bench {

class MedianCollector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      // Time per iteration in nanoseconds, whatever unit the run printed in.
      const double ns = run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      medians_[run.run_name.function_name] = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& medians() const { return medians_; }

 private:
  std::map<std::string, double> medians_;
};

// The program's main: `floor` names the benchmark every other median is
// divided by; `goal` (0: none) is printed as the ratio each should stay under.
// Repetitions of all benchmarks run interleaved in random order, so a burst
// of load on the host lands on each of them alike rather than on one.
inline int run_with_ratios(int argc, char** argv, const char* floor, double goal) {
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + (argc > 0 ? 1 : 0), interleave);
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  MedianCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  const auto& medians = collector.medians();
  const auto base = medians.find(floor);
  if (base == medians.end() || base->second <= 0) {
    std::printf("\nno median for the floor %s: run with its repetitions\n", floor);
    return 0;
  }
  std::printf("\n%-40s %14s %8s\n", "median per round trip", "ns", "ratio");
  std::printf("%-40s %14.0f %8s\n", floor, base->second, "floor");
  for (const auto& [name, ns] : medians) {
    if (name == floor) continue;
    const double ratio = ns / base->second;
    std::printf("%-40s %14.0f %8.2f%s\n", name.c_str(), ns, ratio,
                goal > 0 ? (ratio <= goal ? "" : "  over the goal") : "");
  }
  if (goal > 0) std::printf("goal: every ratio <= %.2f\n", goal);
  return 0;
}

}  // namespace vexa::bench
