#pragma once
// What the benchmarks that set a run on the simulated board against its floor
// share: a clock for the timed region, the floor itself (the run's register
// accesses made again on a bare board), a test image, and a reporter that
// prints the ratio of two medians.

#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "console/clock.h"
#include "console/keyboard.h"
#include "sim/board.h"
#include "tests/support/sim_window.h"
#include "update/jic_loader.h"
#include "update/program.h"

namespace k7q::bench {

// CPU time of the calling thread: the machines we measure on are shared, and
// wall time would count the other jobs' turns on the cores too.
inline double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A full-size image of no particular content, with the bit-reversal table the
// programming needs.
inline constexpr int ImageLen = 2 * 1024 * 1024;
inline void fillImage(Program& p) {
    p.JicStart = 0;
    p.JicLen = ImageLen;
    for (int k = 0; k < ImageLen; ++k) p.JicImage[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(k * 7 + (k >> 9));
    InitBitRev(p.BitRev);
}

// The floor: the same register accesses on a fresh simulator, nothing else.
inline double bareAccessSeconds(const std::vector<sim::Access>& accesses) {
    sim::Board board(sim::BoardConfig{});
    const double start = threadCpuSeconds();
    for (const sim::Access& a : accesses) {
        if (a.write) {
            board.write8(a.offset, a.value);
        } else {
            benchmark::DoNotOptimize(board.read8(a.offset));
        }
    }
    return threadCpuSeconds() - start;
}

// A Program on a fresh simulated board with no busy time, its pauses on a
// virtual clock: what a timed run starts from.
struct BoardRun {
    sim::Board board{sim::BoardConfig{}};
    VirtualClock clock;
    ScriptedKeyboard keys{clock};
    Program p{keys, clock};

    BoardRun() { p.device.window = test::simWindow(board); }
};

// A run on the board against its floor. Run: a BoardRun whose timedRun()
// runs it and returns the seconds of the timed region only.
template <class Run>
const std::vector<sim::Access>& recordedAccesses() {
    static const std::vector<sim::Access> accesses = [] {
        Run run;
        run.board.record(true);
        run.timedRun();
        return run.board.trace();
    }();
    return accesses;
}

template <class Run>
void timeRuns(benchmark::State& state) {
    for (auto _ : state) {
        Run run;
        state.SetIterationTime(run.timedRun());
    }
    state.counters["accesses"] = static_cast<double>(recordedAccesses<Run>().size());
}

template <class Run>
void timeBareAccesses(benchmark::State& state) {
    const auto& accesses = recordedAccesses<Run>();
    for (auto _ : state) state.SetIterationTime(bareAccessSeconds(accesses));
    state.counters["accesses"] = static_cast<double>(accesses.size());
}

// One timed run per repetition, so that the median of the repetitions is that
// of single runs.
inline constexpr int Repetitions = 5;
inline void repeatedSingleRuns(benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(Repetitions);
}

// Console output as usual, plus the median time of each benchmark run with
// repetitions, so that the ratio of two medians can be printed: one slow or
// fast repetition does not move it.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // "<what>: <numerator> takes <ratio> x the time of <denominator> (medians)".
    void printRatio(const char* what, const std::string& numerator, const std::string& denominator) const {
        const auto n = medians_.find(numerator);
        const auto d = medians_.find(denominator);
        if (n == medians_.end() || d == medians_.end() || d->second <= 0) return;
        std::printf("%s: %s takes %.2f x the time of %s (medians)\n", what, numerator.c_str(), n->second / d->second,
                    denominator.c_str());
    }

private:
    std::map<std::string, double> medians_;
};

// The whole of main: every benchmark, then the ratio of two medians.
inline int runAndPrintRatio(int argc, char** argv, const char* what, const std::string& numerator,
                            const std::string& denominator) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.printRatio(what, numerator, denominator);
    return 0;
}

}  // namespace k7q::bench
