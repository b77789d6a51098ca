// The ending signals as the console acts on them: at once outside a flash
// change, held inside one without any wait outliving them, and acted on when
// the change ends.

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "console/console.h"
#include "console/console_helpers.h"
#include "console/flash_change.h"
#include "console/program_exit.h"
#include "device/device_window.h"
#include "tests/console/console_fixture.h"

namespace k7q::testing {
namespace {

// Far later than the longest wait in these tests, so a wait that ends early has not reached this
// key.
constexpr std::int64_t FarOff = 1'000'000'000;  // a key that comes, but not in any wait's lifetime

// Points the console at a RaisedSignal of its own, so raise() stands for a signal arriving, and
// keeps the keyboard open. Waits therefore end because of the signal and not because the input
// closed, which would give Esc.
struct SignalledConsole : ConsoleFixture {
    SignalledConsole() {
        console.signals = &signal;
        keys.type("x", FarOff);  // the keyboard stays open
    }
    RaisedSignal signal;
};

// Gives the signal number when the action throws a ProgramExit whose how is "signal", -1 for any
// other ProgramExit, and 0 when the action returns; any other exception passes through.
int endingSignalOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const ProgramExit& exit) {
        return exit.how == "signal" ? exit.signal : -1;
    }
    return 0;
}

TEST(ConsoleSignals, OutsideAFlashChangeAKeyWaitEndsTheRun) {
    SignalledConsole c;
    c.signal.raise(SIGTERM);
    // Both waits throw at once: the 50 ms bound shows that neither the key wait nor the 2000 ms
    // exact sleep ran its length.
    EXPECT_EQ(endingSignalOf([&] { WaitKey(c.console); }), SIGTERM);
    EXPECT_EQ(endingSignalOf([&] { sleepExactMs(c.console, 2000); }), SIGTERM);
    EXPECT_LE(c.clock.nowMs(), 50);
}

// Inside a flash change the signal is held. Each wait returns at once with its "nothing" value
// instead of throwing, and only endFlashChange turns the held signal into the ending.
TEST(ConsoleSignals, InsideAFlashChangeNoWaitOutlivesAHeldSignal) {
    SignalledConsole c;
    beginFlashChange(c.console);
    c.signal.raise(SIGHUP);

    EXPECT_EQ(WaitKey(c.console), "\x1b");  // a box is passed
    EXPECT_EQ(readKey(c.console), "") << "a held signal is no key";
    EXPECT_EQ(pressedKey(c.console), "");
    bool entered = true;
    // entered is cleared even though it came in true, so a caller cannot mistake the empty result
    // for a confirmed line.
    EXPECT_EQ(lineInput(c.console, "Name", entered), "");
    EXPECT_FALSE(entered);
    // A 2000 ms pause returns within 100 ms of fixture time.
    pauseMs(c.console, 2000);
    EXPECT_LT(c.clock.nowMs(), 100);
    EXPECT_EQ(c.keys.remaining(), 1u);  // nothing was read for the held signal
    // The exact pauses of the flash procedures keep their length.
    const auto before = c.clock.nowMs();
    sleepExactMs(c.console, 500);
    EXPECT_EQ(c.clock.nowMs() - before, 500);

    EXPECT_EQ(endingSignalOf([&] { endFlashChange(c.console); }), SIGHUP);
}

TEST(ConsoleSignals, AFlashChangeWithoutASignalEndsQuietly) {
    SignalledConsole c;
    beginFlashChange(c.console);
    // One endFlashChange is enough to leave the stretch, so nested begins do not need matching
    // ends.
    beginFlashChange(c.console);  // begun again inside: still one stretch
    EXPECT_EQ(endingSignalOf([&] { endFlashChange(c.console); }), 0);
    EXPECT_FALSE(c.console.changingFlash);
}

TEST(ConsoleSignals, AfterAHangUpNothingIsDrawn) {
    SignalledConsole c;
    beginFlashChange(c.console);
    present(c.console);
    const int drawn = c.display.draws;
    c.signal.raise(SIGHUP);
    c.screen().print("more");
    present(c.console);
    WaitKey(c.console);
    // After the hang-up neither present nor the key wait adds a draw, even though the screen
    // changed in between.
    EXPECT_EQ(c.display.draws, drawn);
}

TEST(ConsoleSignals, TheEndOfInputIsNoKeyPress) {
    // Plain fixture with no far-off key, so the keyboard closes once "k" is read.
    ConsoleFixture c;
    c.keys.type("k");
    EXPECT_EQ(pressedKey(c.console), "k");
    // Polling on a closed input gives "", while readKey on the same input gives Esc.
    EXPECT_EQ(pressedKey(c.console), "");
    EXPECT_EQ(readKey(c.console), "\x1b") << "waits still see the input closed";
}

TEST(ConsoleSignals, TheLineOnlyCountsWhenEnterEndsIt) {
    ConsoleFixture c;
    c.keys.type("Y");
    bool entered = true;
    // The keys ran out before Enter: the text is still returned, but entered is false.
    EXPECT_EQ(lineInput(c.console, "Go", entered), "Y");
    EXPECT_FALSE(entered);
    c.keys.type("Y\r");
    EXPECT_EQ(lineInput(c.console, "Go", entered), "Y");
    EXPECT_TRUE(entered);
}

// ---- ticks from the board accesses ---------------------------------------------

struct TickedDisplay final : Display {
    void draw(const Screen&) override {}
    // Only the due requests are counted; draw does nothing.
    void drawIfDue(const Screen&) override { ++due; }
    int due = 0;
};

TEST(BusyTicks, EverySoManyReadsTheDisplayIsAskedToDraw) {
    ConsoleFixture c;
    TickedDisplay display;
    c.console.display = &display;
    unsigned char registers[4] = {};
    const DeviceWindow window(registers, nullptr, nullptr, &c.console);
    // Each pass makes one write and one read. Ten requests from 10 * AccessesPerTick passes match
    // one per AccessesPerTick reads, with the writes adding none.
    for (int i = 0; i < 10 * AccessesPerTick; ++i) {
        window.write8(0, 1);
        static_cast<void>(window.read8(1));
    }
    EXPECT_EQ(display.due, 10);
}

TEST(BusyTicks, ASignalOutsideAFlashChangeEndsTheRunFromTheAccesses) {
    SignalledConsole c;
    unsigned char registers[4] = {};
    const DeviceWindow window(registers, nullptr, nullptr, &c.console);
    c.signal.raise(SIGQUIT);
    int made = 0;
    EXPECT_EQ(endingSignalOf([&] {
                  for (; made < 10 * AccessesPerTick; ++made) static_cast<void>(window.read8(0));
              }),
              SIGQUIT);
    // The first tick after the raise ends the run, so at most AccessesPerTick reads were made.
    EXPECT_LE(made, AccessesPerTick);

    beginFlashChange(c.console);
    made = 0;
    EXPECT_EQ(endingSignalOf([&] {
                  for (; made < 10 * AccessesPerTick; ++made) static_cast<void>(window.read8(0));
              }),
              0);
    EXPECT_EQ(made, 10 * AccessesPerTick);
}

}  // namespace
}  // namespace k7q::testing
