// The full 4 MB flash self-test (menu entry "4": every page of 64 sectors)
// on the in-process simulated board with no busy time, in turns with its
// floor: a bare loop making the very same register accesses on the same
// simulator. The gap is what the test itself costs. Only the test and the
// loop are timed, in thread CPU time.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "bench/bench_support.h"
#include "diag/rnd_write_verify.h"

namespace {

using namespace k7q;

// One run of the test on a fresh board.
struct SelfTestRun : k7q::bench::BoardRun {
    SelfTestRun() {
        // A key that never comes keeps the keyboard open: a closed one would end the test.
        keys.push("x", std::numeric_limits<std::int64_t>::max());
    }

    void procedures() {
        int failed = 0;
        PrgSpi_RndTest(p, 0, 64, 255, failed);
        if (failed != 0) throw std::runtime_error("self-test failed in benchmark");
    }
};

void BM_SelfTest4MB(benchmark::State& state) {
    const auto& accesses = k7q::bench::recordedAccesses<SelfTestRun>();
    k7q::bench::inTurns(state, "4 MB self-test", 11, {"floor", [&] { return k7q::bench::floorSeconds(accesses); }},
                        {{"self_test", k7q::bench::procedureSeconds<SelfTestRun>}});
    state.counters["accesses"] = static_cast<double>(accesses.size());
}

}  // namespace

int main(int argc, char** argv) {
    k7q::bench::registerInTurns("BM_SelfTest4MB", BM_SelfTest4MB);
    return k7q::bench::runAndCompare(argc, argv);
}
