#pragma once
// What the benchmarks that set a run on the simulated board against its floor
// share: a clock for the timed region, the floor itself (the run's register
// accesses made again on a bare board), a test image, and the turns: every
// contender runs once per turn, so that a machine busy with other work weighs
// on all of them alike, and the figures printed are medians and per-turn
// ratios, which one slow or fast turn does not move.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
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

// The floor: the same register accesses on the simulator, nothing else. Out
// of line, so that callgrind shows one floor as one function.
[[gnu::noinline]] inline void replayAccesses(sim::Board& board, const std::vector<sim::Access>& accesses) {
    for (const sim::Access& a : accesses) {
        if (a.write) {
            board.write8(a.offset, a.value);
        } else {
            benchmark::DoNotOptimize(board.read8(a.offset));
        }
    }
}

// The floor on a fresh board; only the accesses are timed.
inline double floorSeconds(const std::vector<sim::Access>& accesses) {
    sim::Board board(sim::BoardConfig{});
    const double start = threadCpuSeconds();
    replayAccesses(board, accesses);
    return threadCpuSeconds() - start;
}

// A Program on a fresh simulated board with no busy time, its pauses on a
// virtual clock, its window ticking the console as on a workstation (with no
// display and no signals): what a timed run starts from.
struct BoardRun {
    sim::Board board{sim::BoardConfig{}};
    VirtualClock clock;
    ScriptedKeyboard keys{clock};
    Program p{keys, clock};

    BoardRun() { p.device.window = test::simWindow(board, &p.console); }
};

// The register accesses of one run of Run::procedures() on a fresh board.
template <class Run>
const std::vector<sim::Access>& recordedAccesses() {
    static const std::vector<sim::Access> accesses = [] {
        Run run;
        run.board.record(true);
        run.procedures();
        return run.board.trace();
    }();
    return accesses;
}

// One run of Run::procedures() on a fresh board; only the procedures are
// timed. Out of line, so that callgrind shows one run as one function.
template <class Run>
[[gnu::noinline]] double timeProcedures(Run& run) {
    const double start = threadCpuSeconds();
    run.procedures();
    return threadCpuSeconds() - start;
}

template <class Run>
double procedureSeconds() {
    Run run;
    return timeProcedures(run);
}

// One contender: its name and one turn of it, which returns the CPU seconds
// of its timed region.
struct Contender {
    std::string name;
    std::function<double()> turn;
};

struct Comparison {
    std::string what;
    std::string program;
    std::string floor;
    int turns = 0;
    double programMedian = 0;  // seconds
    double floorMedian = 0;
    double ratioOfMedians = 0;
    double minRatio = 0;  // of the per-turn ratios
    double maxRatio = 0;
};

inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

inline Comparison compare(std::string what, std::string program, std::string floor,
                          const std::vector<double>& programSeconds, const std::vector<double>& floorSeconds) {
    Comparison c{std::move(what), std::move(program), std::move(floor)};
    c.turns = static_cast<int>(programSeconds.size());
    c.programMedian = median(programSeconds);
    c.floorMedian = median(floorSeconds);
    c.ratioOfMedians = c.floorMedian > 0 ? c.programMedian / c.floorMedian : 0;
    c.minRatio = std::numeric_limits<double>::max();
    c.maxRatio = 0;
    for (std::size_t k = 0; k < programSeconds.size(); ++k) {
        if (floorSeconds[k] <= 0) continue;
        const double ratio = programSeconds[k] / floorSeconds[k];
        c.minRatio = std::min(c.minRatio, ratio);
        c.maxRatio = std::max(c.maxRatio, ratio);
    }
    if (c.maxRatio == 0) c.minRatio = 0;
    return c;
}

// Turns a benchmark takes: its own default, or --turns=N on the command line.
inline int& turnsWanted() {
    static int turns = 0;
    return turns;
}
inline int turnsOr(int defaultTurns) { return turnsWanted() > 0 ? turnsWanted() : defaultTurns; }

// What every benchmark run found, printed after the benchmark library's table.
inline std::vector<Comparison>& comparisons() {
    static std::vector<Comparison> all;
    return all;
}

// Runs the floor and each program in turns, the one that goes first moving
// on by one each turn, so that none profits from its place; each program is
// compared with the floor. One benchmark iteration holds all the turns: the
// statistics are ours, not the benchmark library's.
inline void inTurns(benchmark::State& state, const std::string& what, int defaultTurns, const Contender& floor,
                    const std::vector<Contender>& programs) {
    const int turns = turnsOr(defaultTurns);
    std::vector<const Contender*> order{&floor};
    for (const Contender& c : programs) order.push_back(&c);
    std::vector<std::vector<double>> seconds(order.size());
    for (auto _ : state) {
        double total = 0;
        for (int t = 0; t < turns; ++t) {
            for (std::size_t i = 0; i < order.size(); ++i) {
                const std::size_t who = (static_cast<std::size_t>(t) + i) % order.size();
                const double s = order[who]->turn();
                seconds[who].push_back(s);
                total += s;
            }
        }
        state.SetIterationTime(total);
    }
    state.counters[floor.name + "_ms"] = median(seconds[0]) * 1e3;
    for (std::size_t i = 1; i < order.size(); ++i) {
        const Comparison c = compare(what, order[i]->name, floor.name, seconds[i], seconds[0]);
        state.counters[c.program + "_ms"] = c.programMedian * 1e3;
        state.counters[c.program + "_per_floor"] = c.ratioOfMedians;
        comparisons().push_back(c);
    }
}

// Registers a benchmark that runs in turns: one iteration, manual time.
inline void registerInTurns(const std::string& name, std::function<void(benchmark::State&)> body) {
    benchmark::RegisterBenchmark(name.c_str(), [body](benchmark::State& state) { body(state); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
}

inline void printComparison(const Comparison& c) {
    std::printf("%s: %s takes %.3f x the time of %s (ratio of medians, %.2f ms / %.2f ms, %d turns); "
                "per turn %.3f .. %.3f x\n",
                c.what.c_str(), c.program.c_str(), c.ratioOfMedians, c.floor.c_str(), c.programMedian * 1e3,
                c.floorMedian * 1e3, c.turns, c.minRatio, c.maxRatio);
}

// The whole of main: --turns=N taken out of the arguments, every benchmark
// run, then each comparison printed.
inline int runAndCompare(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--turns=", 8) == 0) {
            turnsWanted() = std::atoi(argv[i] + 8);
            if (turnsWanted() <= 0) {
                std::fprintf(stderr, "%s: --turns wants a positive number\n", argv[0]);
                return 1;
            }
            continue;
        }
        args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const Comparison& c : comparisons()) printComparison(c);
    return 0;
}

}  // namespace k7q::bench
