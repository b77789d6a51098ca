// Random keys, typed lines and bytes into the flash dump editor and the text
// viewer, with fixed seeds so that a failure reproduces. Whatever comes, the
// view and the cursor stay within their bounds, the flash changes only under
// the commands that change it, and every run ends the way the program ends.

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "console/text_viewer.h"
#include "diag/flash_dump.h"
#include "tests/diag/dump_fixture.h"

namespace k7q::test {
namespace {

// Tokens per storm; it also caps the number of editor calls and sets the minimum number of
// main-screen waits at a tenth of it.
constexpr int StormTokens = 2000;

struct StormCase {
    std::string name;
    std::uint32_t seed;
    bool changing;  // W and L among the keys
    // Lets gtest print a case by its name.
    friend void PrintTo(const StormCase& c, std::ostream* os) { *os << c.name; }
};

class DumpStorm : public ::testing::TestWithParam<StormCase> {};

TEST_P(DumpStorm, StaysInBoundsAndChangesTheFlashOnlyThroughWAndL) {
    const StormCase& c = GetParam();
    DumpRun d;
    // Keeps only the commands that change the flash, and no prints, so that runs of 2000 tokens
    // stay small.
    d.keepReads = false;
    // Two files of different sizes and contents in the program's folder for the storm's keys to
    // find.
    d.writeFile("A.BIN", std::vector<std::uint8_t>(300, 0x3C));
    std::vector<std::uint8_t> big(5000);
    for (std::size_t k = 0; k < big.size(); ++k) big[k] = static_cast<std::uint8_t>(k * 13);
    d.writeFile("7.BIN", big);
    const std::vector<std::uint8_t> before(d.flash().begin(), d.flash().end());

    // The changing storms draw from W and L as well; the read-only ones pass "wWlL" as the third
    // argument instead.
    KeyStorm storm(c.seed, c.changing ? "aAsSqQwWlL\x1B" : "aAsSqQ\x1B", c.changing ? "" : "wWlL");
    d.keys(storm.tokens(StormTokens));
    // Appended after the storm so that the run reaches an end once the random keys are spent.
    d.keys({"\r", "\r", "\r", Esc, "Q"});

    std::set<std::string> endings;
    int calls = 0;
    // FlashDump returns on some keys, so it is called again until every key has been taken. Each
    // call must end in one of the three ways and close any flash-change stretch it opened. The
    // call count guards against a call that takes no key.
    while (d.run.keys().remaining() > 0) {
        const std::string how = d.dump();
        ++calls;
        ASSERT_TRUE(how == "returned" || how == "hex" || how == "home") << how;
        endings.insert(how);
        ASSERT_FALSE(d.run.program().console.changingFlash) << "a flash-change stretch left open";
        ASSERT_LT(calls, StormTokens) << "the editor did not take its keys";
    }

    int mainWaits = 0;
    // For each snapshot taken after a key, the cursor must lie on the screen, and each main-screen
    // wait is checked in full.
    for (int n = 1; n <= d.run.keysTaken(); ++n) {
        const Screen& s = d.run.screenAtKey(n);
        ASSERT_GE(s.row(), 1);
        ASSERT_LE(s.row(), ScreenRows);
        ASSERT_GE(s.column(), 1);
        ASSERT_LE(s.column(), ScreenCols);
        if (!isDumpMainWait(s)) continue;
        ++mainWaits;
        checkDumpMainScreen(s, n);
    }
    EXPECT_GT(mainWaits, StormTokens / 10);

    const auto flash = d.flash();
    const auto changes = d.changingCommands();
    // Read-only storms must send no changing command and leave the flash byte for byte as it was.
    if (!c.changing) {
        EXPECT_TRUE(changes.empty());
        EXPECT_TRUE(std::equal(flash.begin(), flash.end(), before.begin()));
        return;
    }
    EXPECT_FALSE(changes.empty()) << "the storm wrote nothing: pick another seed";
    // Every change came inside a stretch, and every changed byte lies in an
    // erased sector or was programmed.
    std::set<int> erased;
    std::set<int> programmed;
    for (const auto& cmd : changes) {
        EXPECT_TRUE(cmd.changing) << "opcode " << cmd.opcode();
        // Opcode 0xD8 commands record their address masked with 0xFF0000; opcode 0x02 commands
        // record each data byte's address, with bytes of 0xFF left out.
        if (cmd.opcode() == 0xD8) erased.insert(cmd.address() & 0xFF0000);
        if (cmd.opcode() != 0x02) continue;
        const auto data = cmd.data();
        for (std::size_t i = 0; i < data.size(); ++i) {
            // The low byte wraps within the command's 256-byte page: from address 0x1234F0, data
            // byte 16 lands at (0x123400 | 0x00) = 0x123400, not 0x123500.
            if (data[i] != 0xFF) programmed.insert((cmd.address() & ~0xFF) | ((cmd.address() + static_cast<int>(i)) & 0xFF));
        }
    }
    // Each byte that differs from before must lie in a recorded 0xD8 block or at a recorded
    // programmed address.
    for (std::size_t a = 0; a < flash.size(); ++a) {
        if (flash[a] == before[a]) continue;
        const int address = static_cast<int>(a);
        ASSERT_TRUE(erased.count(address & 0xFF0000) || programmed.count(address)) << "changed at " << std::hex << address;
    }
    if (!changes.empty()) {
        EXPECT_EQ(d.run.board().statusRegister(), 0x1C);
    }
}

// Three read-only seeds and two that include W and L; each instance is named after its StormCase.
INSTANTIATE_TEST_SUITE_P(Seeds, DumpStorm,
                         ::testing::Values(StormCase{"ReadOnlySeed1", 1, false}, StormCase{"ReadOnlySeed2", 2, false},
                                           StormCase{"ReadOnlySeed3", 3, false}, StormCase{"WriteAndLoadSeed4", 4, true},
                                           StormCase{"WriteAndLoadSeed9", 9, true}),
                         [](const auto& info) { return info.param.name; });

class ViewerStorm : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ViewerStorm, StaysInBoundsAndEnds) {
    DumpRun d;
    d.keepReads = false;
    std::vector<std::string> lines;
    std::string text;
    for (int n = 1; n <= 300; ++n) {
        lines.push_back("line " + std::to_string(1000 + n) + std::string(static_cast<std::size_t>(n % 150), 'x'));
        text += lines.back() + "\r\n";
    }
    d.run.writeText("view.log", text);
    // With 23 lines shown, the last top line is 300 - 23 + 1 = 278. The longest line has 9 + 149 =
    // 158 characters, so with 76 columns shown the last start column is 158 - 76 + 1 = 83.
    constexpr int LastTop = 300 - 23 + 1;
    constexpr int LastColumn = 9 + 149 - 76 + 1;

    // Esc is appended so the viewer returns once the random keys are spent, and every call must
    // return "returned".
    KeyStorm storm(GetParam(), "aqQ\x1B", "");
    d.keys(storm.tokens(StormTokens));
    d.keys({Esc});
    int calls = 0;
    while (d.run.keys().remaining() > 0) {
        ASSERT_EQ(d.callInFolder([](Program& p) { ViewTxtFile(p.console, "view.log"); }), "returned");
        ASSERT_LT(++calls, StormTokens);
    }
    for (int n = 1; n <= d.run.keysTaken(); ++n) {
        const Screen& s = d.run.screenAtKey(n);
        // Row 25 shows the top line number in columns 68 to 71 and the start column in columns 75
        // to 77. Row 2, from column 3, must show 76 characters of that line from that column,
        // padded with spaces.
        const int top = std::stoi(s.rowText(25).substr(67, 4));
        const int column = std::stoi(s.rowText(25).substr(74, 3));
        ASSERT_GE(top, 1) << "key " << n;
        ASSERT_LE(top, LastTop) << "key " << n;
        ASSERT_GE(column, 1) << "key " << n;
        ASSERT_LE(column, LastColumn) << "key " << n;
        std::string shown = lines[static_cast<std::size_t>(top - 1)];
        shown = shown.size() >= static_cast<std::size_t>(column) ? shown.substr(static_cast<std::size_t>(column - 1)) : "";
        shown.resize(76, ' ');
        ASSERT_EQ(s.rowText(2).substr(2, 76), shown) << "key " << n;
    }
}

// Two seeds, whose instances are named Seed1 and Seed2.
INSTANTIATE_TEST_SUITE_P(Seeds, ViewerStorm, ::testing::Values(1u, 2u),
                         [](const auto& info) { return "Seed" + std::to_string(info.param); });

}  // namespace
}  // namespace k7q::test
