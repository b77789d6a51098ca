#include "diag/rnd_test.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>

#include "console/console_helpers.h"
#include "console/flash_change.h"
#include "spi/flash_commands.h"

namespace k7q {

namespace {

constexpr int LastPageMax = RndTestSectorSize / FlashPageSize - 1;
constexpr int ReadsPerPage = FlashPageSize / RndTestReadSize;
constexpr int SeedMask = 0x7FFF;
constexpr int SuccessPauseMs = 1000;
constexpr int AddressableSectors = (FlashAddressMask + 1) / RndTestSectorSize;  // 24-bit addresses

// Percentage of each sector covered, halves rounded up, at least 1.
int coveragePercent(int lastPage) {
    const int pct = ((lastPage + 1) * 100 + FlashPageSize / 2) / FlashPageSize;
    return std::max(pct, 1);
}

int randomByte(TestRandom& random) { return static_cast<int>(random.next() * 256.0); }

// Appended to the leading blank rather than " " + ...: g++ 12 takes that for
// an overlapping copy (-Wrestrict) and stops a Release build.
std::string blankThen(int number) { return std::string(" ").append(std::to_string(number)); }

std::string secondsLine(const Console& console, std::int64_t startMs) {
    return blankThen(static_cast<int>((console.clock.nowMs() - startMs) / 1000)) + " seconds";
}

bool keyPressed(Console& console) { return !readKey(console).empty(); }

// Write pass; false when a key cut it short.
bool writePass(Program& p, const std::vector<int>& sectors, int lastPage, std::span<int> page, TestRandom& random) {
    Screen& screen = p.console.screen;
    for (const int g : sectors) {
        screen.print(blankThen(g));
        int address = g * RndTestSectorSize;
        PrgSpi_Erase(p.console, p.device.window, address);
        for (int j = 0; j <= lastPage; ++j) {
            // PrgSpi_WrPg rearranges the buffer, so every page is drawn afresh.
            for (int i = 0; i < FlashPageSize; ++i) page[static_cast<std::size_t>(i)] = randomByte(random);
            PrgSpi_WrPg(p.console, p.device.window, address, page);
            address += FlashPageSize;
        }
        if (keyPressed(p.console)) return false;
    }
    return true;
}

// Verify pass; false when a key cut it short (failed then counts the
// sectors finished so far).
bool verifyPass(Program& p, const std::vector<int>& sectors, int lastPage, std::span<int> buffer,
                TestRandom& random, int& failed) {
    Screen& screen = p.console.screen;
    for (const int g : sectors) {
        int address = g * RndTestSectorSize;
        int errors = 0;
        for (int j = 0; j <= lastPage; ++j) {
            for (int r = 0; r < ReadsPerPage; ++r) {
                int count = RndTestReadSize;
                PrgSpi_Rd(p.device.window, address, count, buffer);
                for (int i = 0; i < RndTestReadSize; ++i) {
                    const int expected = randomByte(random);
                    const int read = buffer[static_cast<std::size_t>(i)] & 0xFF;
                    if (read == expected) continue;
                    ++errors;
                    LogPrint(p.log, "> " + hexText(address + i, 6) + ": " + hexText(read, 2) + " - " +
                                        hexText(expected, 2));
                }
                address += RndTestReadSize;
            }
            if (keyPressed(p.console)) return false;
        }
        if (errors > 0) ++failed;
        screen.setForeground(errors > 0 ? LightRed : LightGrey);
        screen.print(blankThen(g));
    }
    return true;
}

}  // namespace

void TestRandom::reseed(int seed) {
    state_ = static_cast<std::uint32_t>(seed) * 2654435761U ^ 0x6D2B79F5U;
    if (state_ == 0) state_ = 1;
}

double TestRandom::next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return static_cast<double>(state_ >> 8) / 16777216.0;
}

std::vector<int> rndTestSectors(int fast, int sectors) {
    std::vector<int> list;
    if (sectors <= 0) return list;
    if (fast != 1 || sectors < 4) {
        for (int g = 0; g < sectors; ++g) list.push_back(g);
        return list;
    }
    const int mid = sectors / 2 - 1;
    for (int g = 0; g < sectors; ++g) {
        if (g == 1) g = mid;
        if (g == mid + 2) g = sectors - 1;
        list.push_back(g);
    }
    return list;
}

void PrgSpi_RndTest(Program& p, int fast, int sectors, int lastPage, int& failed) {
    failed = 0;
    // Past 16 MB the addresses wrap onto sectors already tested.
    sectors = std::clamp(sectors, 0, AddressableSectors);
    Screen& screen = p.console.screen;
    const DeviceWindow& window = p.device.window;
    screen.clear();
    const std::int64_t startMs = p.console.clock.nowMs();

    std::string header = "Test 8MB SPI FLASH: Chk" + std::to_string(sectors * 64) + "KB  (64K page tested at" +
                         std::to_string(coveragePercent(lastPage)) + "%)";
    if (fast == 1) header += " - Check Only 4 Pages";
    screen.printLine(header);

    // Pages past the sector would reach into the next one, outside the test.
    lastPage = std::min(lastPage, LastPageMax);
    const std::vector<int> tested = rndTestSectors(fast, sectors);
    const int seed = static_cast<int>(((startMs + 500) / 1000) & SeedMask);

    std::array<int, 1024> page{};
    std::array<int, 1024> readBuffer{};
    TestRandom random(seed);

    screen.newLine();
    screen.printLine("Write sector:");
    // The test's screen is on the terminal before the board keeps the program busy.
    present(p.console);
    beginFlashChange(p.console);
    PrgSpi_WrSta(p.console, window, FlashStatusUnprotect);
    if (!writePass(p, tested, lastPage, page, random)) {
        // Cut short by the operator: protection stays off, as the test left it.
        endFlashChange(p.console);
        return;
    }
    PrgSpi_WrSta(p.console, window, FlashStatusProtect);
    screen.newLine();
    screen.newLine();
    screen.printLine(secondsLine(p.console, startMs));
    screen.newLine();
    screen.printLine("Verify sector:");

    random.reseed(seed);
    const bool completed = verifyPass(p, tested, lastPage, readBuffer, random, failed);
    endFlashChange(p.console);
    if (!completed) return;

    screen.newLine();
    screen.newLine();
    screen.printLine(secondsLine(p.console, startMs));
    screen.newLine();

    if (failed > 0) {
        screen.locate(24, 2);
        screen.setColours(White, LightRed);
        screen.print(" Flash Random Test Failed!");
        screen.setColours(LightGrey, Black);
        WaitKey(p.console);
    } else {
        pauseMs(p.console, SuccessPauseMs);
    }
}

}  // namespace k7q
