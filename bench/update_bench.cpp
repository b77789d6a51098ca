// A full-size update (program, then verify) against the in-process simulated
// board, in turns with its floor: a tight loop making the same register
// accesses on the same simulator. The program's own cost is the difference.
// Only the procedures are timed, in thread CPU time.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "bench/bench_support.h"
#include "console/clock.h"
#include "console/keyboard.h"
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

    void procedures() {
        const int errors = PrgFlash(p, 0, 1, 0) + ChkFlash(p, 0, 1, 0);
        if (errors != 0) throw std::runtime_error("update failed in benchmark");
    }
};

void BM_Update(benchmark::State& state) {
    const auto& accesses = k7q::bench::recordedAccesses<UpdateRun>();
    k7q::bench::inTurns(state, "2 MB update", 15, {"floor", [&] { return k7q::bench::floorSeconds(accesses); }},
                        {{"update", k7q::bench::procedureSeconds<UpdateRun>}});
    state.counters["accesses"] = static_cast<double>(accesses.size());
}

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

}  // namespace

int main(int argc, char** argv) {
    k7q::bench::registerInTurns("BM_Update", BM_Update);
    benchmark::RegisterBenchmark("BM_LoadJic2MB", BM_LoadJic2MB)->Unit(benchmark::kMillisecond);
    return k7q::bench::runAndCompare(argc, argv);
}
