/*
 * Runs PrgSpi_RndTest against a simulated board and checks its random write and verify passes. It
 * checks which sectors and pages are erased, programmed and read (rebuilt from the board's access
 * trace), what the flash holds against an independent model of the generator, what is drawn and
 * logged, and how a key, a signal or the end of input ends the run. RndTestFixture chains a
 * scripted keyboard through TickingKeyboard and a RecordingKeyboard into a Program whose device
 * window is the simulated board. It also sets the clock so that the seed is 1235. runTest calls
 * LogOpen with an empty name after each run; tests that run again open the log once more.
 */
#include "diag/rnd_write_verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "console/log_channel.h"
#include "console/program_exit.h"
#include "device/board_registers.h"
#include "spi/spi_xfer.h"
#include "tests/support/program_run.h"
#include "tests/support/sim_window.h"
#include "tests/support/temp_folder.h"

namespace k7q::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Keys from a script; every read lets tickMs of the test's time pass, so
// that the time lines have something to count, and notes whether the read
// came inside a flash-change stretch.
class TickingKeyboard final : public Keyboard {
public:
    TickingKeyboard(Keyboard& inner, VirtualClock& clock) : inner_(inner), clock_(clock) {}
    std::string read() override {
        // The sleep comes before the delegated read, so the nth key check happens n * tickMs after
        // the run starts; keyAt times in the tests rely on this.
        clock_.sleepMs(tickMs);
        // Nothing is recorded until `console` is set, and onRead then keeps seeing a count of 0.
        if (console) readsInStretch.push_back(console->changingFlash);
        if (onRead) onRead(readsInStretch.size());
        return inner_.read();
    }
    // keyWaiting passes straight through, without ticking or recording; only read() calls are
    // counted.
    bool keyWaiting() override { return inner_.keyWaiting(); }
    bool closed() const override { return inner_.closed(); }

    int tickMs = 0;
    const Console* console = nullptr;
    std::function<void(std::size_t)> onRead;  // called with the count of reads so far
    std::vector<bool> readsInStretch;

private:
    Keyboard& inner_;
    VirtualClock& clock_;
};

// One byte the test writes, as this test works it out.
struct Written {
    // Absolute flash address and the byte the generator gives for it.
    std::uint32_t address;
    std::uint8_t value;
};

// The generator by its definition: xorshift32 over seed * 2654435761 XOR
// 0x6D2B79F5; a byte is the top 8 bits of the state.
std::vector<Written> expectedWrites(int seed, const std::vector<int>& sectors, int lastPage) {
    std::uint32_t state = static_cast<std::uint32_t>(seed) * 2654435761U ^ 0x6D2B79F5U;
    // An xorshift state of 0 would stay 0 forever, so it is replaced by 1.
    if (state == 0) state = 1;
    std::vector<Written> bytes;
    for (const int g : sectors) {
        // Each listed sector g gets (lastPage + 1) * 256 bytes from g * 0x10000, one generator
        // step per byte. The state carries on from sector to sector in list order, so lastPage 1
        // over sectors {0, 1, 2} gives 1536 bytes.
        for (std::uint32_t k = 0; k < static_cast<std::uint32_t>(lastPage + 1) * 256; ++k) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            bytes.push_back({static_cast<std::uint32_t>(g) * 0x10000 + k, static_cast<std::uint8_t>(state >> 24)});
        }
    }
    return bytes;
}

// Flash commands as a bus analyser shows them: opcode and address.
struct SpiCommand {
    // The first byte sent in the command.
    int opcode;
    // Bytes 1 to 3 as a 24-bit big-endian address, or 0 for shorter commands.
    std::uint32_t address;
    friend bool operator==(const SpiCommand&, const SpiCommand&) = default;
};

// Port-select writes choose the target port. On the control port, SpiBegin and SpiEnd bracket a
// command, and data-port writes in between are collected, keeping at most the first four.
std::vector<SpiCommand> spiCommands(const std::vector<sim::Access>& trace) {
    std::vector<SpiCommand> commands;
    std::vector<int> bytes;
    int selected = -1;
    bool inCommand = false;
    const auto finish = [&] {
        // A begin and end with no data between them adds no command.
        if (bytes.empty()) return;
        std::uint32_t address = 0;
        // Commands shorter than four bytes, such as a status write, keep address 0.
        if (bytes.size() >= 4) address = static_cast<std::uint32_t>(bytes[1] << 16 | bytes[2] << 8 | bytes[3]);
        commands.push_back({bytes[0], address});
        bytes.clear();
    };
    for (const sim::Access& a : trace) {
        if (!a.write) continue;
        if (a.offset == FpgaPortSelect) selected = a.value;
        if (a.offset != FpgaPortData) continue;
        if (selected == SpiCtlSel && a.value == SpiBegin) inCommand = true;
        if (selected == SpiCtlSel && a.value == SpiEnd) {
            finish();
            inCommand = false;
        }
        if (selected == SpiDatSel && inCommand && bytes.size() < 4) bytes.push_back(a.value);
    }
    return commands;
}

std::vector<std::uint32_t> addressesOf(const std::vector<SpiCommand>& commands, int opcode) {
    std::vector<std::uint32_t> addresses;
    for (const auto& c : commands)
        if (c.opcode == opcode) addresses.push_back(c.address);
    return addresses;
}

// Low busy counts for every operation (2 for a sector erase, 1 for the rest).
sim::BoardConfig quickBoard() {
    sim::BoardConfig config;
    config.busy = {.writeStatus = 1, .pageProgram = 1, .byteProgram = 1, .sectorErase = 2};
    return config;
}

class RndTestFixture : public ::testing::Test {
protected:
    // Subclasses pass another config, as RndTestBitsNeverProgram does for stuck bits.
    explicit RndTestFixture(sim::BoardConfig config = quickBoard()) : board(config) {}

    void SetUp() override {
        p.device.window = simWindow(board);
        ticking.console = &p.console;
        // 1234.567 s on the running timer: the seed is 1235.
        clock.sleepMs(1234567);
        // The log file is opened in the temp folder, which `current` has made the working folder.
        LogOpen(p.log, "K7qBas_Tst.txt");
    }

    // A key that comes at absoluteMs keeps the keyboard open until then.
    void keyAt(std::int64_t absoluteMs, std::string key = " ") { keys.push(std::move(key), absoluteMs); }

    // `failed` starts at failedBefore, so a test can show whether the run replaces or adds to the
    // caller's count.
    int runTest(int fast, int sectors, int lastPage, int failedBefore = 0) {
        int failed = failedBefore;
        PrgSpi_RndTest(p, fast, sectors, lastPage, failed);
        LogOpen(p.log, "");
        return failed;
    }

    // The log file's lines, split at CR LF.
    std::vector<std::string> log() const { return crlfLines(fileBytes(temp / "K7qBas_Tst.txt")); }
    const Screen& screen() const { return p.console.screen; }

    // Reports at most the first four wrong bytes, since ++wrong < 5 holds only for counts 1 to 4,
    // but counts them all.
    void expectFlashHolds(const std::vector<Written>& writes) const {
        const auto flash = board.flash();
        int wrong = 0;
        for (const auto& w : writes)
            if (flash[w.address] != w.value && ++wrong < 5)
                ADD_FAILURE() << "flash at " << std::hex << w.address << " holds " << int(flash[w.address])
                              << ", written " << int(w.value);
        EXPECT_EQ(wrong, 0);
    }

    // The members are built in declaration order, and each one uses those above it. The keyboards
    // need the clock, ticking wraps keys, recording wraps ticking, p uses recording and the clock,
    // and current uses temp's path.
    sim::Board board;
    VirtualClock clock;
    ScriptedKeyboard keys{clock};
    TickingKeyboard ticking{keys, clock};
    RecordingKeyboard recording{ticking};
    Program p{recording, clock};
    TempFolder temp{"k7q_diag"};
    CurrentFolder current{temp.path()};
};

// 1234567 ms rounded to the nearest second.
constexpr int Seed = 1235;

TEST_F(RndTestFixture, FastTestCoversFourSectorsOnlyAndLogsNothingWhenClean) {
    // 0xA5 marks every byte, so a write outside the tested sectors shows.
    for (auto& b : board.flashForTest()) b = 0xA5;  // what lies outside the tested sectors
    recording.watch(&p.console.screen);
    ticking.tickMs = 300;  // every key check lets 0.3 s pass
    board.record(true);
    // A key far past the run keeps input open without any key arriving.
    keyAt(10'000'000);
    const std::int64_t start = clock.nowMs();

    EXPECT_EQ(runTest(1, 64, 255), 0);

    EXPECT_EQ(rowTrimmed(screen(), 1),
              "Test 8MB SPI FLASH: Chk4096KB  (64K page tested at100%) - Check Only 4 Pages");
    EXPECT_EQ(rowTrimmed(screen(), 3), "Write sector:");
    EXPECT_EQ(rowTrimmed(screen(), 4), " 0 31 32 63");
    // Four checks in the write pass (1.2 s), then 4 x 256 in the verify pass.
    EXPECT_EQ(rowTrimmed(screen(), 6), " 1 seconds");
    EXPECT_EQ(rowTrimmed(screen(), 8), "Verify sector:");
    EXPECT_EQ(rowTrimmed(screen(), 9), " 0 31 32 63");
    EXPECT_EQ(rowTrimmed(screen(), 11), " 308 seconds");
    for (int column = 2; column <= 11; ++column) EXPECT_EQ(screen().cell(9, column).fg, LightGrey);
    EXPECT_THAT(log(), ElementsAre());
    // The closing pause: a full second, no key came.
    EXPECT_EQ(clock.nowMs() - start, 4 * 300 + 1024 * 300 + 1000);

    const auto commands = spiCommands(board.trace());
    EXPECT_THAT(addressesOf(commands, 0xD8), ElementsAre(0x000000, 0x1F0000, 0x200000, 0x3F0000));
    std::vector<std::uint32_t> pages;
    std::vector<std::uint32_t> reads;
    // One program command per 256-byte page and one read per 32 bytes, sector by sector in test
    // order.
    for (const std::uint32_t sector : {0x000000u, 0x1F0000u, 0x200000u, 0x3F0000u}) {
        for (std::uint32_t k = 0; k < 0x10000; k += 256) pages.push_back(sector + k);
        for (std::uint32_t k = 0; k < 0x10000; k += 32) reads.push_back(sector + k);
    }
    EXPECT_THAT(addressesOf(commands, 0x02), ElementsAreArray(pages));
    EXPECT_THAT(addressesOf(commands, 0x03), ElementsAreArray(reads));
    // Protection off before the first erase, on again between the last page and the first read.
    std::vector<std::size_t> at[256];
    // at[op] lists the command indexes for each opcode, so the order checks compare positions.
    for (std::size_t i = 0; i < commands.size(); ++i) at[commands[i].opcode & 0xFF].push_back(i);
    // Exactly two status writes: the first before any erase, the second after the last page and
    // before the first read.
    ASSERT_EQ(at[0x01].size(), 2u);
    EXPECT_LT(at[0x01][0], at[0xD8].front());
    EXPECT_GT(at[0x01][1], at[0x02].back());
    EXPECT_LT(at[0x01][1], at[0x03].front());
    EXPECT_EQ(board.statusRegister() & 0x1C, 0x1C);

    // The flash holds the sequence in the tested sectors and nothing changed elsewhere.
    const auto writes = expectedWrites(Seed, {0, 31, 32, 63}, 255);
    expectFlashHolds(writes);
    const auto flash = board.flash();
    for (std::size_t k = 0; k < flash.size(); ++k) {
        // k >> 16 is the 64K sector number of byte k.
        const std::size_t sector = k >> 16;
        if (sector == 0 || sector == 31 || sector == 32 || sector == 63) continue;
        if (flash[k] != 0xA5) {
            ADD_FAILURE() << "byte " << std::hex << k << " outside the tested sectors changed";
            break;
        }
    }
    // Every key check came inside the flash-change stretch, which is over now.
    EXPECT_EQ(ticking.readsInStretch.size(), 4u + 1024u);
    EXPECT_TRUE(std::all_of(ticking.readsInStretch.begin(), ticking.readsInStretch.end(), [](bool b) { return b; }));
    EXPECT_FALSE(p.console.changingFlash);
}

TEST_F(RndTestFixture, EightMegabyteTestProgramsAndChecksTheFirstTwoPagesOfEachSector) {
    board.record(true);
    keyAt(10'000'000);
    EXPECT_EQ(runTest(0, 128, 1), 0);

    // Two pages of 256 give round(2 / 256 * 100) = 1 percent, and 128 sectors * 64 give 8192 KB.
    EXPECT_EQ(rowTrimmed(screen(), 1), "Test 8MB SPI FLASH: Chk8192KB  (64K page tested at1%)");
    const auto commands = spiCommands(board.trace());
    std::vector<std::uint32_t> erases;
    std::vector<std::uint32_t> pages;
    std::vector<std::uint32_t> reads;
    for (std::uint32_t g = 0; g < 128; ++g) {
        erases.push_back(g << 16);
        pages.push_back(g << 16);
        pages.push_back((g << 16) + 256);
        for (std::uint32_t k = 0; k < 512; k += 32) reads.push_back((g << 16) + k);
    }
    EXPECT_THAT(addressesOf(commands, 0xD8), ElementsAreArray(erases));
    EXPECT_THAT(addressesOf(commands, 0x02), ElementsAreArray(pages));
    EXPECT_THAT(addressesOf(commands, 0x03), ElementsAreArray(reads));
    expectFlashHolds(expectedWrites(Seed, [] {
        std::vector<int> all(128);
        for (int g = 0; g < 128; ++g) all[static_cast<std::size_t>(g)] = g;
        return all;
    }(), 1));
    // The rest of each sector stays erased; the second half of the chip untouched.
    const auto flash = board.flash();
    // The board holds more than 0x800000 bytes; nothing past 8 MB is written.
    EXPECT_TRUE(std::all_of(flash.begin() + 0x800000, flash.end(), [](std::uint8_t b) { return b == 0xFF; }));
    for (std::size_t g = 0; g < 128; ++g)
        EXPECT_TRUE(std::all_of(flash.begin() + static_cast<std::ptrdiff_t>((g << 16) + 512),
                                flash.begin() + static_cast<std::ptrdiff_t>((g + 1) << 16),
                                [](std::uint8_t b) { return b == 0xFF; }))
            << "sector " << g;
    EXPECT_THAT(log(), ElementsAre());
}

class RndTestBitsNeverProgram : public RndTestFixture {
protected:
    static sim::BoardConfig stuck() {
        sim::BoardConfig config = quickBoard();
        // Every bit is stuck, so each byte reads back as 0xFF and every byte written as anything
        // else fails.
        config.faults.stuckBitsMask = 0xFF;
        return config;
    }
    RndTestBitsNeverProgram() : RndTestFixture(stuck()) {}
};

TEST_F(RndTestBitsNeverProgram, LogsEveryByteThatIsNotFFAndCountsEverySector) {
    recording.watch(&p.console.screen);
    keyAt(clock.nowMs() + 1, "k");  // answers the failure message

    // Three sectors each fail, so the count is 3.
    EXPECT_EQ(runTest(0, 3, 1), 3);

    std::vector<std::string> expected;
    char line[32];
    // A log line is written for each byte of the model that is not 0xFF, in address order, showing
    // the 0xFF read and the value written.
    for (const auto& w : expectedWrites(Seed, {0, 1, 2}, 1)) {
        if (w.value == 0xFF) continue;
        std::snprintf(line, sizeof line, "> %06X: FF - %02X", w.address, w.value);
        expected.emplace_back(line);
    }
    // 1536 bytes were written and only those equal to 0xFF drop out, so the log must be long.
    ASSERT_GT(expected.size(), 1500u);
    EXPECT_THAT(log(), ElementsAreArray(expected));

    // The failure message is up while the program waits for the key.
    ASSERT_EQ(recording.taken().size(), 1u);
    const Screen& atKey = recording.taken()[0].screen;
    const int verifyRow = findRow(atKey, "Verify sector:") + 1;
    ASSERT_GT(verifyRow, 1);
    EXPECT_EQ(rowTrimmed(atKey, verifyRow), " 0 1 2");
    // The six cells of the sector list " 0 1 2" are light red.
    for (int column = 1; column <= 6; ++column) EXPECT_EQ(atKey.cell(verifyRow, column).fg, LightRed) << column;
    // " Flash Random Test Failed!" is 26 characters, so its light red background covers columns 2
    // to 27 and stops at 28.
    EXPECT_EQ(findColumn(atKey, 24, " Flash Random Test Failed!"), 2);
    EXPECT_EQ(atKey.cell(24, 2).bg, LightRed);
    EXPECT_EQ(atKey.cell(24, 2).fg, White);
    EXPECT_EQ(atKey.cell(24, 27).bg, LightRed);
    EXPECT_EQ(atKey.cell(24, 28).bg, Black);
    // The default colours are back after the banner.
    EXPECT_EQ(screen().foreground(), LightGrey);
    EXPECT_EQ(screen().background(), Black);
}

TEST_F(RndTestBitsNeverProgram, AKeyInTheVerifyPassCountsOnlyTheSectorsFinished) {
    ticking.tickMs = 100;
    // Write pass: 3 checks; the key comes during the second sector's verify.
    keyAt(clock.nowMs() + 100 * (3 + 2 + 1));

    // Only sector 0 finished its verify, so the count is 1; the 9 passed in is replaced, not added
    // to.
    EXPECT_EQ(runTest(0, 3, 1, 9), 1);
    EXPECT_EQ(ticking.readsInStretch.size(), 3u + 3u);
    EXPECT_FALSE(p.console.changingFlash);
    EXPECT_EQ(rowTrimmed(screen(), findRow(screen(), "Verify sector:") + 1), " 0");
    // A key stop shows no failure banner.
    EXPECT_EQ(findRow(screen(), "Flash Random Test Failed!"), 0);
}

TEST_F(RndTestFixture, AKeyInTheWritePassLeavesProtectionOffAndNothingFailed) {
    board.record(true);
    // The key is already waiting, so the first write-pass check, after sector 0, ends the run.
    keyAt(clock.nowMs());  // already waiting: the check after sector 0 takes it

    EXPECT_EQ(runTest(1, 64, 255, 7), 0);

    const auto commands = spiCommands(board.trace());
    EXPECT_THAT(addressesOf(commands, 0xD8), ElementsAre(0x000000));
    EXPECT_TRUE(addressesOf(commands, 0x03).empty());
    // The run ended before protection was set again, so bits 0x1C are left clear; the 7 passed in
    // comes back as 0.
    EXPECT_EQ(board.statusRegister() & 0x1C, 0);
    EXPECT_FALSE(p.console.changingFlash);
    EXPECT_EQ(keys.remaining(), 0u);  // the key was consumed
    EXPECT_EQ(rowTrimmed(screen(), 4), " 0");
    EXPECT_EQ(findRow(screen(), "seconds"), 0);
    EXPECT_THAT(log(), ElementsAre());
}

TEST_F(RndTestFixture, HeaderGivesTheTestedSizeAndTheShareOfEachSector) {
    struct Case {
        int fast;
        int sectors;
        int lastPage;
    };
    const Case cases[] = {{0, 16, 255}, {0, 64, 255}, {0, 8, 0}, {0, 4, 3}, {0, 4, 127}, {0, 4, 128}, {1, 64, 1}};
    for (const auto& c : cases) {
        // Each run stops after its first sector, which is enough to draw the header.
        keyAt(clock.nowMs());  // stops the test after its first sector
        runTest(c.fast, c.sectors, c.lastPage);
        // For example, lastPage 0 gives 0.39, raised to the floor of 1; lastPage 3 gives 1.56,
        // rounded to 2; lastPage 127 and 128 both give 50.
        const int pct = std::max(1, static_cast<int>(std::floor((c.lastPage + 1) / 256.0 * 100.0 + 0.5)));
        std::string header = "Test 8MB SPI FLASH: Chk" + std::to_string(c.sectors * 64) +
                             "KB  (64K page tested at" + std::to_string(pct) + "%)";
        if (c.fast == 1) header += " - Check Only 4 Pages";
        EXPECT_EQ(rowTrimmed(screen(), 1), header);
        // runTest ended with LogOpen(p.log, ""), so the log is opened again before the next case.
        LogOpen(p.log, "K7qBas_Tst.txt");
    }
}

TEST_F(RndTestFixture, SeedIsTheRunningTimerRoundedToSecondsWithinFifteenBits) {
    struct Case {
        std::int64_t nowMs;
        int seed;
    };
    // Each case starts later than the one before.
    const Case cases[] = {{1234567, 1235}, {1235499, 1235}, {1235500, 1236}, {40000000, 40000 - 32768}};
    for (const auto& c : cases) {
        clock.sleepMs(static_cast<int>(c.nowMs - clock.nowMs()));
        keyAt(clock.nowMs());
        // One sector, one page: only 256 bytes to compare with the seed's sequence.
        runTest(0, 1, 0);
        const auto writes = expectedWrites(c.seed, {0}, 0);
        expectFlashHolds(writes);
        LogOpen(p.log, "K7qBas_Tst.txt");
    }
}

TEST(RndTestSectors, FastModeJumpsToTheMiddleAndTheEnd) {
    // Fast mode takes the first sector, the two either side of the middle and the last: for 64, 0,
    // 31, 32 and 63; for 5, 0, 1, 2 and 4.
    EXPECT_THAT(rndTestSectors(1, 64), ElementsAre(0, 31, 32, 63));
    EXPECT_THAT(rndTestSectors(1, 128), ElementsAre(0, 63, 64, 127));
    EXPECT_THAT(rndTestSectors(1, 4), ElementsAre(0, 1, 2, 3));
    EXPECT_THAT(rndTestSectors(1, 5), ElementsAre(0, 1, 2, 4));
    // Fewer than four sectors: each once, never a jump back.
    EXPECT_THAT(rndTestSectors(1, 3), ElementsAre(0, 1, 2));
    EXPECT_THAT(rndTestSectors(1, 1), ElementsAre(0));
    EXPECT_THAT(rndTestSectors(0, 3), ElementsAre(0, 1, 2));
    // Zero or a negative sector count gives no sectors.
    EXPECT_THAT(rndTestSectors(0, 0), ElementsAre());
    EXPECT_THAT(rndTestSectors(1, -4), ElementsAre());
}

TEST(TestRandom, RepeatsAfterReseedingAndStaysBelowOne) {
    // A reseed with the same seed repeats the first 1000 values exactly, and a different seed
    // changes the first value.
    TestRandom random(77);
    std::vector<double> first;
    for (int i = 0; i < 1000; ++i) first.push_back(random.next());
    EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](double v) { return v >= 0.0 && v < 1.0; }));
    random.reseed(77);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(random.next(), first[static_cast<std::size_t>(i)]) << i;
    random.reseed(78);
    EXPECT_NE(random.next(), first[0]);
}


// Neither a held signal nor the end of scripted input is a key press: the
// test runs to the end of its verify pass, and only then does the signal end
// the run.
TEST_F(RndTestFixture, AHeldSignalRunsTheTestToTheEndOfItsVerifyPass) {
    RaisedSignal signal;
    p.console.signals = &signal;
    keyAt(10'000'000);
    // The second read is the write-pass check after sector 1; the signal is raised then.
    ticking.onRead = [&](std::size_t reads) {
        if (reads == 2) signal.raise(SIGTERM);  // after the second sector's write
    };
    int failed = 7;
    std::string how;
    try {
        // Called directly rather than through runTest, because the signal ends the run with a
        // ProgramExit thrown from the call.
        PrgSpi_RndTest(p, 0, 3, 1, failed);
    } catch (const ProgramExit& exit) {
        how = exit.how;
    }
    EXPECT_EQ(how, "signal");
    EXPECT_EQ(failed, 0);
    // The verify pass made no key read while the signal was held.
    EXPECT_EQ(ticking.readsInStretch.size(), 2u) << "no key was read for the held signal";
    expectFlashHolds(expectedWrites(Seed, {0, 1, 2}, 1));
    // Protection is set again before the signal ends the run.
    EXPECT_EQ(board.statusRegister() & 0x1C, 0x1C);
    EXPECT_EQ(rowTrimmed(screen(), findRow(screen(), "Verify sector:") + 1), " 0 1 2");
    EXPECT_TRUE(p.log.verdictLogged) << "the test's record is whole";
    EXPECT_FALSE(p.console.changingFlash);
}

TEST_F(RndTestFixture, TheEndOfInputIsNoKeyPress) {
    // With nothing scripted, the keyboard is closed from the start, and the test still runs all
    // three sectors.
    ASSERT_TRUE(keys.closed());
    EXPECT_EQ(runTest(0, 3, 1), 0);
    expectFlashHolds(expectedWrites(Seed, {0, 1, 2}, 1));
    EXPECT_EQ(rowTrimmed(screen(), findRow(screen(), "Verify sector:") + 1), " 0 1 2");
}

// Each sector's number is on the terminal before the sector's erase begins.
TEST_F(RndTestFixture, EachSectorIsDrawnBeforeItsErase) {
    // Records, at each draw, how long the access trace is and the text of row 4 (the sector list).
    struct TracingDisplay final : Display {
        void draw(const Screen& s) override { draws.emplace_back(board->trace().size(), rowTrimmed(s, 4)); }
        const sim::Board* board = nullptr;
        std::vector<std::pair<std::size_t, std::string>> draws;
    } display;
    display.board = &board;
    p.console.display = &display;
    board.record(true);
    keyAt(10'000'000);
    EXPECT_EQ(runTest(1, 64, 1), 0);

    // Where each erase command begins in the trace: its opcode byte.
    std::vector<std::size_t> erases;
    int selected = -1;
    bool first = false;
    const auto& trace = board.trace();
    // The first data byte after each SpiBegin is a command's opcode; its trace index marks where
    // an erase starts.
    for (std::size_t i = 0; i < trace.size(); ++i) {
        const sim::Access& a = trace[i];
        if (!a.write) continue;
        if (a.offset == FpgaPortSelect) selected = a.value;
        if (a.offset != FpgaPortData) continue;
        if (selected == SpiCtlSel && a.value == SpiBegin) first = true;
        if (selected == SpiDatSel && first) {
            if (a.value == 0xD8) erases.push_back(i);
            first = false;
        }
    }
    const std::vector<std::string> listed = {"0", "0 31", "0 31 32", "0 31 32 63"};
    ASSERT_EQ(erases.size(), listed.size());
    for (std::size_t k = 0; k < erases.size(); ++k) {
        const bool drawn = std::any_of(display.draws.begin(), display.draws.end(), [&](const auto& d) {
            // Some draw made at or before that trace index shows the sector list up to this erase.
            return d.first <= erases[k] && d.second == " " + listed[k];
        });
        EXPECT_TRUE(drawn) << "sector list \"" << listed[k] << "\" not drawn before its erase";
    }
}

// The test draws bytes without the double; they are the values' own bytes.
TEST(TestRandom, BytesAreTheValuesTimes256) {
    // For each seed, nextByte must equal next() * 256 truncated, over 100000 values from twin
    // generators.
    for (const int seed : {0, 1, 77, 0x7FFF}) {
        TestRandom values(seed);
        TestRandom bytes(seed);
        for (int i = 0; i < 100000; ++i) {
            ASSERT_EQ(bytes.nextByte(), static_cast<int>(values.next() * 256.0)) << "seed " << seed << ", value " << i;
        }
    }
}

}  // namespace
}  // namespace k7q::test
