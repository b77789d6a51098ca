// Random keys, typed lines and bytes through the whole program's service menu,
// into the flash dump editor (U) and the log viewer, in-process with virtual
// time and fixed seeds so that a failure reproduces. Whatever comes, every run
// ends in a way the keys explain, the screens stay sane, the editor's view and
// cursor stay within their bounds, no flash-change stretch is left open, and
// the flash changes only under the entries that change it.

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "console/console_helpers.h"
#include "device/board_registers.h"
#include "spi/flash_commands.h"
#include "tests/support/dump_screen.h"
#include "tests/support/key_storm.h"
#include "tests/support/program_run.h"
#include "tests/support/sim_window.h"
#include "tests/support/spi_spy.h"

namespace k7q::test {
namespace {

constexpr int StormTokens = 2000;

// Menu entries and editor commands that change the flash; the menu's A is
// the full job there, the editor's A only a new address.
constexpr std::string_view MenuChanging = "LBA148F";
constexpr std::string_view EditorChanging = "WL";

// The prompts whose entry HexStrToInt refuses (empty or over eight digits).
constexpr std::string_view HexPrompts[] = {"New Address (hexa):", "Start Address (hexa):",
                                           "End Address inclusive (hexa):", " -  Start Address for load (hexa):"};

const std::string Banner1 = " In case of bad use of this Software, or in case of Power Supply Failure   ";
const std::string Banner2 = " during update, the unit will be unusable and must be returned to factory! ";

// The menu's entries and its banner are drawn (its values may follow).
bool isMenu(const Screen& s) {
    return rowTrimmed(s, 4) == " <C> Check SPI Flash" && rowTrimmed(s, 15) == " <B> Prg + Chk" &&
           s.rowText(22).substr(2, Banner1.size()) == Banner1 && s.rowText(23).substr(2, Banner2.size()) == Banner2;
}

bool isViewer(const Screen& s) { return s.rowText(1).substr(3).starts_with("File: ") && s.cell(2, 2).bg == Blue; }

bool isSelfTest(const Screen& s) { return s.rowText(1).starts_with("Test 8MB SPI FLASH:"); }

char upper(const std::string& key) {
    return key.size() == 1 ? static_cast<char>(std::toupper(static_cast<unsigned char>(key[0]))) : '\0';
}

bool oneOf(const std::string& key, std::string_view letters) {
    const char c = upper(key);
    return c != '\0' && letters.find(c) != std::string_view::npos;
}

std::string trimmedRight(std::string text) {
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// The entry typed after a refusing prompt on the cursor's row, as the screen
// shows it just before Enter; nullopt when no such prompt stands there.
std::optional<std::string> hexEntry(const Screen& s) {
    const std::string row = s.rowText(s.row());
    for (const std::string_view prompt : HexPrompts) {
        const auto at = row.find(std::string(prompt) + "? ");
        if (at == std::string::npos) continue;
        const std::size_t from = at + prompt.size() + 2;
        const std::size_t to = static_cast<std::size_t>(s.column() - 1);
        return to > from ? row.substr(from, to - from) : std::string();
    }
    return std::nullopt;
}

// What the viewer shows agrees with the file it names, read here: the line
// count, the window's first line and column within bounds, and row 2.
void checkViewer(const ProgramRun& run, const Screen& s) {
    const std::string title = s.rowText(1);
    const std::string name = trimmedRight(title.substr(9, 65 - 9));
    std::vector<std::string> lines = crlfLines(run.fileText(name));
    std::size_t longest = 0;
    for (auto& line : lines) {
        line = trimmedRight(line);
        longest = std::max(longest, line.size());
    }
    const int count = static_cast<int>(lines.size());
    ASSERT_GT(count, 0) << name << " is shown but holds no line";
    ASSERT_EQ(std::stoi(title.substr(67, 4)), count) << name << "\n" << screenText(s);
    const int top = std::stoi(s.rowText(25).substr(67, 4));
    const int column = std::stoi(s.rowText(25).substr(74, 3));
    ASSERT_GE(top, 1);
    ASSERT_LE(top, std::max(1, count - 22)) << name;
    ASSERT_GE(column, 1);
    ASSERT_LE(column, std::max(1, static_cast<int>(longest) - 75)) << name;
    std::string shown = lines[static_cast<std::size_t>(top - 1)];
    shown = shown.size() >= static_cast<std::size_t>(column) ? shown.substr(static_cast<std::size_t>(column - 1)) : "";
    shown.resize(76, ' ');
    for (char& c : shown)
        if (static_cast<unsigned char>(c) <= 0x20) c = ' ';
    ASSERT_EQ(s.rowText(2).substr(2, 76), shown) << name << " line " << top;
}

struct StormCase {
    std::string name;
    std::uint32_t seed;
    bool changing;       // the flash-changing entries are let through
    int changesAllowed;  // of them, at most this many
    friend void PrintTo(const StormCase& c, std::ostream* os) { *os << c.name; }
};

// What the storm saw while it ran, noted by the key rewrite and the bus spy.
struct Tally {
    int menuKeys = 0;
    int editorKeys = 0;
    int viewerKeys = 0;
    int changingEntries = 0;  // flash-changing entries let through
    int changeCommands = 0;   // status writes, programs and erases on the bus
    int outsideStretch = 0;
    int menuDrawings = 0;
    int menusInStretch = 0;
    int menusUnprotected = 0;  // with the flash unprotected and no self-test to explain it
    int lastStatusWritten = -1;
    bool lastStatusWriteBySelfTest = false;
    std::set<int> erasedSectors;
    std::set<int> programmed;
};

class MenuStorm : public ::testing::TestWithParam<StormCase> {};

TEST_P(MenuStorm, EndsCleanlyStaysInBoundsAndChangesTheFlashOnlyThroughItsEntries) {
    const StormCase& c = GetParam();
    RunSetup setup;
    setup.image = sample::JicLayout{.dataLength = 0x1000 - 255};  // one sector: an update costs little
    ProgramRun run(setup);
    auto flash = run.board().flashForTest();
    for (std::size_t a = 0; a < flash.size(); ++a) flash[a] = pattern(static_cast<std::uint32_t>(a));
    std::vector<std::uint8_t> loadFile(300, 0x3C);
    run.writeText("A.BIN", std::string(loadFile.begin(), loadFile.end()));
    std::string big(5000, '\0');
    for (std::size_t k = 0; k < big.size(); ++k) big[k] = static_cast<char>(k * 13);
    run.writeText("7.BIN", big);
    // A board in the field is protected. The read-only storm starts unprotected
    // instead, so that a stray program or erase would show in the flash bytes.
    const int startStatus = c.changing ? FlashStatusProtect : FlashStatusUnprotect;
    run.call([&](Program& p) { PrgSpi_WrSta(p.console, simWindow(run.board()), startStatus); });
    ASSERT_EQ(run.board().statusRegister(), startStatus);
    const std::vector<std::uint8_t> before(run.board().flash().begin(), run.board().flash().end());
    const sim::Board::Counts countsBefore = run.board().counts();

    Tally t;
    run.rewriteKeys([&](const std::string& key, const Screen& s) -> std::string {
        const auto entry = [&](std::string_view changingLetters) -> std::string {
            if (!oneOf(key, changingLetters)) return key;
            if (!c.changing || t.changingEntries >= c.changesAllowed) return "x";
            ++t.changingEntries;
            return key;
        };
        if (isMenu(s)) {
            ++t.menuKeys;
            return entry(MenuChanging);
        }
        if (isDumpMainWait(s)) {
            ++t.editorKeys;
            return entry(EditorChanging);
        }
        if (isViewer(s)) {
            ++t.viewerKeys;
            checkViewer(run, s);
        }
        return key;
    });
    SpiSpy spy([&](const SpiCommand& cmd) {
        if (!changesFlash(cmd)) return;
        ++t.changeCommands;
        if (!cmd.changing) ++t.outsideStretch;
        if (cmd.opcode() == 0x01 && cmd.sent.size() >= 2) {
            t.lastStatusWritten = cmd.sent[1];
            t.lastStatusWriteBySelfTest = isSelfTest(run.program().console.screen);
        }
        if (cmd.opcode() == 0xD8) t.erasedSectors.insert(cmd.address() & 0xFF0000);
        if (cmd.opcode() != 0x02) return;
        const auto data = cmd.data();
        // A page program wraps inside its page, as the chip does.
        for (std::size_t i = 0; i < data.size(); ++i)
            if (data[i] != 0xFF) t.programmed.insert((cmd.address() & ~0xFF) | ((cmd.address() + static_cast<int>(i)) & 0xFF));
    });
    run.library().spy = [&](const sim::Access& a) {
        const Console& console = run.program().console;
        spy.access(a, console.changingFlash);
        // The menu reads the running identifier once its entries are drawn.
        if (a.write || a.offset != FpgaPortData || spy.selected() != RbfIdSel || !isMenu(console.screen)) return;
        ++t.menuDrawings;
        if (console.changingFlash) ++t.menusInStretch;
        const int status = run.board().statusRegister();
        // A self-test cut short in its write pass leaves the protection off, as it must.
        const bool explained = c.changing ? status == FlashStatusProtect ||
                                                (status == FlashStatusUnprotect && t.lastStatusWritten == 0 &&
                                                 t.lastStatusWriteBySelfTest)
                                          : status == startStatus;
        if (!explained) ++t.menusUnprotected;
    };

    KeyStorm storm(c.seed, "CLRUUUPQ148FABSWW\x1B\x1B\x1B\x1B");
    for (const auto& token : storm.tokens(StormTokens)) run.keys().push(token);
    // Enter for any line still open, then out of the editor or viewer and the menu.
    for (const std::string& key : {std::string("\r"), std::string("\r"), std::string("\r"), Esc, std::string("Q")})
        run.keys().push(key);

    int runs = 0;
    std::set<std::string> endings;
    while (run.keys().remaining() > 0) {
        const std::string how = run.run({"/MENU"});
        ++runs;
        ASSERT_LT(runs, StormTokens) << "the program did not take its keys";
        endings.insert(how);
        ASSERT_FALSE(run.program().console.changingFlash) << "a flash-change stretch left open, run " << runs;

        const int n = run.keysTaken();
        ASSERT_GT(n, 0) << "run " << runs << " ended " << how;
        const std::string& last = run.keyAt(n);
        const Screen& lastScreen = run.screenAtKey(n);
        const bool inputEnded = last == Esc && run.keys().remaining() == 0;
        const bool lineEnded = last == "\r" || last == "\n" || inputEnded;  // a random byte may be the line feed
        if (how == "exit") {
            EXPECT_TRUE(isMenu(lastScreen) && (upper(last) == 'Q' || inputEnded))
                << "run " << runs << " ended at key " << n << "\n" << screenText(lastScreen);
        } else if (how == "hex") {
            const auto entry = hexEntry(lastScreen);
            ASSERT_TRUE(entry && lineEnded) << "run " << runs << " key '" << last << "'\n" << screenText(lastScreen);
            const auto digits = entry->find_first_not_of(' ');
            EXPECT_TRUE(digits == std::string::npos || entry->size() - digits > 8) << "'" << *entry << "'";
        } else if (how == "home") {
            const std::string& message = run.program().console.lastMessage;
            EXPECT_EQ(last, Home);
            EXPECT_FALSE(message.empty());
            EXPECT_NE(findRow(lastScreen, message.substr(0, 70)), 0) << message << "\n" << screenText(lastScreen);
        } else {
            ADD_FAILURE() << "run " << runs << " ended " << how << "\n" << screenText(run.screen());
        }

        for (int k = 1; k <= n; ++k) {
            const Screen& s = run.screenAtKey(k);
            ASSERT_TRUE(s.row() >= 1 && s.row() <= ScreenRows && s.column() >= 1 && s.column() <= ScreenCols);
            if (isMenu(s)) {
                EXPECT_TRUE(s.rowText(1).starts_with("K7Q Base Reflash")) << screenText(s);
                EXPECT_EQ(rowTrimmed(s, 5).substr(0, 46), " <L> Load SPI Flash               Current RBF:");
            }
            if (isDumpMainWait(s)) checkDumpMainScreen(s, k);
        }
        for (const Screen& s : run.draws())
            ASSERT_TRUE(s.row() >= 1 && s.row() <= ScreenRows && s.column() >= 1 && s.column() <= ScreenCols);
    }
    EXPECT_TRUE(run.keys().closed());
    EXPECT_EQ(run.how(), "exit") << "the leaving keys end the last run";

    // The storm went through every screen it is about.
    EXPECT_GT(t.menuKeys, StormTokens / 20);
    EXPECT_GT(t.editorKeys, StormTokens / 20);
    EXPECT_GT(t.viewerKeys, StormTokens / 20);
    EXPECT_GE(t.menuDrawings, t.menuKeys);
    EXPECT_EQ(t.outsideStretch, 0) << "a program, erase or status write outside a flash-change stretch";
    EXPECT_EQ(t.menusInStretch, 0) << "the menu drawn inside a flash-change stretch";
    EXPECT_EQ(t.menusUnprotected, 0) << "the menu drawn with the flash's protection not as it must be";

    const auto after = run.board().flash();
    if (!c.changing) {
        EXPECT_EQ(t.changeCommands, 0);
        EXPECT_TRUE(std::equal(after.begin(), after.end(), before.begin())) << "the flash changed";
        EXPECT_EQ(run.board().counts().pagePrograms, countsBefore.pagePrograms);
        EXPECT_EQ(run.board().counts().byteProgramsCmds, countsBefore.byteProgramsCmds);
        EXPECT_EQ(run.board().counts().sectorErases, countsBefore.sectorErases);
        EXPECT_EQ(run.board().counts().statusWrites, countsBefore.statusWrites);
        EXPECT_EQ(run.board().statusRegister(), startStatus);
        return;
    }
    EXPECT_GT(t.changingEntries, 0) << "the storm chose no flash-changing entry: pick another seed";
    EXPECT_GT(t.changeCommands, 0);
    // Every changed byte lies in an erased sector or was programmed.
    for (std::size_t a = 0; a < after.size(); ++a) {
        if (after[a] == before[a]) continue;
        const int address = static_cast<int>(a);
        ASSERT_TRUE(t.erasedSectors.count(address & 0xFF0000) || t.programmed.count(address))
            << "changed at " << std::hex << address;
    }
}

// Each self-test writes a whole 64 KB sector before it looks at the keys, and
// the full job programs and checks the image besides: real work even in
// virtual time. Sixty flash-changing entries keep a storm within a second,
// and within reason under the sanitizers, while they still come mixed with
// everything else.
constexpr int ChangesAllowed = 60;

INSTANTIATE_TEST_SUITE_P(Seeds, MenuStorm,
                         ::testing::Values(StormCase{"ReadOnlySeed1", 1, false, 0}, StormCase{"ReadOnlySeed3", 3, false, 0},
                                           StormCase{"ReadOnlySeed17", 17, false, 0},
                                           StormCase{"ChangingSeed4", 4, true, ChangesAllowed},
                                           StormCase{"ChangingSeed5", 5, true, ChangesAllowed},
                                           StormCase{"ChangingSeed17", 17, true, ChangesAllowed},
                                           StormCase{"ChangingSeed74", 74, true, ChangesAllowed}),  // a line fed by 0x0A
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace k7q::test
