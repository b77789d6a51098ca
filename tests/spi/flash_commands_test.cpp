/*
 * Runs the program's PrgSpi_ flash routines against a simulated board through SpiRig, using the
 * chip's own content, its byte trace and its counters as the oracle. The cases cover reading and
 * checking the JEDEC id, an erase, page program, byte program and read round trip for each
 * accepted chip, and the exact bytes and select codes of one page program. They also cover
 * dropping address bits above 23, the busy poll's read limit with its time-out alert on row 24,
 * and the page dump shown before programming WrPgDumpAddress. Alerts and dumps are seen through
 * the display's onDraw hook and answered by keys queued beforehand.
 */
#include "spi/flash_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "console/console_helpers.h"
#include "console/program_exit.h"
#include "tests/spi/spi_rig.h"

namespace k7q {
namespace sim {
// How gtest shows the parameter: the identification, never raw bytes.
static void PrintTo(const JedecId& id, std::ostream* os) {
    *os << "JEDEC ID " << hexText(id.manufacturer, 2) << ' ' << hexText(id.memoryType, 2) << ' '
        << hexText(id.capacity, 2);
}
}  // namespace sim
namespace {

using test::SpiRig;

// Returns 260 elements so that PrgSpi_WrPg has room for the four command bytes in front of the
// page. Only the first FlashPageSize elements are patterned and the tail stays zero. With seed 3,
// element 40 is (280 + 3) & 0xFF = 27.
std::vector<int> pagePattern(int seed) {
    std::vector<int> page(260);
    for (int i = 0; i < FlashPageSize; ++i) page[i] = (i * 7 + seed) & 0xFF;
    return page;
}

sim::BoardConfig chip(std::uint8_t manufacturer, std::uint8_t memoryType, std::uint8_t capacity) {
    sim::BoardConfig config;
    config.jedec = {manufacturer, memoryType, capacity};
    return config;
}

class AcceptedChip : public testing::TestWithParam<sim::JedecId> {};

TEST_P(AcceptedChip, EraseProgramAndReadBackRoundTrip) {
    const sim::JedecId id = GetParam();
    SpiRig rig(chip(id.manufacturer, id.memoryType, id.capacity));
    auto flash = rig.board.flashForTest();
    // Zeroing 16 bytes on either side of the sector 0x010000 to 0x01FFFF shows whether the erase
    // at 0x012345 spills past its 64 KB sector: 0x00FFFF and 0x020000 must stay 0.
    std::fill(flash.begin() + 0x00FFF0, flash.begin() + 0x020010, 0x00);

    // -1 is neither a valid byte nor a valid flag, so any output the routine never sets fails the
    // checks.
    int manufacturer = -1, memoryType = -1, capacity = -1, accepted = -1;
    PrgSpi_RdId(rig.window, manufacturer, memoryType, capacity);
    EXPECT_EQ(manufacturer, id.manufacturer);
    EXPECT_EQ(memoryType, id.memoryType);
    EXPECT_EQ(capacity, id.capacity);
    PrgSpi_ChkId(manufacturer, memoryType, capacity, accepted);
    EXPECT_EQ(accepted, 1);

    const std::vector<int> page = pagePattern(3);
    std::vector<int> buffer = page;
    // The sequence unprotects, erases, programs a page and a byte, then protects again; the final
    // status register is checked below.
    PrgSpi_WrSta(rig.console, rig.window, FlashStatusUnprotect);
    PrgSpi_Erase(rig.console, rig.window, 0x012345);
    PrgSpi_WrPg(rig.console, rig.window, 0x012300, buffer);
    // The buffer is left as the last piece's move to the front leaves it:
    // the page behind the four command bytes, its last 60 bytes in front.
    for (int i = 0; i < 60; ++i) EXPECT_EQ(buffer[static_cast<std::size_t>(i)], page[static_cast<std::size_t>(196 + i)]) << i;
    for (int i = 60; i < 260; ++i) EXPECT_EQ(buffer[static_cast<std::size_t>(i)], page[static_cast<std::size_t>(i - 4)]) << i;
    // The byte lands in the erased part of the sector, outside the page at 0x012300 to 0x0123FF,
    // so the loop below can tell both writes apart.
    PrgSpi_WrByte(rig.console, rig.window, 0x0124FF, 0x5A);
    PrgSpi_WrSta(rig.console, rig.window, FlashStatusProtect);

    // The chip's own content is the oracle.
    const auto content = rig.board.flash();
    for (std::uint32_t a = 0x010000; a < 0x020000; ++a) {
        int expected = 0xFF;
        if (a >= 0x012300 && a < 0x012400) expected = page[a - 0x012300];
        if (a == 0x0124FF) expected = 0x5A;
        ASSERT_EQ(content[a], expected) << std::hex << "at 0x" << a;
    }
    EXPECT_EQ(content[0x00FFFF], 0x00);
    EXPECT_EQ(content[0x020000], 0x00);
    EXPECT_EQ(rig.board.statusRegister(), FlashStatusProtect);

    std::vector<int> readBack;
    // Reads go in pieces of 62, at offsets 0, 62, 124, 186 and 248. The last piece is only 256 -
    // 248 = 8 long, so a short final read is covered too.
    for (int offset = 0; offset < FlashPageSize; offset += 62) {
        std::vector<int> piece(62);
        int count = std::min(62, FlashPageSize - offset);
        PrgSpi_Rd(rig.window, 0x012300 + offset, count, piece);
        readBack.insert(readBack.end(), piece.begin(), piece.begin() + count);
    }
    EXPECT_EQ(readBack, std::vector<int>(page.begin(), page.begin() + FlashPageSize));
}

// Joins the three id bytes as hex, so each instance gets a name made of Id followed by six digits.
std::string idText(const sim::JedecId& id) {
    return hexText(id.manufacturer, 2) + hexText(id.memoryType, 2) + hexText(id.capacity, 2);
}

INSTANTIATE_TEST_SUITE_P(SpiFlash, AcceptedChip,
                         testing::Values(sim::JedecId{0x20, 0x20, 0x16}, sim::JedecId{0x20, 0xBA, 0x18},
                                         sim::JedecId{0xEF, 0x40, 0x16}),
                         [](const testing::TestParamInfo<sim::JedecId>& info) { return "Id" + idText(info.param); });

TEST(SpiFlash, OnlyTheThreeKnownChipsAreAccepted) {
    struct Case {
        int manufacturer, memoryType, capacity, accepted;
    };
    // Each refused id differs from an accepted one in a single byte, apart from the all-zero and
    // all-0xFF ids.
    const Case cases[] = {
        {0x20, 0x20, 0x16, 1}, {0x20, 0xBA, 0x18, 1}, {0xEF, 0x40, 0x16, 1},
        {0x20, 0x20, 0x17, 0}, {0x20, 0xBA, 0x16, 0}, {0xEF, 0x40, 0x18, 0},
        {0xEF, 0x20, 0x16, 0}, {0x00, 0x00, 0x00, 0}, {0xFF, 0xFF, 0xFF, 0},
    };
    for (const Case& c : cases) {
        int accepted = -1;
        PrgSpi_ChkId(c.manufacturer, c.memoryType, c.capacity, accepted);
        EXPECT_EQ(accepted, c.accepted) << std::hex << c.manufacturer << ' ' << c.memoryType << ' ' << c.capacity;
    }
}

TEST(SpiFlash, WrongIdentificationIsReadAndRefused) {
    sim::BoardConfig config;
    // wrongId makes the board answer with this id instead of its configured one, so the read must
    // return it unchanged and the check must refuse it.
    config.faults.wrongId = sim::JedecId{0x20, 0x20, 0x17};
    SpiRig rig(config);
    int manufacturer = -1, memoryType = -1, capacity = -1, accepted = -1;
    PrgSpi_RdId(rig.window, manufacturer, memoryType, capacity);
    EXPECT_EQ((std::array{manufacturer, memoryType, capacity}), (std::array{0x20, 0x20, 0x17}));
    PrgSpi_ChkId(manufacturer, memoryType, capacity, accepted);
    EXPECT_EQ(accepted, 0);
}

TEST(SpiFlash, PageGoesOutInOrderAsOneCommandInFivePieces) {
    SpiRig rig;
    PrgSpi_WrSta(rig.console, rig.window, FlashStatusUnprotect);
    PrgSpi_Erase(rig.console, rig.window, 0x7E0000);
    const std::vector<int> page = pagePattern(11);
    std::vector<int> buffer = page;
    // Recording starts after the erase, so the trace holds only the page program and its poll.
    rig.board.record(true);
    PrgSpi_WrPg(rig.console, rig.window, 0x7ED000, buffer);

    // The expected bytes are write enable, then opcode 02, address 7E D0 00 and the 256 page bytes
    // sent once and in order, then a single status read 05.
    std::vector<int> expected{0x06, 0x02, 0x7E, 0xD0, 0x00};
    expected.insert(expected.end(), page.begin(), page.begin() + FlashPageSize);
    expected.push_back(0x05);  // the busy poll
    EXPECT_EQ(test::bytesSent(rig.board.trace()), expected);
    // Write enable, then one command begun five times and ended once, then the poll.
    EXPECT_EQ(test::controlCodes(rig.board.trace()),
              (std::vector<int>{0xA5, 0x01, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0x01, 0xA5, 0x01}));
    EXPECT_TRUE(std::equal(page.begin(), page.begin() + FlashPageSize, rig.board.flash().begin() + 0x7ED000));
    // A count of one page program proves the pieces formed a single command and not several.
    EXPECT_EQ(rig.board.counts().pagePrograms, 1u);
}

TEST(SpiFlash, AddressBitsAbove23AreDropped) {
    // Only the low 24 bits, 0x7E1234, may reach the chip; the top byte 0x4A must be dropped.
    constexpr int HighAddress = 0x4A7E1234;
    SpiRig rig;
    auto flash = rig.board.flashForTest();
    for (int i = 0; i < 16; ++i) flash[0x7E1234 + i] = static_cast<std::uint8_t>(0xC0 + i);
    // Clearing 0x7E0000 lets the erase case show that the whole sector from 0x7E0000 was erased,
    // not just the addressed byte.
    flash[0x7E0000] = 0x00;
    PrgSpi_WrSta(rig.console, rig.window, FlashStatusUnprotect);

    struct Case {
        const char* name;
        int opcode;
        std::function<void(SpiRig&)> run;
    };
    // The cases share one rig and run in order. The read sees the seeded bytes, and the byte
    // program turns 0xC0 into 0xC0 & 0x0F = 0x00 because programming only clears bits. The
    // all-0xFF page changes nothing, and the erase runs last.
    const Case cases[] = {
        {"Rd", 0x03,
         [](SpiRig& r) {
             std::vector<int> buffer(16);
             int count = 16;
             PrgSpi_Rd(r.window, HighAddress, count, buffer);
             for (int i = 0; i < 16; ++i) EXPECT_EQ(buffer[i], 0xC0 + i) << "read element " << i;
         }},
        {"WrByte", 0x02,
         [](SpiRig& r) {
             PrgSpi_WrByte(r.console, r.window, HighAddress, 0x0F);
             EXPECT_EQ(r.board.flash()[0x7E1234], 0xC0 & 0x0F);
         }},
        {"WrPg", 0x02,
         [](SpiRig& r) {
             std::vector<int> buffer(260, 0xFF);
             PrgSpi_WrPg(r.console, r.window, HighAddress, buffer);
         }},
        {"Erase", 0xD8,
         [](SpiRig& r) {
             PrgSpi_Erase(r.console, r.window, HighAddress);
             EXPECT_EQ(r.board.flash()[0x7E1234], 0xFF);
             EXPECT_EQ(r.board.flash()[0x7E0000], 0xFF);
         }},
    };
    for (const Case& c : cases) {
        rig.board.clearTrace();
        rig.board.record(true);
        c.run(rig);
        rig.board.record(false);
        std::vector<int> sent = test::bytesSent(rig.board.trace());
        // The first matching byte is taken as the opcode; the four bytes from it must be the
        // opcode and the address 7E 12 34.
        const auto at = std::find(sent.begin(), sent.end(), c.opcode);
        ASSERT_LE(at + 4, sent.end()) << c.name;
        EXPECT_EQ(std::vector<int>(at, at + 4), (std::vector<int>{c.opcode, 0x7E, 0x12, 0x34})) << c.name;
    }
}

// The busy poll counts status reads: busy on limit reads in a row is still
// fine, busy on limit + 1 is a time-out shown on row 24 until a key comes.
struct PollCase {
    const char* text;
    int limit;
    // Names which BusyReads counter the case sets, so one loop can drive each routine's own busy
    // count.
    int sim::BusyReads::*busy;
    std::function<void(SpiRig&)> run;
};

// Status, byte and page writes use BusyLimitWrite; the sector erase uses BusyLimitErase.
std::vector<PollCase> pollCases() {
    return {
        {"PrgSpi_WrSta time out!", BusyLimitWrite, &sim::BusyReads::writeStatus,
         [](SpiRig& r) { PrgSpi_WrSta(r.console, r.window, 0x00); }},
        {"PrgSpi_WrByte time out!", BusyLimitWrite, &sim::BusyReads::byteProgram,
         [](SpiRig& r) { PrgSpi_WrByte(r.console, r.window, 0x000100, 0x12); }},
        {"PrgSpi_WrPg time out!", BusyLimitWrite, &sim::BusyReads::pageProgram,
         [](SpiRig& r) {
             std::vector<int> buffer = pagePattern(5);
             PrgSpi_WrPg(r.console, r.window, 0x000200, buffer);
         }},
        {"PrgSpi_Erase time out!", BusyLimitErase, &sim::BusyReads::sectorErase,
         [](SpiRig& r) { PrgSpi_Erase(r.console, r.window, 0x010000); }},
    };
}

// colours stays true only if every character of the alert text is white on light red.
struct AlertSeen {
    bool shown = false;
    bool colours = false;
};

// Looks at row 24 each time the program waits for a person.
void watchForAlert(SpiRig& rig, AlertSeen& seen, const std::string& text) {
    rig.display.onDraw = [&seen, text](const Screen& screen) {
        const std::size_t at = screen.rowText(24).find(text);
        if (at == std::string::npos) return;
        seen.shown = true;
        seen.colours = true;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // rowText is indexed from 0 but cells from column 1, hence the + 1.
            const Cell& cell = screen.cell(24, static_cast<int>(at + i) + 1);
            seen.colours = seen.colours && cell.fg == White && cell.bg == LightRed;
        }
    };
}

TEST(SpiFlashBusyPoll, TimesOutOnlyAfterLimitPlusOneBusyReads) {
    for (const PollCase& c : pollCases()) {
        for (const bool timesOut : {false, true}) {
            SCOPED_TRACE(std::string(c.text) + (timesOut ? " (busy limit + 1)" : " (busy limit)"));
            sim::BoardConfig config;
            // With limit busy reads, the next read finds the chip ready, giving limit + 1 reads
            // and no alert. With limit + 1, every one of the limit + 1 reads is busy and the
            // routine times out. Both cases therefore count limit + 1 reads.
            config.busy.*c.busy = c.limit + (timesOut ? 1 : 0);
            SpiRig rig(config);
            AlertSeen seen;
            watchForAlert(rig, seen, c.text);
            // The key is queued before the run, and only a time-out alert consumes it.
            rig.keys.push("x");
            const std::uint64_t before = rig.board.counts().statusReads;

            c.run(rig);

            EXPECT_EQ(rig.board.counts().statusReads - before, static_cast<std::uint64_t>(c.limit) + 1);
            EXPECT_EQ(seen.shown, timesOut);
            EXPECT_EQ(seen.colours, timesOut);
            EXPECT_EQ(rig.keys.remaining(), timesOut ? 0u : 1u);  // the alert took the key
        }
    }
}

TEST(SpiFlashBusyPoll, BusyThatNeverClearsCostsLimitPlusOneReadsThenReturns) {
    sim::BoardConfig config;
    config.faults.busyNeverClears = true;
    SpiRig rig(config);
    rig.keys.push("x");
    std::vector<int> buffer = pagePattern(9);
    PrgSpi_WrPg(rig.console, rig.window, 0x000300, buffer);
    // A busy status that never clears stops after limit + 1 reads; once the queued key dismisses
    // the alert, the routine returns normally.
    EXPECT_EQ(rig.board.counts().statusReads, static_cast<std::uint64_t>(BusyLimitWrite) + 1);
    EXPECT_EQ(rig.keys.remaining(), 0u);
}

TEST(SpiFlashBusyPoll, HomeOnTheTimeOutEndsTheProgram) {
    sim::BoardConfig config;
    config.faults.busyNeverClears = true;
    SpiRig rig(config);
    // Answering the alert with Home must throw ProgramExit with how set to home instead of
    // returning.
    rig.keys.push(std::string(KeyHome));
    try {
        PrgSpi_Erase(rig.console, rig.window, 0x000000);
        ADD_FAILURE() << "the erase returned";
    } catch (const ProgramExit& exit) {
        EXPECT_EQ(exit.how, "home");
    }
}

// Formats each page byte as two upper-case hex digits and a space. cell holds those three
// characters plus the terminator, and 256 bytes give 768 characters.
std::string hexBytes(const std::vector<int>& page) {
    std::string text;
    char cell[4];
    for (int i = 0; i < FlashPageSize; ++i) {
        std::snprintf(cell, sizeof cell, "%02X ", page[i]);
        text += cell;
    }
    return text;
}

TEST(SpiFlashPageDump, PageAt7F1000IsShownAndWaitsForAKeyBeforeProgramming) {
    SpiRig rig;
    PrgSpi_WrSta(rig.console, rig.window, FlashStatusUnprotect);
    PrgSpi_Erase(rig.console, rig.window, 0x7F0000);
    const std::vector<int> page = pagePattern(0xA1);
    std::vector<int> buffer = page;

    int draws = 0;
    std::string shown;
    bool flashStillErased = false;
    std::vector<int> sentBeforeKey;
    // Only the first draw is examined. It captures the trace, the whole screen and whether the
    // target page is still erased at the moment the program waits for the key.
    rig.display.onDraw = [&](const Screen& screen) {
        if (draws++ > 0) return;
        sentBeforeKey = test::bytesSent(rig.board.trace());
        for (int row = 1; row <= ScreenRows; ++row) shown += screen.rowText(row);
        const auto flash = rig.board.flash().subspan(0x7F1000, FlashPageSize);
        flashStillErased = std::all_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b == 0xFF; });
    };
    // The expected layout below depends on the cursor starting at row 2, column 1.
    rig.console.screen.locate(2, 1);
    rig.keys.push("x");
    rig.board.record(true);
    PrgSpi_WrPg(rig.console, rig.window, WrPgDumpAddress, buffer);

    ASSERT_GT(draws, 0);
    EXPECT_TRUE(flashStillErased);
    EXPECT_EQ(sentBeforeKey, std::vector<int>{0x06});  // write enable only
    // Row 2 holds the address, the bytes wrap on from row 3 (9 full rows and 48 columns).
    EXPECT_EQ(shown.substr(ScreenCols, 7), "7F1000 ");
    EXPECT_EQ(shown.substr(2 * ScreenCols, 3 * FlashPageSize), hexBytes(page));
    EXPECT_EQ(rig.keys.remaining(), 0u);
    EXPECT_TRUE(std::equal(page.begin(), page.begin() + FlashPageSize, rig.board.flash().begin() + 0x7F1000));
}

TEST(SpiFlashPageDump, OtherAddressesShowNothing) {
    // Addresses one page below and one page above the dump address, plus address 0, must neither
    // draw nor take the key, and every row must stay as blank as before.
    for (const int address : {0x7F0F00, 0x7F1100, 0x000000}) {
        SpiRig rig;
        const std::string blank = rig.console.screen.rowText(1);
        rig.keys.push("x");
        int draws = 0;
        rig.display.onDraw = [&](const Screen&) { ++draws; };
        std::vector<int> buffer = pagePattern(1);
        PrgSpi_WrPg(rig.console, rig.window, address, buffer);
        EXPECT_EQ(draws, 0) << std::hex << address;
        EXPECT_EQ(rig.keys.remaining(), 1u) << std::hex << address;
        for (int row = 1; row <= ScreenRows; ++row) EXPECT_EQ(rig.console.screen.rowText(row), blank);
    }
}

}  // namespace
}  // namespace k7q
