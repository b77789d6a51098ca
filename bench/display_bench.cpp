// The cost of keeping the operator's terminal moving during a full-size
// update: the update as it runs on a workstation (board accesses ticking the
// console, the terminal drawn every 100 ms on the real clock through ncurses)
// in turns with the same update without ticks and with a tight loop making
// the same register accesses on the same simulator (the floor).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "bench/bench_support.h"
#include "console/clock.h"
#include "console/keyboard.h"
#include "sim/board.h"
#include "terminal/terminal.h"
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

// The three in turns: the floor, the update without ticks (its cost before
// time-based drawing) and the update ticked and drawn on time to a terminal.
void BM_UpdateDrawnOnTime(benchmark::State& state) {
    std::vector<sim::Access> accesses;
    {
        sim::Board board(sim::BoardConfig{});
        accesses = runUpdate(board, true, nullptr).trace;
    }
    NullTerminal null;
    int turns = 0;
    int ticks = 0;
    int draws = 0;
    const auto unticked = [] {
        sim::Board board(sim::BoardConfig{});
        const double start = k7q::bench::threadCpuSeconds();
        runUpdate(board, false, nullptr);
        return k7q::bench::threadCpuSeconds() - start;
    };
    const auto ticked = [&] {
        Draws display(*null.terminal);
        sim::Board board(sim::BoardConfig{});
        const double start = k7q::bench::threadCpuSeconds();
        ticks += runUpdate(board, false, &display).ticks;
        const double seconds = k7q::bench::threadCpuSeconds() - start;
        draws += display.full;
        ++turns;
        return seconds;
    };
    k7q::bench::inTurns(state, "update drawn on time", 8,
                        {"floor", [&] { return k7q::bench::floorSeconds(accesses); }},
                        {{"unticked", unticked}, {"ticked", ticked}});
    state.counters["accesses"] = static_cast<double>(accesses.size());
    state.counters["ticks"] = static_cast<double>(ticks) / turns;
    state.counters["full_draws"] = static_cast<double>(draws) / turns;
}

}  // namespace

int main(int argc, char** argv) {
    k7q::bench::registerInTurns("BM_UpdateDrawnOnTime", BM_UpdateDrawnOnTime);
    return k7q::bench::runAndCompare(argc, argv);
}
