/*
 * Tests the simulated serial flash through a Board, using the Spi helper to send the standard SPI
 * NOR commands: identification, write enable and disable, page program, sector erase, status read
 * and write, and read. The flash array behind the board is checked with flash() or preset through
 * flashForTest(), while counts() records which operations ran. BoardConfig sets the chip by its
 * capacity code, the busy lengths in status reads or microseconds, and the faults. The last test
 * drives SerialFlash alone, one transfer per byte.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>

#include "sim/board.h"
#include "sim/serial_flash.h"
#include "tests/sim/spi_driver.h"

namespace k7q::sim {
namespace {

using simtest::chip;
using simtest::Spi;

// Capacity codes. Chip size is two to the power of the code, so 0x16 gives 2^22 = 4 MB and 0x10
// gives 64 KB.
constexpr std::uint8_t Chip4M = 0x16;
constexpr std::uint8_t Chip16M = 0x18;
constexpr std::uint8_t Chip64K = 0x10;

// Counts up from first, wrapping after 0xFF.
std::vector<std::uint8_t> ramp(std::size_t n, std::uint8_t first = 0) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST(SerialFlash, AnswersItsIdentificationOrTheWrongOne) {
    const JedecId chips[] = {{0x20, 0x20, 0x16}, {0x20, 0xBA, 0x18}, {0xEF, 0x40, 0x16}, {0xC2, 0x20, 0x17}};
    for (const JedecId& id : chips) {
        BoardConfig c;
        c.jedec = id;
        Board board(c);
        Spi spi{board};
        EXPECT_EQ(spi.id(), (std::vector<std::uint8_t>{id.manufacturer, id.memoryType, id.capacity}));
        EXPECT_EQ(board.flash().size(), chipSize(id.capacity));
        // A wrong-id fault changes the answer but not the array size.
        board.config().faults.wrongId = JedecId{0x12, 0x34, 0x56};
        EXPECT_EQ(spi.id(), (std::vector<std::uint8_t>{0x12, 0x34, 0x56}));
    }
}

TEST(SerialFlash, ChipSizeFollowsTheCapacityCodeWithinSaneBounds) {
    EXPECT_EQ(chipSize(0x16), 4u << 20);
    EXPECT_EQ(chipSize(0x18), 16u << 20);
    EXPECT_EQ(chipSize(0x17), 8u << 20);
    // Codes out of range clamp: 0x00 to the 64 KB floor and 0xFF to 256 MB.
    EXPECT_EQ(chipSize(0x00), 64u << 10);
    EXPECT_EQ(chipSize(0xFF), 256u << 20);
}

TEST(SerialFlash, ProgramNeedsWriteEnableWhichItThenClears) {
    Board board(chip(Chip64K));
    Spi spi{board};
    spi.program(0x100, {0x00}, false);
    EXPECT_EQ(board.flash()[0x100], 0xFF);
    // A program refused for lack of the latch is not counted.
    EXPECT_EQ(board.counts().byteProgramsCmds, 0u);

    spi.writeEnable();
    EXPECT_EQ(spi.status(), StatusWel);
    spi.program(0x100, {0x5A}, false);
    EXPECT_EQ(board.flash()[0x100], 0x5A);
    EXPECT_EQ(spi.status(), 0x00);
    // The previous program cleared the latch, so this one is dropped.
    spi.program(0x101, {0x00}, false);  // latch gone: ignored
    EXPECT_EQ(board.flash()[0x101], 0xFF);

    spi.writeEnable();
    spi.xfer({0x04}, 0);  // write disable
    EXPECT_EQ(spi.status(), 0x00);
}

TEST(SerialFlash, ProgrammingOnlyClearsBits) {
    Board board(chip(Chip64K));
    board.flashForTest()[0x10] = 0xF0;
    Spi spi{board};
    spi.program(0x10, {0x3C});
    // New data is ANDed in: 0xF0 & 0x3C = 0x30, and 0xFF then changes nothing.
    EXPECT_EQ(board.flash()[0x10], 0x30);
    spi.program(0x10, {0xFF});
    EXPECT_EQ(board.flash()[0x10], 0x30);
}

TEST(SerialFlash, PageProgramWrapsWithinItsPage) {
    Board board(chip(Chip64K));
    Spi spi{board};
    // 32 bytes from 0x1F0: the first 16 fill 0x1F0 to 0x1FF, and the rest wrap to the start of the
    // same page at 0x100.
    spi.program(0x1F0, ramp(32, 0x40));
    for (std::uint32_t i = 0; i < 16; ++i) EXPECT_EQ(board.flash()[0x1F0 + i], 0x40 + i);
    for (std::uint32_t i = 0; i < 16; ++i) EXPECT_EQ(board.flash()[0x100 + i], 0x50 + i);
    EXPECT_EQ(board.flash()[0x200], 0xFF);  // next page untouched
    EXPECT_EQ(board.flash()[0x110], 0xFF);
    EXPECT_EQ(board.counts().pagePrograms, 1u);
}

TEST(SerialFlash, MoreThanAPageKeepsTheLast256Bytes) {
    Board board(chip(Chip64K));
    Spi spi{board};
    std::vector<std::uint8_t> data(300);
    // The first 44 bytes are 0x00, so ANDing them in would leave zero. Column c instead ends as
    // the low byte of 256 + c, which only a replaced latch gives.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i < 44 ? 0x00 : i);
    spi.program(0x300, data);
    // Bytes 0..43 were replaced by bytes 256..299 in the same columns.
    for (std::uint32_t c = 0; c < 256; ++c)
        EXPECT_EQ(board.flash()[0x300 + c], static_cast<std::uint8_t>(c < 44 ? 256 + c : c)) << c;
}

TEST(SerialFlash, PageProgramAcrossFiveSelectedPiecesIsOneCommand) {
    Board board(chip(Chip4M));
    Spi spi{board};
    const auto page = ramp(256, 7);
    spi.writeEnable();
    std::vector<std::uint8_t> first = Spi::withAddress(0x02, 0x012300);
    first.insert(first.end(), page.begin(), page.begin() + 16);
    spi.xfer(first, 0, true);
    for (int k = 0; k < 4; ++k)
        spi.xfer({page.begin() + 16 + 60 * k, page.begin() + 76 + 60 * k}, 0, k < 3);
    EXPECT_TRUE(std::equal(page.begin(), page.end(), board.flash().begin() + 0x012300));
    EXPECT_EQ(board.counts().pagePrograms, 1u);
}

TEST(SerialFlash, SectorEraseSetsItsWholeSectorOnly) {
    Board board(chip(Chip4M));
    auto f = board.flashForTest();
    std::fill(f.begin(), f.end(), 0x00);
    Spi spi{board};
    // Sectors are 64 KB, so 0x023456 erases 0x020000 to 0x02FFFF.
    spi.erase(0x023456);  // any address inside the sector
    EXPECT_EQ(f[0x01FFFF], 0x00);
    EXPECT_TRUE(std::all_of(f.begin() + 0x020000, f.begin() + 0x030000, [](auto b) { return b == 0xFF; }));
    EXPECT_EQ(f[0x030000], 0x00);
    EXPECT_EQ(board.counts().sectorErases, 1u);
    EXPECT_EQ(spi.status() & StatusWel, 0);
}

TEST(SerialFlash, CommandsCutShortOrOverlongAreNotExecuted) {
    Board board(chip(Chip64K));
    auto f = board.flashForTest();
    std::fill(f.begin(), f.end(), 0x00);
    Spi spi{board};
    spi.writeEnable();
    spi.xfer({0xD8, 0x00, 0x00}, 0);  // address incomplete
    spi.xfer({0xD8, 0x00, 0x00, 0x00, 0x00}, 0);  // one byte too many
    spi.xfer({0x01}, 0);
    spi.xfer({0x02, 0x00, 0x00, 0x00}, 0);  // no data
    // None of them ran, and the latch survives the rejected commands.
    EXPECT_EQ(f[0], 0x00);
    EXPECT_EQ(spi.status(), StatusWel);
}

TEST(SerialFlash, StatusWriteNeedsTheLatchAndSetsOnlyProtectionBits) {
    Board board(chip(Chip64K));
    Spi spi{board};
    spi.writeStatus(0x1C, false);
    EXPECT_EQ(spi.status(), 0x00);
    spi.writeStatus(0x1C);
    EXPECT_EQ(spi.status(), 0x1C);
    spi.writeStatus(0x63);  // busy, latch and bits 5-6 are not writable
    EXPECT_EQ(spi.status(), 0x00);
    spi.writeStatus(0xFF);
    // 0xFF keeps only bit 7 and the BP bits 0x1C, giving 0x9C. The unlatched write above is not
    // among the three counted.
    EXPECT_EQ(spi.status(), 0x9C);
    EXPECT_EQ(board.counts().statusWrites, 3u);
}

TEST(SerialFlash, BlockProtectionCoversTheUpperFraction) {
    // 4 MB chip, 64 sectors: the first protected sector for each BP code.
    const std::pair<std::uint8_t, std::uint32_t> table[] = {
        {0, 64}, {1, 63}, {2, 62}, {3, 60}, {4, 56}, {5, 48}, {6, 32}, {7, 0}};
    // For codes 1 to 6 the top 2^(bp-1) sectors are protected, so bp 3 protects from 64 − 4 = 60
    // on. Code 0 protects none and 7 protects all. Protected sectors keep the 0xF0 fill through
    // both erase and program.
    for (const auto& [bp, firstProtected] : table) {
        Board board(chip(Chip4M));
        auto f = board.flashForTest();
        std::fill(f.begin(), f.end(), 0xF0);
        Spi spi{board};
        spi.writeStatus(static_cast<std::uint8_t>(bp << 2));
        for (std::uint32_t sector = 0; sector < 64; ++sector) {
            const std::uint32_t base = sector << 16;
            spi.erase(base);
            spi.program(base + 0x100, {0x0F});
            const bool prot = sector >= firstProtected;
            EXPECT_EQ(f[base], prot ? 0xF0 : 0xFF) << "bp " << int(bp) << " sector " << sector;
            EXPECT_EQ(f[base + 0x100], prot ? 0xF0 : 0x0F) << "bp " << int(bp) << " sector " << sector;
        }
        EXPECT_EQ(spi.status() & StatusWel, 0) << "latch cleared even when refused";
    }
}

TEST(SerialFlash, BusyForTheConfiguredStatusReadsAndDeafMeanwhile) {
    BoardConfig c = chip(Chip64K);
    // Busy lengths are counted in status reads. A 256-byte program counts as a page program, and a
    // single byte as a byte program.
    c.busy = {.writeStatus = 1, .pageProgram = 3, .byteProgram = 2, .sectorErase = 5};
    Board board(c);
    Spi spi{board};
    const auto busyReads = [&] {
        int n = 0;
        while (spi.status() & StatusBusy) ++n;
        return n;
    };
    spi.program(0, ramp(256));
    // While busy the chip ignores everything but status reads.
    EXPECT_EQ(spi.id(), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(spi.status(), StatusBusy | StatusWel);
    // Write enable while busy is ignored, which is why status later reads 0x00 rather than the
    // latch.
    spi.xfer({0x06}, 0);
    EXPECT_EQ(busyReads(), 2);  // three in all, one taken above
    EXPECT_EQ(spi.status(), 0x00);
    spi.program(0x300, {0x12});
    EXPECT_EQ(busyReads(), 2);
    spi.erase(0);
    EXPECT_EQ(busyReads(), 5);
    spi.writeStatus(0);
    EXPECT_EQ(busyReads(), 1);
    EXPECT_EQ(spi.id()[0], 0x20);
}

TEST(SerialFlash, BusyInRealTimeBesideTheStatusReads) {
    BoardConfig c = chip(Chip64K);
    c.busy.sectorErase = 3;
    c.busyTime.sectorEraseUs = 60'000'000;  // far longer than this test
    Board board(c);
    Spi spi{board};
    spi.erase(0);
    // The three busy reads are long spent, yet status reads alone do not end the busy state while
    // its time is still running.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(spi.status(), StatusBusy | StatusWel) << "read " << i;
    EXPECT_EQ(spi.id(), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF})) << "deaf while busy";

    // A short busy time ends by itself, and with it the latch.
    BoardConfig quick = chip(Chip64K);
    quick.busyTime.pageProgramUs = 1000;
    Board quickBoard(quick);
    Spi quickSpi{quickBoard};
    quickSpi.program(0, ramp(16));
    // A deadline bounds the wait to ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((quickSpi.status() & StatusBusy) != 0 && std::chrono::steady_clock::now() < deadline) {
    }
    EXPECT_EQ(quickSpi.status(), 0x00);
    EXPECT_EQ(quickSpi.id()[0], 0x20);
    EXPECT_EQ(quickSpi.read(0, 16), ramp(16));
}

TEST(SerialFlash, StatusRepeatsWhileSelected) {
    BoardConfig c = chip(Chip64K);
    c.busy.byteProgram = 2;
    Board board(c);
    Spi spi{board};
    spi.program(0, {0});
    // While selected, status repeats on each clocked byte: two reads of 0x03, busy and latch, then
    // idle.
    EXPECT_EQ(spi.xfer({0x05}, 4), (std::vector<std::uint8_t>{0x03, 0x03, 0x00, 0x00}));
    EXPECT_EQ(board.counts().statusReads, 4u);
}

TEST(SerialFlash, AddressesWrapAtTheChipsEnd) {
    Board board(chip(Chip64K));
    auto f = board.flashForTest();
    std::iota(f.begin(), f.end(), std::uint8_t{0});
    f[0xFFFF] = 0xEE;
    Spi spi{board};
    // A 64 KB chip wraps from 0xFFFF to 0.
    EXPECT_EQ(spi.read(0xFFFE, 4), (std::vector<std::uint8_t>{0xFE, 0xEE, 0x00, 0x01}));
    EXPECT_EQ(spi.read(0x7F0010, 2), (std::vector<std::uint8_t>{0x10, 0x11}));  // bits above 64 KB dropped
    spi.program(0x120200, {0x00});
    EXPECT_EQ(f[0x0200], 0x00);
    // 0x450000 has 0x0000 in its low 16 bits, so sector 0 is erased and byte 0x200 returns to
    // 0xFF.
    spi.erase(0x450000);
    EXPECT_EQ(f[0x0200], 0xFF);
}

TEST(SerialFlash, ReadsTheWholeChipContinuously) {
    Board board(chip(Chip16M));
    auto f = board.flashForTest();
    f[0xFFFFFF] = 0x11;
    f[0] = 0x22;
    Spi spi{board};
    EXPECT_EQ(spi.read(0xFFFFFF, 2), (std::vector<std::uint8_t>{0x11, 0x22}));
    EXPECT_EQ(spi.read(0x1000000, 1), (std::vector<std::uint8_t>{0x22}));  // only 24 bits go out anyway
}

TEST(SerialFlash, Faults) {
    {
        BoardConfig c = chip(Chip64K);
        c.faults.busyNeverClears = true;
        Board board(c);
        Spi spi{board};
        EXPECT_EQ(spi.status(), 0x00);  // idle until the first write operation
        spi.program(0, {0x00});
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(spi.status() & StatusBusy, StatusBusy);
        spi.erase(0);
        EXPECT_EQ(board.flash()[0], 0x00) << "a busy chip takes no new command";
    }
    {
        BoardConfig c = chip(Chip64K);
        c.faults.stuckBitsMask = 0x81;
        c.faults.stuckBitsAddress = 0x10;
        Board board(c);
        Spi spi{board};
        spi.program(0x0F, {0x00, 0x00, 0x00});
        EXPECT_EQ(board.flash()[0x0F], 0x00);
        // Bits in the mask stay set whatever is programmed. They stick only at the faulty address
        // until that address is reset.
        EXPECT_EQ(board.flash()[0x10], 0x81);
        EXPECT_EQ(board.flash()[0x11], 0x00);
        board.config().faults.stuckBitsAddress.reset();  // every address
        spi.program(0x20, {0x00});
        EXPECT_EQ(board.flash()[0x20], 0x81);
    }
    {
        BoardConfig c = chip(Chip64K);
        c.faults.readFlipMask = 0x04;
        c.faults.readFlipAddress = 0x101;
        Board board(c);
        Spi spi{board};
        // 0xFF with bit 2 flipped reads 0xFB, and only at 0x101.
        EXPECT_EQ(spi.read(0x100, 3), (std::vector<std::uint8_t>{0xFF, 0xFB, 0xFF}));
        EXPECT_EQ(board.flash()[0x101], 0xFF) << "the content itself is intact";
    }
}

TEST(SerialFlash, DirectStateMachineOutputsDuringTheTransferAfterTheCommand) {
    std::vector<std::uint8_t> mem(1 << 16, 0xFF);
    mem[5] = 0xAB;
    BoardConfig c = chip(Chip64K);
    SerialFlash flash(mem, c);
    EXPECT_EQ(flash.transfer(0x03), 0xFF) << "not selected: ignored";
    flash.select();
    // The command and the address 0x000005 answer 0xFF byte by byte; the data comes out on the
    // transfer after them.
    for (std::uint8_t b : {0x03, 0x00, 0x00, 0x05}) EXPECT_EQ(flash.transfer(b), 0xFF);
    EXPECT_EQ(flash.transfer(0x00), 0xAB);
    flash.deselect();
    EXPECT_FALSE(flash.selected());
}

}  // namespace
}  // namespace k7q::sim
