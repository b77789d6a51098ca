/*
 * Tests for ChkFlash, which reads the simulated board's SPI flash back, compares it with the image
 * data in p.JicImage, draws and logs the result and returns the number of mismatching bytes. The
 * fixture supplies the board, image, keys, clock and folder; the helpers here load a good image,
 * count SPI read commands in the access trace and pick the per-address mismatch lines out of the
 * log. A second argument of 1 makes the check conditional on the running identifier, and a third
 * of 0 keeps the detail off the screen.
 */
#include "update/chk_flash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "console/log_channel.h"
#include "tests/update/update_fixture.h"

namespace k7q::test {
namespace {

class ChkFlashTest : public UpdateFixture {
protected:
    // Puts the image into the flash the way a good update leaves it.
    void programFlash() {
        // The image's bytes go to addresses 0 to JicLen-1, and the rest stays erased.
        fillFlash(0xFF);
        for (int k = 0; k < p.JicLen; ++k) board.flashForTest()[static_cast<std::size_t>(k)] = expectedFlash(k);
    }

    // SPI read commands seen in the trace: begin, data select, opcode 0x03.
    int readCommands() const {
        const auto& t = board.trace();
        int reads = 0;
        // Each read is three accesses in this order: 0xA5 to 0x1B350, 0x14 to 0x1B351, then 0x03
        // to 0x1B350; each triple ending at i counts once.
        for (std::size_t i = 3; i < t.size(); ++i)
            if (t[i] == sim::Access{0x1B350, true, 0x03} && t[i - 1] == sim::Access{0x1B351, true, 0x14} &&
                t[i - 2] == sim::Access{0x1B350, true, 0xA5})
                ++reads;
        return reads;
    }

    std::vector<std::string> mismatchLines() const {
        std::vector<std::string> lines;
        for (const auto& line : crlfLines(fileBytes(folder / "K7qBas_Chk.log")))
            if (line.starts_with("> Data at Add")) lines.push_back(line);
        return lines;
    }
};

TEST_F(ChkFlashTest, MatchingFlashShowsOkAndLogsTheWholeBlock) {
    // The image data starts 40 bytes into JicImage, so flash address k is compared with
    // JicImage[40 + k].
    setImage(40, 1000);
    programFlash();
    board.setRunningId(0x5E);
    LogOpen(p.log, "K7qBas_Chk.log");

    EXPECT_EQ(ChkFlash(p, 0, 1, 1), 0);
    // An empty name ends logging, so the file is complete before it is read below.
    LogOpen(p.log, "");

    EXPECT_EQ(row(1), (" Check K7Q Base Flash Content" + std::string(51, ' ')));
    EXPECT_EQ(p.console.screen.cell(1, 1), (Cell{' ', White, Red}));
    EXPECT_EQ(row(4).substr(0, 30), "FPGA Path for Update: EXE Path");
    EXPECT_EQ(row(8).substr(0, 21), "Current FPGA ID: 0x5E");
    EXPECT_EQ(row(10).substr(0, 23), "Check Flash (Fpga code)");
    EXPECT_EQ(row(11).substr(0, 12), "Data FPGA OK");
    EXPECT_EQ(row(24), std::string(80, ' '));
    // The only time that passes is the pause at the end.
    EXPECT_EQ(clock.nowMs(), 1000);  // the closing pause
    EXPECT_EQ(crlfLines(fileBytes(folder / "K7qBas_Chk.log")),
              (std::vector<std::string>{"  --- Check K7Q Base Flash Content ---", "  ",
                                        "  FPGA Path for Update: EXE Path", "  FPGA Filename for Update: K7qBase_A3.jic",
                                        "  FPGA File Date and Time: 2026-12-01 09:30", "   ",
                                        "  Current FPGA ID: 0x5E", "   ", "  Check Flash (Fpga code)",
                                        "  Data FPGA OK", "  "}));
}

TEST_F(ChkFlashTest, MismatchesAreReportedAtFlashAddressesInImageBitOrder) {
    setImage(300, 200);
    programFlash();
    // One flipped bit gives one mismatch at address 5; the logged Rd value is the flash byte
    // bit-reversed, as mirrored() computes.
    board.flashForTest()[5] ^= 0x01;
    // 0x56 is 01010110, and reversed it is 01101010, or 0x6A.
    board.flashForTest()[150] = 0x56;  // reads back as 0x6A
    // Changing the image rather than the flash sets Exp to 0x11 at address 150, shown as 0x000096.
    p.JicImage[300 + 150] = 0x11;
    // The failure waits for a key; the test checks below that this one is taken.
    keys.type("x");
    LogOpen(p.log, "K7qBas_Chk.log");

    EXPECT_EQ(ChkFlash(p, 0, 1, 1), 2);
    LogOpen(p.log, "");

    const auto expected5 = p.JicImage[305];
    const auto read5 = mirrored(static_cast<std::uint8_t>(expectedFlash(5) ^ 0x01));
    char line5[80];
    std::snprintf(line5, sizeof line5, "Data at Add 0x000005:  Exp=0x%02X -  Rd=0x%02X", expected5, read5);
    EXPECT_EQ(mismatchLines(), (std::vector<std::string>{std::string("> ") + line5,
                                                         "> Data at Add 0x000096:  Exp=0x11 -  Rd=0x6A"}));
    EXPECT_EQ(row(11).substr(0, std::strlen(line5) + 1), std::string(line5) + " ");
    EXPECT_EQ(p.console.screen.cell(11, 1).fg, LightRed);
    EXPECT_EQ(row(13).substr(0, 17), "Data FPGA Error:2");
    const auto log = crlfLines(fileBytes(folder / "K7qBas_Chk.log"));
    EXPECT_EQ(log[log.size() - 2], "> Data FPGA Error:2");
    EXPECT_EQ(log.back(), "  ");
    EXPECT_EQ(row(24).substr(1, 28), " Check Flash Content Failed!");
    EXPECT_EQ(p.console.screen.cell(24, 2), (Cell{' ', White, LightRed}));
    EXPECT_EQ(keys.remaining(), 0u);
}

TEST_F(ChkFlashTest, ReadsInPiecesOf62Bytes) {
    // Reads take at most 62 bytes each, so the count is len/62 rounded up: 63 bytes need 2 reads
    // and 125 need 3.
    for (const auto& [len, reads] : {std::pair{62, 1}, std::pair{63, 2}, std::pair{124, 2}, std::pair{125, 3}}) {
        setImage(0, len);
        programFlash();
        board.clearTrace();
        board.record(true);
        EXPECT_EQ(ChkFlash(p, 0, 1, 0), 0) << len;
        board.record(false);
        EXPECT_EQ(readCommands(), reads) << len;
    }
}

TEST_F(ChkFlashTest, ErasedFlashStopsReportingAt999) {
    setImage(0, 5000);
    // k % 200 never reaches 0xFF, so every byte differs from the erased flash.
    for (int k = 0; k < 5000; ++k) p.JicImage[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(k % 200);
    fillFlash(0xFF);
    board.record(true);
    LogOpen(p.log, "K7qBas_Chk.log");

    const int errors = ChkFlash(p, 0, 1, 1);
    LogOpen(p.log, "");

    EXPECT_GE(errors, 999);
    // The cap is checked only after a whole read, so up to 61 more mismatches can be counted past
    // 999 while the lines stop at 999.
    EXPECT_LE(errors, 999 + 61);
    EXPECT_EQ(mismatchLines().size(), 999u);
    EXPECT_EQ(readCommands(), 17);  // 16 reads give 992 mismatches, the 17th passes 999 and ends it
    const auto log = crlfLines(fileBytes(folder / "K7qBas_Chk.log"));
    // The log gives the full count, not the 999 cap.
    EXPECT_EQ(log[log.size() - 2], "> Data FPGA Error:" + std::to_string(errors));
}

TEST_F(ChkFlashTest, ConditionalWithEqualIdentifiersSkips) {
    setImage(0, 100);
    fillFlash(0x00);
    board.setRunningId(0xA3);
    board.record(true);
    // The running identifier matches the one the image's file name carries, so the conditional
    // check returns 0 without a single read.
    EXPECT_EQ(ChkFlash(p, 1, 1, 0), 0);
    EXPECT_EQ(readCommands(), 0);
    EXPECT_EQ(row(10).substr(0, 42), "ChkFlash Skipped because RbfID is the same");

    // All 100 bytes differ from the zeroed flash.
    EXPECT_EQ(ChkFlash(p, 0, 1, 0), 100);  // unconditional: the full check runs
}

TEST_F(ChkFlashTest, WithoutShowStillDrawsTitleAndFailureLine) {
    setImage(0, 10);
    fillFlash(0x00);
    // With show at 0 only the title row and the failure line are drawn, and rows 2 to 23 stay
    // blank.
    EXPECT_EQ(ChkFlash(p, 0, 0, 0), 10);
    EXPECT_EQ(row(1).substr(0, 29), " Check K7Q Base Flash Content");
    for (int r = 2; r <= 23; ++r) EXPECT_EQ(row(r), std::string(80, ' ')) << r;
    EXPECT_EQ(row(24).substr(1, 28), " Check Flash Content Failed!");
}

class ChkFlashRefused : public UpdateFixture {
protected:
    // A chip with manufacturer, type and capacity C2.20.18, which ChkFlash does not accept.
    ChkFlashRefused() : UpdateFixture(boardWithChip(0xC2, 0x20, 0x18)) {}
};

TEST_F(ChkFlashRefused, UnknownFlashCountsOneErrorAndReadsNothing) {
    setImage(0, 100);
    board.record(true);
    LogOpen(p.log, "K7qBas_Chk.log");
    // The refused chip counts as one error, and its three identifier bytes appear in the message.
    EXPECT_EQ(ChkFlash(p, 0, 1, 1), 1);
    LogOpen(p.log, "");
    const auto log = crlfLines(fileBytes(folder / "K7qBas_Chk.log"));
    EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
              (std::vector<std::string>{"> No Valid Flash detected Mfr.Typ.Cap: C2.20.18", "  ", "  "}));
    const std::string text = "No Valid Flash detected Mfr.Typ.Cap: C2.20.18";
    EXPECT_EQ(row(10).substr(0, text.size() + 1), text + " ");
    EXPECT_EQ(p.console.screen.cell(10, 1).fg, LightRed);
}

}  // namespace
}  // namespace k7q::test
