// A 64 KB read-back through PrgSpi_Rd in turns with its floor: the very same
// register accesses replayed straight into the simulator. The gap is what
// the program itself costs per access; the access rates printed are those
// of the median turns.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "bench/bench_support.h"
#include "spi/flash_commands.h"

namespace {

using namespace k7q;

constexpr int ReadBackBytes = 64 * 1024;
constexpr int PieceBytes = 62;

struct ReadBackRun : k7q::bench::BoardRun {
    std::vector<int> buffer = std::vector<int>(PieceBytes);

    void procedures() {
        for (int address = 0; address < ReadBackBytes; address += PieceBytes) {
            int count = ReadBackBytes - address < PieceBytes ? ReadBackBytes - address : PieceBytes;
            PrgSpi_Rd(p.device.window, address, count, buffer);
            benchmark::DoNotOptimize(buffer.data());
        }
    }
};

void BM_ReadBack(benchmark::State& state) {
    const auto& accesses = k7q::bench::recordedAccesses<ReadBackRun>();
    k7q::bench::inTurns(state, "64 KB read-back", 101,
                        {"floor", [&] { return k7q::bench::floorSeconds(accesses); }},
                        {{"read_back", k7q::bench::procedureSeconds<ReadBackRun>}});
    const auto& c = k7q::bench::comparisons().back();
    const auto count = static_cast<double>(accesses.size());
    state.counters["accesses"] = count;
    state.counters["read_back_accesses_per_s"] = count / c.programMedian;
    state.counters["floor_accesses_per_s"] = count / c.floorMedian;
}

}  // namespace

int main(int argc, char** argv) {
    k7q::bench::registerInTurns("BM_ReadBack", BM_ReadBack);
    return k7q::bench::runAndCompare(argc, argv);
}
