// The full 4 MB flash self-test (menu entry "4": every page of 64 sectors)
// on the in-process simulated board with no busy time, beside a bare loop
// making the very same register accesses on the same simulator: the gap is
// what the test itself costs. Only the test and the loop are timed, in thread
// CPU time; the ratio printed at the end is that of the two medians.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "bench/bench_support.h"
#include "diag/rnd_test.h"

namespace {

using namespace k7q;

// One run of the test on a fresh board; only the test itself is timed.
struct SelfTestRun : k7q::bench::BoardRun {
    SelfTestRun() {
        // A key that never comes keeps the keyboard open: a closed one would end the test.
        keys.push("x", std::numeric_limits<std::int64_t>::max());
    }

    double timedRun() {
        int failed = 0;
        const double start = k7q::bench::threadCpuSeconds();
        PrgSpi_RndTest(p, 0, 64, 255, failed);
        const double elapsed = k7q::bench::threadCpuSeconds() - start;
        if (failed != 0) throw std::runtime_error("self-test failed in benchmark");
        return elapsed;
    }
};

void BM_SelfTest4MB(benchmark::State& state) { k7q::bench::timeRuns<SelfTestRun>(state); }
void BM_SelfTest4MBBareAccesses(benchmark::State& state) { k7q::bench::timeBareAccesses<SelfTestRun>(state); }

BENCHMARK(BM_SelfTest4MB)->Apply(k7q::bench::repeatedSingleRuns);
BENCHMARK(BM_SelfTest4MBBareAccesses)->Apply(k7q::bench::repeatedSingleRuns);

}  // namespace

int main(int argc, char** argv) {
    return k7q::bench::runAndPrintRatio(argc, argv, "4 MB self-test", "BM_SelfTest4MB", "BM_SelfTest4MBBareAccesses");
}
