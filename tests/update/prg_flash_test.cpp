/*
 * Tests PrgFlash and PrgSpi_WrImage against the simulated board through UpdateFixture, whose image
 * pattern has known first bytes. The board's counters and flash contents show which 64 KiB sectors
 * were erased and which 256-byte pages were programmed. The screen rows and the log file show what
 * the operator sees and what gets recorded. PrgFlash is called as (program, conditional, show,
 * log) and returns 0 after programming or skipping, and 1 when the flash chip is refused.
 */
#include "update/prg_flash.h"

#include <gtest/gtest.h>

#include <ostream>

#include "console/log_channel.h"
#include "tests/update/update_fixture.h"

namespace k7q::test {
namespace {

using PrgFlashTest = UpdateFixture;

// One parameter case: the image length with the sector erases, page programs and last erase line
// it must produce.
struct ImageSize {
    int len;
    std::uint64_t erases;
    std::uint64_t pages;
    const char* lastEraseLine;
};

// Lets googletest print a case readably when a parameterised test fails.
void PrintTo(const ImageSize& size, std::ostream* os) {
    *os << size.len << " bytes: " << size.erases << " erases, " << size.pages << " pages, last \"" << size.lastEraseLine
        << '"';
}

class PrgFlashSizes : public UpdateFixture, public ::testing::WithParamInterface<ImageSize> {};

// Flash is filled with 0x5A and the image placed at index 100, so a wrong start index or an
// overrun shows in the flash.
TEST_P(PrgFlashSizes, ErasesAndProgramsExactlyTheTouchedSectorsAndPages) {
    const ImageSize size = GetParam();
    fillFlash(0x5A);  // untouched flash stays recognisable
    setImage(100, size.len);

    EXPECT_EQ(PrgFlash(p, 0, 1, 0), 0);

    EXPECT_EQ(board.counts().sectorErases, size.erases);
    EXPECT_EQ(board.counts().pagePrograms, size.pages);
    const auto flash = board.flash();
    for (int k = 0; k < size.len; ++k) ASSERT_EQ(flash[static_cast<std::size_t>(k)], expectedFlash(k)) << "address " << k;
    // Each erase covers 0x10000 bytes, so the tail of the last touched sector must read erased
    // (0xFF), and the sector after it must still hold 0x5A.
    const std::size_t sectorEnd = size.erases * 0x10000;
    for (std::size_t k = static_cast<std::size_t>(size.len); k < sectorEnd; ++k)
        ASSERT_EQ(flash[k], 0xFF) << "address " << k;
    for (std::size_t k = sectorEnd; k < sectorEnd + 0x10000; ++k) ASSERT_EQ(flash[k], 0x5A) << "address " << k;
    // The status register must be back at 0x1C, the value it holds once protection is restored.
    EXPECT_EQ(board.statusRegister(), 0x1C);
    EXPECT_EQ(row(23).substr(0, 20), size.lastEraseLine);
}

// 257 bytes need a second page but no second sector, and 65,537 bytes need 257 pages and a second
// sector erased at 010000.
INSTANTIATE_TEST_SUITE_P(Lengths, PrgFlashSizes,
                         ::testing::Values(ImageSize{256, 1, 1, "Erase sector: 000000"},
                                           ImageSize{257, 1, 2, "Erase sector: 000000"},
                                           ImageSize{65536, 1, 256, "Erase sector: 000000"},
                                           ImageSize{65537, 2, 257, "Erase sector: 010000"}),
                         [](const auto& info) { return "len" + std::to_string(info.param.len); });

// Bytes are mirrored on the way into the flash: 0x01 becomes 0x80 and 0x6A becomes 0x56, and the
// byte past the image stays erased.
TEST_F(PrgFlashTest, ImageBytesAreMirroredIntoTheFlash) {
    setImage(0, 2);  // 0x01, 0x6A
    PrgFlash(p, 0, 1, 0);
    EXPECT_EQ(board.flash()[0], 0x80);
    EXPECT_EQ(board.flash()[1], 0x56);
    EXPECT_EQ(board.flash()[2], 0xFF);
}

// Running id 0x7C differs from the fixture's RbfID 0xA3, so the unconditional run programs and the
// screen shows 0x7C.
TEST_F(PrgFlashTest, ScreenShowsTitleWarningAndImageInformation) {
    setImage(0, 300);
    board.setRunningId(0x7C);
    PrgFlash(p, 0, 1, 0);

    const Screen& s = p.console.screen;
    // The title row is padded to all 80 columns, with the last cell white on red.
    EXPECT_EQ(row(1), (" Program K7Q Base Flash Content" + std::string(49, ' ')));
    EXPECT_EQ(s.cell(1, 80), (Cell{' ', White, Red}));
    EXPECT_EQ(row(6).substr(2, 76), " Do not Power Off -> Unit will be unusable and must be returned to factory! ");
    EXPECT_EQ(s.cell(6, 3), (Cell{' ', White, LightRed}));
    EXPECT_EQ(s.cell(6, 2).bg, Black);
    EXPECT_EQ(row(10).substr(0, 30), "FPGA Path for Update: EXE Path");
    EXPECT_EQ(row(11).substr(0, 40), "FPGA Filename for Update: K7qBase_A3.jic");
    EXPECT_EQ(row(12).substr(0, 41), "FPGA File Date and Time: 2026-12-01 09:30");
    EXPECT_EQ(row(14).substr(0, 21), "Current FPGA ID: 0x7C");
    EXPECT_EQ(s.cell(10, 1).fg, LightGrey);
    // The cursor comes back from the erase line to where programming began.
    EXPECT_EQ(s.row(), 17);
    EXPECT_EQ(s.column(), 1);
}

// With show at 0, rows 10 onwards stay blank, while the title, warning and erase line still
// appear.
TEST_F(PrgFlashTest, WarningAndTitleAppearEvenWithoutShow) {
    setImage(0, 16);
    PrgFlash(p, 0, 0, 0);
    EXPECT_EQ(row(1).substr(0, 31), " Program K7Q Base Flash Content");
    EXPECT_EQ(row(6).substr(3, 16), "Do not Power Off");
    EXPECT_EQ(row(10), std::string(80, ' '));
    EXPECT_EQ(row(23).substr(0, 20), "Erase sector: 000000");
}

// Running id and RbfID are both 0xA3, so the conditional call skips everything, even the status
// writes, and draws no erase line.
TEST_F(PrgFlashTest, ConditionalWithEqualIdentifiersLeavesTheFlashAlone) {
    fillFlash(0x5A);
    setImage(0, 512);
    board.setRunningId(0xA3);

    EXPECT_EQ(PrgFlash(p, 1, 1, 0), 0);

    EXPECT_EQ(board.counts().sectorErases, 0u);
    EXPECT_EQ(board.counts().pagePrograms, 0u);
    EXPECT_EQ(board.counts().statusWrites, 0u);
    EXPECT_EQ(board.flash()[0], 0x5A);
    EXPECT_EQ(row(17).substr(0, 42), "PrgFlash Skipped because RbfID is the same");
    EXPECT_EQ(row(23), std::string(80, ' '));
    // The virtual clock reads 1000 ms after the skip.
    EXPECT_EQ(clock.nowMs(), 1000);
}

// 512 bytes are two pages per run, so the counter reaches 4 once the unconditional call with equal
// ids programs as well.
TEST_F(PrgFlashTest, ConditionalWithOtherIdentifierAndUnconditionalBothProgram) {
    setImage(0, 512);
    board.setRunningId(0x11);
    PrgFlash(p, 1, 1, 0);
    EXPECT_EQ(board.counts().pagePrograms, 2u);

    board.setRunningId(0xA3);
    PrgFlash(p, 0, 1, 0);
    EXPECT_EQ(board.counts().pagePrograms, 4u);
}

// JEDEC 20.20.17 is a chip PrgFlash refuses.
class PrgFlashRefused : public UpdateFixture {
protected:
    PrgFlashRefused() : UpdateFixture(boardWithChip(0x20, 0x20, 0x17)) {}
};

TEST_F(PrgFlashRefused, UnknownFlashIsReportedLoggedAndLeftAlone) {
    fillFlash(0x5A);
    setImage(0, 512);
    keys.type("k");
    // The log is opened before the call and closed by an empty name afterwards, so the file can be
    // read back.
    LogOpen(p.log, "K7qBas_Prg.log");

    EXPECT_EQ(PrgFlash(p, 0, 1, 1), 1);
    LogOpen(p.log, "");

    EXPECT_EQ(keys.remaining(), 0u);  // the key was waited for and consumed
    EXPECT_EQ(board.counts().sectorErases, 0u);
    EXPECT_EQ(board.counts().statusWrites, 0u);
    EXPECT_EQ(board.flash()[0], 0x5A);
    const std::string text = "No Valid Flash detected Mfr.Typ.Cap: 20.20.17";
    EXPECT_EQ(row(17).substr(0, text.size()), text);
    EXPECT_EQ(p.console.screen.cell(17, 1).fg, LightRed);
    EXPECT_EQ(p.console.screen.foreground(), LightGrey);
    // The refusal is logged with a "> " prefix after the same header block a successful run logs.
    EXPECT_EQ(crlfLines(fileBytes(folder / "K7qBas_Prg.log")),
              (std::vector<std::string>{"  --- Program K7Q Base Flash Content ---", "  ",
                                        "  FPGA Path for Update: EXE Path", "  FPGA Filename for Update: K7qBase_A3.jic",
                                        "  FPGA File Date and Time: 2026-12-01 09:30", "   ",
                                        "  Current FPGA ID: 0x00", "   ", "> " + text, "   "}));
}

// After a good run the header block is followed by two lines holding two spaces, where a refusal
// logs its "> " line.
TEST_F(PrgFlashTest, ProgrammingLogsHeaderInformationAndClosingBlankLines) {
    setImage(0, 300);
    LogOpen(p.log, "K7qBas_Prg.log");
    PrgFlash(p, 0, 1, 1);
    LogOpen(p.log, "");
    EXPECT_EQ(crlfLines(fileBytes(folder / "K7qBas_Prg.log")),
              (std::vector<std::string>{"  --- Program K7Q Base Flash Content ---", "  ",
                                        "  FPGA Path for Update: EXE Path", "  FPGA Filename for Update: K7qBase_A3.jic",
                                        "  FPGA File Date and Time: 2026-12-01 09:30", "   ",
                                        "  Current FPGA ID: 0x00", "   ", "  ", "  "}));
}

// Two status writes: one lifts protection before programming and one restores it afterwards.
TEST_F(PrgFlashTest, ProtectionIsLiftedBeforeAndRestoredAfterProgramming) {
    setImage(0, 16);
    board.record(true);
    PrgFlash(p, 0, 1, 0);
    EXPECT_EQ(board.counts().statusWrites, 2u);
    EXPECT_EQ(board.statusRegister(), 0x1C);
    // A second update works on the protected flash because protection is lifted first.
    setImage(0, 32);
    PrgFlash(p, 0, 1, 0);
    for (int k = 0; k < 32; ++k) ASSERT_EQ(board.flash()[static_cast<std::size_t>(k)], expectedFlash(k));
}

TEST_F(PrgFlashTest, UnalignedStartLeavesTheBytesBeforeItUnchanged) {
    fillFlash(0xFF);
    board.flashForTest()[0x10] = 0x33;
    setImage(0, 8);
    // Writes 8 bytes to flash address 0x20, so the byte at 0x10 set above must survive and 0x28
    // must stay erased.
    PrgSpi_WrImage(p, p.JicImage, 8, 0, 0x20, 1, 1);  // no erase
    EXPECT_EQ(board.flash()[0x10], 0x33);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(board.flash()[static_cast<std::size_t>(0x20 + k)], expectedFlash(k));
    EXPECT_EQ(board.flash()[0x28], 0xFF);
    EXPECT_EQ(board.counts().sectorErases, 0u);
}

}  // namespace
}  // namespace k7q::test
