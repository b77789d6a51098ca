/*
 * Exercises the simulated Board through read8 and write8 at register offsets. Covered are the
 * select and data registers that carry SPI traffic to the serial flash or show the running id, the
 * reset register that counts pulses, a 16-byte register block with an access trace, and a power
 * cut after a set number of accesses. The Spi helper frames flash commands. Some tests write the
 * select and data bytes by hand to pin down exactly when a byte is clocked.
 */
#include <gtest/gtest.h>

#include "sim/board.h"
#include "tests/sim/spi_driver.h"

namespace k7q::sim {
namespace {

using simtest::chip;
using simtest::Data;
using simtest::Select;
using simtest::Spi;

TEST(Board, RunningIdUnderSelectCode3) {
    BoardConfig c = chip(0x10);
    c.runningId = 0x5C;
    Board board(c);
    board.write8(Select, 3);
    EXPECT_EQ(board.read8(Data), 0x5C);
    // The running id is read live, so a change shows on the next data read without selecting
    // again.
    board.setRunningId(0x07);
    EXPECT_EQ(board.read8(Data), 0x07);
    EXPECT_EQ(board.read8(Select), 3);
}

TEST(Board, SpiDataReadReturnsThePreviousTransferAndClocksTheNext) {
    Board board(chip(0x10));
    auto f = board.flashForTest();
    f[0] = 0x11;
    f[1] = 0x22;
    f[2] = 0x33;
    Spi spi{board};
    spi.select(0x15);
    board.write8(Data, 0xA5);
    spi.select(0x14);
    for (std::uint8_t b : {0x03, 0x00, 0x00, 0x00}) board.write8(Data, b);
    EXPECT_EQ(board.read8(Data), 0xFF);  // received while the last address byte went out
    EXPECT_EQ(board.read8(Data), 0x11);
    spi.select(0x15);
    EXPECT_EQ(board.read8(Data), 0x22);
    EXPECT_EQ(board.read8(Data), 0x22) << "a control read clocks nothing";
    spi.select(0x14);
    EXPECT_EQ(board.read8(Data), 0x22);
    EXPECT_EQ(board.read8(Data), 0x33);
    spi.select(0x15);
    board.write8(Data, 0x01);
}

TEST(Board, BeginCodeOnASelectedFlashKeepsTheCommandGoing) {
    Board board(chip(0x10));
    Spi spi{board};
    spi.writeEnable();
    // The true keeps the flash selected, so the command stays open. The address 00 00 40 is
    // completed by the first byte of the next call.
    spi.xfer({0x02, 0x00, 0x00}, 0, true);
    spi.xfer({0x40, 0x9A}, 0);  // begin code again, no break in the command
    EXPECT_EQ(board.flash()[0x40], 0x9A);
}

TEST(Board, DeselectedFlashSeesNothing) {
    Board board(chip(0x10));
    Spi spi{board};
    spi.select(0x14);
    // Without the 0xA5 begin byte under 0x15 the flash is never selected, so even write enable
    // leaves status at 0.
    for (std::uint8_t b : {0x06, 0x02, 0x00, 0x00, 0x00, 0x00}) board.write8(Data, b);
    spi.select(0x15);
    board.write8(Data, 0x01);
    EXPECT_EQ(board.flash()[0], 0xFF);
    EXPECT_EQ(board.statusRegister(), 0x00);
}

TEST(Board, XtResetRegisterCountsPulses) {
    Board board(chip(0x10));
    board.write8(0x1B2A4, 0x00);
    EXPECT_EQ(board.xtResetPulses(), 0);
    board.write8(0x1B2A4, 0xFF);
    EXPECT_EQ(board.xtResetValue(), 0xFF);
    board.write8(0x1B2A4, 0xFF);
    // Writes repeating the current value change nothing. Only the 0xFF and then 0x00 change
    // counts, so this sequence gives one pulse.
    board.write8(0x1B2A4, 0x00);
    board.write8(0x1B2A4, 0x00);
    EXPECT_EQ(board.xtResetPulses(), 1);
    EXPECT_EQ(board.xtResetValue(), 0x00);
}

TEST(Board, RegisterBlockKeepsWhatWasWrittenAndTheTraceEveryAccess) {
    Board board(chip(0x10));
    board.write8(0x1C000, 0x04);  // not recording yet
    board.record(true);
    board.write8(0x1C00F, 0x63);
    board.write8(0x1C010, 0x99);  // outside the block
    EXPECT_EQ(board.read8(0x1C00F), 0x63);
    EXPECT_EQ(board.regBlock()[0], 0x04);
    EXPECT_EQ(board.regBlock()[15], 0x63);
    EXPECT_FALSE(board.regBlock()[3].has_value());
    EXPECT_EQ(board.trace(), (std::vector<Access>{{0x1C00F, true, 0x63}, {0x1C010, true, 0x99}, {0x1C00F, false, 0x63}}));
    // The count includes the write made before recording began: four accesses, three of them
    // traced.
    EXPECT_EQ(board.accessCount(), 4u);
    board.clearTrace();
    board.record(false);
    board.read8(0);
    EXPECT_TRUE(board.trace().empty());
}

TEST(Board, PowerCutComesAfterNAccessesAndLeavesTheBoardDead) {
    BoardConfig c = chip(0x10);
    c.faults.powerCutAfter = 3;
    Board board(c);
    board.write8(Select, 3);
    board.read8(Data);
    board.write8(0x1C000, 1);
    // The fourth access throws, and it is neither counted nor applied.
    EXPECT_THROW(board.write8(0x1C001, 2), PowerCut);
    EXPECT_EQ(board.accessCount(), 3u);
    EXPECT_FALSE(board.regBlock()[1].has_value());

    int cuts = 0;
    BoardConfig c2 = chip(0x10);
    c2.faults.powerCutAfter = 0;
    Board quiet(c2);
    // With a handler set, the cut calls it once instead of throwing. The dead board then reads
    // 0xFF and ignores writes.
    quiet.onPowerCut([&] { ++cuts; });
    EXPECT_EQ(quiet.read8(Data), 0xFF);
    quiet.write8(0x1B2A4, 0xFF);
    EXPECT_EQ(cuts, 1);
    EXPECT_EQ(quiet.xtResetValue(), 0x00);
}

TEST(Board, PowerCutInsideAPageProgramLosesTheLatchedBytes) {
    BoardConfig c = chip(0x10);
    Board board(c);
    Spi spi{board};
    spi.writeEnable();
    spi.xfer({0x02, 0x00, 0x00, 0x00, 0x12}, 0, true);
    // The cut is set to the current count, so the very next access, the one ending the held page
    // program, throws and the latched 0x12 never reaches the flash.
    board.config().faults.powerCutAfter = board.accessCount();
    EXPECT_THROW(spi.xfer({}, 0), PowerCut);
    EXPECT_EQ(board.flash()[0], 0xFF);
}

}  // namespace
}  // namespace k7q::sim
