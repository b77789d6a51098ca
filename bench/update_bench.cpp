// A full-size update (program, then verify) against the in-process simulated
// board, beside a tight loop making the same register accesses on the same
// simulator: the program's own cost is the difference.

#include <benchmark/benchmark.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "console/clock.h"
#include "console/keyboard.h"
#include "sim/board.h"
#include "tests/support/sim_window.h"
#include "tests/support/temp_folder.h"
#include "update/chk_flash.h"
#include "update/jic_loader.h"
#include "update/prg_flash.h"
#include "update/program.h"

namespace {

using namespace k7q;
using Seconds = std::chrono::duration<double>;

constexpr int ImageLen = 2 * 1024 * 1024;

void fillImage(Program& p) {
    p.JicStart = 0;
    p.JicLen = ImageLen;
    for (int k = 0; k < ImageLen; ++k) p.JicImage[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(k * 7 + (k >> 9));
    InitBitRev(p.BitRev);
}

// One update; returns the register accesses it made.
std::vector<sim::Access> runUpdate(sim::Board& board, bool record) {
    VirtualClock clock;
    ScriptedKeyboard keys(clock);
    Program p(keys, clock);
    p.device.window = test::simWindow(board);
    fillImage(p);
    board.record(record);
    const int errors = PrgFlash(p, 0, 1, 0) + ChkFlash(p, 0, 1, 0);
    if (errors != 0) throw std::runtime_error("update failed in benchmark");
    return board.trace();
}

void BM_UpdateVersusBareAccesses(benchmark::State& state) {
    std::vector<sim::Access> accesses;
    {
        sim::Board board(sim::BoardConfig{});
        accesses = runUpdate(board, true);
    }
    double updateSeconds = 0;
    double bareSeconds = 0;
    for (auto _ : state) {
        sim::Board programBoard(sim::BoardConfig{});
        const auto programStart = std::chrono::steady_clock::now();
        runUpdate(programBoard, false);
        const Seconds programTime = std::chrono::steady_clock::now() - programStart;

        sim::Board bareBoard(sim::BoardConfig{});
        const auto bareStart = std::chrono::steady_clock::now();
        for (const sim::Access& a : accesses) {
            if (a.write) {
                bareBoard.write8(a.offset, a.value);
            } else {
                benchmark::DoNotOptimize(bareBoard.read8(a.offset));
            }
        }
        const Seconds bareTime = std::chrono::steady_clock::now() - bareStart;

        updateSeconds += programTime.count();
        bareSeconds += bareTime.count();
        state.SetIterationTime(programTime.count());
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["accesses"] = static_cast<double>(accesses.size());
    state.counters["update_s"] = updateSeconds / n;
    state.counters["bare_s"] = bareSeconds / n;
    state.counters["update_per_bare"] = updateSeconds / bareSeconds;
}
BENCHMARK(BM_UpdateVersusBareAccesses)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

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

BENCHMARK_MAIN();
