// The cost of keeping the operator's terminal moving during a full-size
// update: the update as it runs on a workstation (board accesses ticking the
// console, the terminal drawn every 100 ms on the real clock through ncurses)
// beside the same update without ticks, and beside a tight loop making the
// same register accesses on the same simulator (the floor).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "bench/bench_support.h"
#include "console/clock.h"
#include "console/keyboard.h"
#include "console/terminal.h"
#include "sim/board.h"
#include "tests/support/sim_window.h"
#include "update/chk_flash.h"
#include "update/jic_loader.h"
#include "update/prg_flash.h"
#include "update/program.h"

namespace {

using namespace k7q;

// A terminal of 80 x 25 that goes nowhere: ncurses does all its work, the
// bytes end in /dev/null.
struct NullTerminal {
    NullTerminal() {
        // /dev/null has no size: the environment gives ncurses the screen's.
        ::setenv("LINES", "25", 1);
        ::setenv("COLUMNS", "80", 1);
        out = std::fopen("/dev/null", "w");
        in = std::fopen("/dev/null", "r");
        if (out == nullptr || in == nullptr) throw std::runtime_error("no /dev/null");
        session = CursesSession::open(out, in, "xterm-256color");
        if (!session) throw std::runtime_error("no terminal description");
        terminal = std::make_unique<Terminal>(*session, clock);
    }
    ~NullTerminal() {
        terminal.reset();
        session.reset();
        std::fclose(out);
        std::fclose(in);
    }
    SteadyClock clock;
    std::FILE* out;
    std::FILE* in;
    std::unique_ptr<CursesSession> session;
    std::unique_ptr<Terminal> terminal;
};

struct Draws final : Display {
    explicit Draws(Terminal& terminal) : terminal(terminal) {}
    void draw(const Screen& screen) override {
        ++full;
        terminal.draw(screen);
    }
    void drawIfDue(const Screen& screen) override {
        ++due;
        terminal.drawIfDue(screen);
    }
    Terminal& terminal;
    int full = 0;
    int due = 0;
};

struct UpdateResult {
    std::vector<sim::Access> trace;
    int ticks = 0;
};

// One update; ticked: the window ticks the console as the program's does,
// with the terminal drawn on time.
UpdateResult runUpdate(sim::Board& board, bool record, Draws* display) {
    // The program's pauses cost nothing; the terminal keeps its own, real clock.
    VirtualClock clock;
    ScriptedKeyboard keys(clock);
    Program p(keys, clock, display);
    p.device.window = test::simWindow(board, display != nullptr ? &p.console : nullptr);
    k7q::bench::fillImage(p);
    board.record(record);
    const int errors = PrgFlash(p, 0, 1, 0) + ChkFlash(p, 0, 1, 0);
    if (errors != 0) throw std::runtime_error("update failed in benchmark");
    return {board.trace(), display != nullptr ? display->due : 0};
}

// Each iteration runs the three side by side, so that a machine busy with
// other work weighs on all of them alike: the floor, the update without
// ticks (its cost before time-based drawing) and the update ticked and drawn
// on time to a terminal.
void BM_UpdateDrawnOnTime(benchmark::State& state) {
    std::vector<sim::Access> accesses;
    {
        sim::Board board(sim::BoardConfig{});
        accesses = runUpdate(board, true, nullptr).trace;
    }
    NullTerminal null;
    double bareTotal = 0;
    double untickedTotal = 0;
    double tickedTotal = 0;
    int ticks = 0;
    int draws = 0;
    bool tickedFirst = false;
    for (auto _ : state) {
        bareTotal += k7q::bench::bareAccessSeconds(accesses);
        const auto unticked = [&] {
            sim::Board board(sim::BoardConfig{});
            const double start = k7q::bench::threadCpuSeconds();
            runUpdate(board, false, nullptr);
            untickedTotal += k7q::bench::threadCpuSeconds() - start;
        };
        const auto ticked = [&] {
            Draws display(*null.terminal);
            sim::Board board(sim::BoardConfig{});
            const double start = k7q::bench::threadCpuSeconds();
            ticks += runUpdate(board, false, &display).ticks;
            const double seconds = k7q::bench::threadCpuSeconds() - start;
            tickedTotal += seconds;
            draws += display.full;
            state.SetIterationTime(seconds);
        };
        // In turns, so that neither profits from coming second.
        if (tickedFirst) {
            ticked();
            unticked();
        } else {
            unticked();
            ticked();
        }
        tickedFirst = !tickedFirst;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["accesses"] = static_cast<double>(accesses.size());
    state.counters["bare_s"] = bareTotal / n;
    state.counters["unticked_s"] = untickedTotal / n;
    state.counters["ticked_s"] = tickedTotal / n;
    state.counters["unticked_per_bare"] = untickedTotal / bareTotal;
    state.counters["ticked_per_bare"] = tickedTotal / bareTotal;
    state.counters["ticks"] = ticks / n;
    state.counters["full_draws"] = draws / n;
}
BENCHMARK(BM_UpdateDrawnOnTime)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace

BENCHMARK_MAIN();
