/*
 * Checks the board register helpers against the simulated board and compares exact access traces.
 * InitBoardRegs writes a fixed byte sequence into a register block. ReadFpgaID selects and reads
 * an ID. XtBusReset and XtBusRelease write one register and then wait on the console, and a key
 * press can end that wait early. Traces come either from the board's own recorder or from
 * TimedWindow, which stamps each access with the fixture's virtual clock so that waits show up as
 * gaps between the stamps.
 */
#include <gtest/gtest.h>

#include <vector>

#include "device/board_registers.h"
#include "sim/board.h"
#include "tests/console/console_fixture.h"
#include "tests/sim/spi_driver.h"
#include "tests/support/sim_window.h"

namespace k7q {
namespace {

// One logged access with the virtual millisecond it was made at; the defaulted == lets whole logs
// be compared with EXPECT_EQ.
struct TimedAccess {
    std::int64_t ms;
    sim::Access access;
    friend bool operator==(const TimedAccess&, const TimedAccess&) = default;
};

// A window that stamps each access with the virtual time it happened at.
struct TimedWindow {
    sim::Board& board;
    const Clock& clock;
    std::vector<TimedAccess> log;

    // The callbacks get this object back as self, so the TimedWindow must outlive the returned
    // window. Each access reaches the board before it is logged, so a read logs the value the
    // board returned.
    DeviceWindow window() {
        return DeviceWindow(
            this,
            [](void* self, unsigned int offset) -> unsigned char {
                auto* t = static_cast<TimedWindow*>(self);
                const std::uint8_t v = t->board.read8(offset);
                t->log.push_back({t->clock.nowMs(), {offset, false, v}});
                return v;
            },
            [](void* self, unsigned int offset, unsigned char value) {
                auto* t = static_cast<TimedWindow*>(self);
                t->board.write8(offset, value);
                t->log.push_back({t->clock.nowMs(), {offset, true, value}});
            });
    }
};

// Fourteen writes span 0x1C000 to 0x1C00F but skip 0x1C003 and 0x1C00B; the two final checks prove
// those offsets were never written, their optionals still being empty.
TEST(BoardRegisters, InitBoardRegsWritesTheFourteenBytesInOrder) {
    sim::Board board{sim::BoardConfig{}};
    board.record(true);
    InitBoardRegs(test::simWindow(board));
    const std::vector<sim::Access> expected = {
        {0x1C000, true, 0x04}, {0x1C001, true, 0x15}, {0x1C002, true, 0x17}, {0x1C004, true, 0x04},
        {0x1C005, true, 0x12}, {0x1C006, true, 0x13}, {0x1C007, true, 0x13}, {0x1C008, true, 0x04},
        {0x1C009, true, 0x16}, {0x1C00A, true, 0x37}, {0x1C00C, true, 0x04}, {0x1C00D, true, 0x12},
        {0x1C00E, true, 0x13}, {0x1C00F, true, 0x63}};
    EXPECT_EQ(board.trace(), expected);
    EXPECT_FALSE(board.regBlock()[0x3].has_value());
    EXPECT_FALSE(board.regBlock()[0xB].has_value());
}

// The trace is a write of 3 to 0x1B351 followed by one read of 0x1B350 that returns the configured
// running ID. The select code stays at 3, and the SPI helper can still read its ID afterwards.
TEST(BoardRegisters, ReadFpgaIdLeavesSelectCode3AndSpiStillWorks) {
    sim::BoardConfig config;
    config.runningId = 0xA7;
    sim::Board board(config);
    board.record(true);
    EXPECT_EQ(ReadFpgaID(test::simWindow(board)), 0xA7);
    EXPECT_EQ(board.trace(), (std::vector<sim::Access>{{0x1B351, true, 3}, {0x1B350, false, 0xA7}}));
    EXPECT_EQ(board.read8(0x1B351), 3);
    EXPECT_EQ(simtest::Spi{board}.id(), (std::vector<std::uint8_t>{0x20, 0xBA, 0x18}));
}

struct XtBus : testing::ConsoleFixture {
    sim::Board board{sim::BoardConfig{}};
    // Built from the fixture's clock, so the stamps and the keys' due times share one time line;
    // board is declared first because timed holds a reference to it.
    TimedWindow timed{board, clock, {}};
};

TEST(BoardRegisters, XtBusResetPulsesThenSettlesFully) {
    XtBus t;
    // Starting at 1000 ms shows that the stamps are absolute clock times: 0xFF is written at 1000
    // and 0x00 at 1010, and the 500 ms settle then ends at 1510.
    t.clock.sleepMs(1000);
    XtBusReset(t.console, t.timed.window(), 500);
    EXPECT_EQ(t.timed.log, (std::vector<TimedAccess>{{1000, {0x1B2A4, true, 0xFF}}, {1010, {0x1B2A4, true, 0x00}}}));
    EXPECT_EQ(t.clock.nowMs(), 1510);
    EXPECT_EQ(t.board.xtResetPulses(), 1);
}

TEST(BoardRegisters, AKeyEndsTheSettleWithin50MsAndStaysWaiting) {
    // Due times fall inside the 10 ms pulse, at its end, just after it, and across the 500 ms
    // settle, up to 509, one millisecond before the settle would end at 510.
    for (const std::int64_t due : {5, 10, 11, 60, 333, 509}) {
        XtBus t;
        t.keys.push("k", due);
        XtBusReset(t.console, t.timed.window(), 500);
        ASSERT_EQ(t.timed.log.size(), 2u);
        EXPECT_EQ(t.timed.log[1].ms, 10) << "the pulse itself is never shortened";
        // The settle ends no earlier than the later of the key's due time and the pulse end, and
        // at most 50 ms after it; for a due time of 333, the clock ends between 333 and 383.
        EXPECT_GE(t.clock.nowMs(), std::max<std::int64_t>(due, 10)) << due;
        EXPECT_LE(t.clock.nowMs(), std::max<std::int64_t>(due, 10) + 50) << due;
        EXPECT_EQ(t.keys.read(), "k");
    }
}

TEST(BoardRegisters, XtBusReleaseWritesZeroThenWaits750) {
    XtBus t;
    XtBusRelease(t.console, t.timed.window());
    EXPECT_EQ(t.timed.log, (std::vector<TimedAccess>{{0, {0x1B2A4, true, 0x00}}}));
    EXPECT_EQ(t.clock.nowMs(), 750);
    EXPECT_EQ(t.board.xtResetPulses(), 0);

    XtBus k;
    // A key due at 100 ms ends the 750 ms wait by 150 ms, and it is still left in the queue for
    // the caller.
    k.keys.push("q", 100);
    XtBusRelease(k.console, k.timed.window());
    EXPECT_LE(k.clock.nowMs(), 150);
    EXPECT_EQ(k.keys.remaining(), 1u);
}

}  // namespace
}  // namespace k7q
