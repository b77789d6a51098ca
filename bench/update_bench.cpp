// A full-size update (program, then verify) against the in-process simulated
// board, beside a tight loop making the same register accesses on the same
// simulator: the program's own cost is the difference. Only the procedures
// are timed, in thread CPU time; the ratio printed at the end is that of the
// two medians over the repetitions.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "bench/bench_support.h"
#include "console/clock.h"
#include "console/keyboard.h"
#include "sim/board.h"
#include "tests/support/temp_folder.h"
#include "update/chk_flash.h"
#include "update/jic_loader.h"
#include "update/prg_flash.h"
#include "update/program.h"

namespace {

using namespace k7q;

// One update on a fresh board; building the image buffer and the test image
// is set-up, so only PrgFlash and ChkFlash are timed.
struct UpdateRun : k7q::bench::BoardRun {
    UpdateRun() { k7q::bench::fillImage(p); }

    double timedRun() {
        const double start = k7q::bench::threadCpuSeconds();
        const int errors = PrgFlash(p, 0, 1, 0) + ChkFlash(p, 0, 1, 0);
        const double elapsed = k7q::bench::threadCpuSeconds() - start;
        if (errors != 0) throw std::runtime_error("update failed in benchmark");
        return elapsed;
    }
};

void BM_Update(benchmark::State& state) { k7q::bench::timeRuns<UpdateRun>(state); }
void BM_UpdateBareAccesses(benchmark::State& state) { k7q::bench::timeBareAccesses<UpdateRun>(state); }

BENCHMARK(BM_Update)->Apply(k7q::bench::repeatedSingleRuns);
BENCHMARK(BM_UpdateBareAccesses)->Apply(k7q::bench::repeatedSingleRuns);

void BM_LoadJic2MB(benchmark::State& state) {
    const test::TempFolder folder("k7q_bench");
    const auto file = folder / "K7qBase_A3.jic";
    {
        std::vector<char> bytes(0x200000 - 10, 0);
        for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>(k % 251);
        bytes[100] = static_cast<char>(0xFF);
        bytes[101] = 0x6A;
        std::fill(bytes.end() - 4096, bytes.end(), static_cast<char>(0xFF));
        std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    VirtualClock clock;
    ScriptedKeyboard keys(clock);
    Program p(keys, clock);
    for (auto _ : state) {
        PrgSpi_LoadJIC(p.console, file.string(), JicModeFile, p.JicImage, p.JicLen, p.JicStart, p.FpgaFileDate);
        benchmark::DoNotOptimize(p.JicLen);
    }
}
BENCHMARK(BM_LoadJic2MB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return k7q::bench::runAndPrintRatio(argc, argv, "2 MB update", "BM_Update", "BM_UpdateBareAccesses");
}
