#include "diag/rnd_write_verify.h"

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

// Appended to the leading blank rather than " " + ...: g++ 12 takes that for
// an overlapping copy (-Wrestrict) and stops a Release build.
std::string blankThen(int number) { return std::string(" ").append(std::to_string(number)); }

std::string secondsLine(const Console& console, std::int64_t startMs) {
    return blankThen(static_cast<int>((console.clock.nowMs() - startMs) / 1000)) + " seconds";
}

// Whether the bytes read (low 8 bits) are the expected ones: nearly always,
// so it is asked without a branch per byte first.
bool sameBytes(std::span<const int, RndTestReadSize> read, std::span<const std::uint8_t, RndTestReadSize> expected) {
    int differ = 0;
    for (std::size_t i = 0; i < RndTestReadSize; ++i) differ |= (read[i] & 0xFF) ^ expected[i];
    return differ == 0;
}

// A held signal and the end of scripted input are no key press: the test
// runs on to the end of its verify pass.
bool keyPressed(Console& console) { return !pressedKey(console).empty(); }

// Write pass; false when a key cut it short. written: every byte drawn, in
// order, for the verify pass, which expects the same sequence again.
bool writePass(Program& p, const std::vector<int>& sectors, int lastPage, std::span<int> page, TestRandom& random,
               std::vector<std::uint8_t>& written) {
    Screen& screen = p.console.screen;
    for (const int g : sectors) {
        screen.print(blankThen(g));
        present(p.console);  // the sector on the terminal before its erase
        int address = g * RndTestSectorSize;
        PrgSpi_Erase(p.console, p.device.window, address);
        for (int j = 0; j <= lastPage; ++j) {
            // PrgSpi_WrPg rearranges the buffer, so every page is drawn afresh.
            const std::size_t at = written.size();
            written.resize(at + FlashPageSize);
            const auto drawn = std::span(written).subspan(at, FlashPageSize);
            random.fillBytes(drawn);
            std::copy(drawn.begin(), drawn.end(), page.begin());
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
                std::span<const std::uint8_t> written, int& failed) {
    Screen& screen = p.console.screen;
    std::size_t at = 0;
    for (const int g : sectors) {
        int address = g * RndTestSectorSize;
        int errors = 0;
        for (int j = 0; j <= lastPage; ++j) {
            for (int r = 0; r < ReadsPerPage; ++r) {
                int count = RndTestReadSize;
                PrgSpi_Rd(p.device.window, address, count, buffer);
                const auto expected = written.subspan(at).first<RndTestReadSize>();
                at += RndTestReadSize;
                if (sameBytes(buffer.first<RndTestReadSize>(), expected)) {
                    address += RndTestReadSize;
                    continue;
                }
                for (int i = 0; i < RndTestReadSize; ++i) {
                    const int read = buffer[static_cast<std::size_t>(i)] & 0xFF;
                    if (read == expected[static_cast<std::size_t>(i)]) continue;
                    ++errors;
                    LogPrint(p.log, "> " + hexText(address + i, 6) + ": " + hexText(read, 2) + " - " +
                                        hexText(expected[static_cast<std::size_t>(i)], 2));
                }
                address += RndTestReadSize;
            }
            if (keyPressed(p.console)) return false;
        }
        if (errors > 0) ++failed;
        screen.setForeground(errors > 0 ? LightRed : LightGrey);
        screen.print(blankThen(g));
        present(p.console);
    }
    return true;
}

}  // namespace

void TestRandom::reseed(int seed) {
    state_ = static_cast<std::uint32_t>(seed) * 2654435761U ^ 0x6D2B79F5U;
    if (state_ == 0) state_ = 1;
}

double TestRandom::next() {
    state_ = step(state_);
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
    // The verify pass expects the write pass's sequence again: it is kept
    // as it is drawn rather than drawn a second time after a reseed.
    std::vector<std::uint8_t> written;
    written.reserve(tested.size() * static_cast<std::size_t>(std::max(lastPage + 1, 0)) * FlashPageSize);

    screen.newLine();
    screen.printLine("Write sector:");
    // The test's screen is on the terminal before the board keeps the program busy.
    present(p.console);
    // Inside a job's own stretch (entry A) the job ends it, after its check.
    const bool ownStretch = !p.console.changingFlash;
    noteFlashChange(p);
    beginFlashChange(p.console);
    PrgSpi_WrSta(p.console, window, FlashStatusUnprotect);
    if (!writePass(p, tested, lastPage, page, random, written)) {
        // Cut short by the operator: protection stays off, as the test left it.
        if (ownStretch) endFlashChange(p.console);
        return;
    }
    PrgSpi_WrSta(p.console, window, FlashStatusProtect);
    screen.newLine();
    screen.newLine();
    screen.printLine(secondsLine(p.console, startMs));
    screen.newLine();
    screen.printLine("Verify sector:");

    const bool completed = verifyPass(p, tested, lastPage, readBuffer, written, failed);
    if (ownStretch) {
        // Its mismatch lines are the test's whole record: an ending now is
        // not an unfinished job.
        if (completed) p.log.verdictLogged = true;
        endFlashChange(p.console);
    }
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
