// Register accesses per second of a 64 KB read-back through PrgSpi_Rd, beside
// the very same accesses replayed straight into the simulator: the gap is
// what the program itself costs per access.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "device/device_window.h"
#include "sim/board.h"
#include "spi/flash_commands.h"

namespace {

constexpr int ReadBackBytes = 64 * 1024;
constexpr int PieceBytes = 62;

k7q::DeviceWindow windowOn(k7q::sim::Board& board) {
    return k7q::DeviceWindow(
        &board,
        [](void* b, unsigned int offset) -> unsigned char { return static_cast<k7q::sim::Board*>(b)->read8(offset); },
        [](void* b, unsigned int offset, unsigned char value) {
            static_cast<k7q::sim::Board*>(b)->write8(offset, value);
        });
}

void readBack(const k7q::DeviceWindow& window, std::vector<int>& buffer) {
    for (int address = 0; address < ReadBackBytes; address += PieceBytes) {
        int count = ReadBackBytes - address < PieceBytes ? ReadBackBytes - address : PieceBytes;
        k7q::PrgSpi_Rd(window, address, count, buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
}

void ProgramReadBack(benchmark::State& state) {
    k7q::sim::Board board(k7q::sim::BoardConfig{});
    const k7q::DeviceWindow window = windowOn(board);
    std::vector<int> buffer(PieceBytes);
    const std::uint64_t before = board.accessCount();
    for (auto _ : state) readBack(window, buffer);
    state.counters["accesses_per_s"] =
        benchmark::Counter(static_cast<double>(board.accessCount() - before), benchmark::Counter::kIsRate);
}

void BareSimulator(benchmark::State& state) {
    k7q::sim::Board board(k7q::sim::BoardConfig{});
    // The accesses of one read-back, taken from the program once.
    std::vector<k7q::sim::Access> accesses;
    {
        std::vector<int> buffer(PieceBytes);
        board.record(true);
        readBack(windowOn(board), buffer);
        board.record(false);
        accesses = board.trace();
        board.clearTrace();
    }
    const std::uint64_t before = board.accessCount();
    for (auto _ : state) {
        for (const k7q::sim::Access& a : accesses) {
            if (a.write) {
                board.write8(a.offset, a.value);
            } else {
                benchmark::DoNotOptimize(board.read8(a.offset));
            }
        }
    }
    state.counters["accesses_per_s"] =
        benchmark::Counter(static_cast<double>(board.accessCount() - before), benchmark::Counter::kIsRate);
}

BENCHMARK(ProgramReadBack)->Unit(benchmark::kMillisecond);
BENCHMARK(BareSimulator)->Unit(benchmark::kMillisecond);

// Keeps the access rate of each benchmark to print their ratio at the end.
class RateReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rates;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto counter = run.counters.find("accesses_per_s");
            if (run.run_type == Run::RT_Iteration && counter != run.counters.end()) {
                rates[run.run_name.function_name] = counter->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto program = reporter.rates.find("ProgramReadBack");
    const auto bare = reporter.rates.find("BareSimulator");
    if (program != reporter.rates.end() && bare != reporter.rates.end() && bare->second > 0) {
        std::printf("read-back through PrgSpi_Rd runs at %.2f of the bare simulator's access rate\n",
                    program->second / bare->second);
    }
    return 0;
}
