/*
 * Tests the text viewer. ViewTxtFile loads a file as lines and ViewTxtArray takes lines from a
 * vector; both show them in a scrolling window until Esc. The fixture writes files into a
 * temporary folder, queues keys ending in Esc, and cuts the drawn screen into fields. Row 1 holds
 * the title and the V:/H: counts, rows 2 to 24 hold the 23 by 76 window in columns 3 to 78, and
 * row 25 holds the key legend and the L:/P: position.
 */
#include "console/text_viewer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "console/console_helpers.h"
#include "console/program_exit.h"
#include "tests/console/console_fixture.h"
#include "tests/support/temp_folder.h"

namespace k7q {
namespace {

using testing::ConsoleFixture;
namespace fs = std::filesystem;

// Two-byte key sequences with a 0xFF lead byte; the scroll cases expect both to jump to the last
// page.
const std::string CtrlPgDnAsRead = "\xFF\x76";
const std::string ShiftF3 = "\xFF\x56";

// Inclusive 1-based columns: cols(s, 1, 66, 77) is the 12 characters starting at column 66.
std::string cols(const Screen& s, int row, int from, int to) { return s.rowText(row).substr(from - 1, to - from + 1); }
// Pads on the left with '0' but never cuts: zeros(5, 3) is "005" and zeros(1234, 3) stays "1234".
std::string zeros(int n, std::size_t width) {
    std::string digits = std::to_string(n);
    return std::string(width > digits.size() ? width - digits.size() : 0, '0') + digits;
}
std::string lineNo(int n) { return "line " + zeros(n, 3); }
// Window row n is screen row n + 1, columns 3 to 78.
std::string window(const Screen& s, int windowRow) { return cols(s, windowRow + 1, 3, 78); }
// Pads to the window's width of 76; longer text is cut to 76.
std::string padded(std::string text) {
    text.resize(76, ' ');
    return text;
}

class Viewer : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::string& bytes) const {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return (dir / name).string();
    }
    std::string numbered(int count) const {
        std::string text;
        for (int n = 1; n <= count; ++n) text += lineNo(n) + "\r\n";
        return write("numbered.log", text);
    }
    // Views the file with the keys, then Esc; the screen is left as drawn.
    const Screen& view(const std::string& path, const std::vector<std::string>& keys) {
        for (const std::string& k : keys) f.keys.push(k);
        // The final Esc makes sure every view returns.
        f.keys.push(std::string(KeyEsc));
        ViewTxtFile(f.console, path);
        return f.screen();
    }
    std::string position() const { return cols(f.console.screen, 25, 66, 77); }

    test::TempFolder temp{"k7q_view"};
    const fs::path& dir = temp.path();
    ConsoleFixture f;
};

// V:0005 counts the five lines, and H:015 is the length of "  --- Check ---", the longest one. The
// title "File: " plus the path is padded to the 62 columns from 4 to 65.
TEST_F(Viewer, FiveLineFileFillsTheTopOfABlackWindowOnABlueScreen) {
    const std::string path = write("K7qBas_SPI.log", "Command: /C\r\n\r\n  --- Check ---\r\n> 000100 FF 00\r\nEnd\r\n");
    const Screen& s = view(path, {});
    std::string title = "File: " + path;
    title.resize(62, ' ');
    EXPECT_EQ(cols(s, 1, 1, 3), "   ");
    EXPECT_EQ(cols(s, 1, 4, 65), title);
    EXPECT_EQ(cols(s, 1, 66, 77), "V:0005 H:015");
    EXPECT_EQ(cols(s, 25, 1, 80),
              "   <Lf><Rg><Home><End> <Up><Dw><Pu><Pd><CtlPu><CtlPd> <ESC>      L:0001 P:001   ");
    EXPECT_EQ(window(s, 1), padded("Command: /C"));
    EXPECT_EQ(window(s, 2), padded(""));
    EXPECT_EQ(window(s, 3), padded("  --- Check ---"));
    EXPECT_EQ(window(s, 5), padded("End"));
    // Columns 2 and 79 stay blue as borders, while columns 3 to 78 are the black window.
    for (int row = 2; row <= 24; ++row) {
        EXPECT_EQ(s.cell(row, 2), (Cell{' ', LightGrey, Blue})) << row;
        EXPECT_EQ(s.cell(row, 3).bg, Black) << row;
        EXPECT_EQ(s.cell(row, 78), (Cell{' ', LightGrey, Black})) << row;
        EXPECT_EQ(s.cell(row, 79), (Cell{' ', LightGrey, Blue})) << row;
    }
    EXPECT_EQ(window(s, 23), padded(""));
    EXPECT_EQ(s.cell(1, 4).bg, Blue);
    EXPECT_EQ(s.cell(25, 66).bg, Blue);
    // The viewer leaves LightGrey on Black as the current colours.
    EXPECT_EQ(s.foreground(), LightGrey);
    EXPECT_EQ(s.background(), Black);
}

// With fewer lines than the window and no line wider than it, none of these keys moves the view.
TEST_F(Viewer, ShortFileDoesNotScroll) {
    const std::string path = write("five.log", "1\n2\n3\n4\n5\n");
    view(path, {std::string(KeyDw), std::string(KeyPd), CtrlPgDnAsRead, std::string(KeyCtlDw), std::string(KeyRg),
                std::string(KeyEnd)});
    EXPECT_EQ(position(), "L:0001 P:001");
    EXPECT_EQ(window(f.screen(), 1), padded("1"));
}

TEST_F(Viewer, HundredLinesScrollAndClampToTheLastPage) {
    struct Case {
        const char* what;
        std::vector<std::string> keys;
        int top;  // first line shown
    };
    const std::string dw(KeyDw), up(KeyUp), pd(KeyPd), pu(KeyPu);
    // 100 lines in a 23-line window put the last possible top at 100 - 23 + 1 = 78. One PgDn moves
    // the top from 1 to 24, five clamp at 78, and PgUp from a top of 5 clamps at 1. Two Ctrl+Down
    // and one Ctrl+Up end at 5, and keys the viewer does not know leave the top at 1.
    const Case cases[] = {
        {"Ctrl+PgDn", {CtrlPgDnAsRead}, 78},
        {"Shift+F3", {ShiftF3}, 78},
        {"PgDn", {pd}, 24},
        {"PgDn past the end", {pd, pd, pd, pd, pd}, 78},
        {"PgUp from L:0005", {dw, dw, dw, dw, pu}, 1},
        {"Up at the top", {up}, 1},
        {"Ctrl+Down twice, Ctrl+Up", {std::string(KeyCtlDw), std::string(KeyCtlDw), std::string(KeyCtlUp)}, 5},
        {"Ctrl+PgDn, Ctrl+PgUp", {CtrlPgDnAsRead, std::string(KeyCtlPu)}, 1},
        {"Ctrl+PgDn, Up", {CtrlPgDnAsRead, up}, 77},
        {"other keys", {"x", "q", "\r", "\xFF\x3B"}, 1},
    };
    for (const Case& c : cases) {
        const Screen& s = view(numbered(100), c.keys);
        EXPECT_EQ(position(), "L:" + zeros(c.top, 4) + " P:001") << c.what;
        EXPECT_EQ(window(s, 1), padded(lineNo(c.top))) << c.what;
        const int last = c.top + 22;
        EXPECT_EQ(window(s, 23), padded(last <= 100 ? lineNo(last) : "")) << c.what;
    }
}

TEST_F(Viewer, HorizontalScrollStopsAtTheLongestLine) {
    std::string longLine;
    for (int i = 0; i < 100; ++i) longLine.push_back(static_cast<char>('A' + i % 26));
    // The longest line is 100 characters and the window is 76 wide, so the furthest horizontal
    // offset is 24; P: shows that offset plus 1.
    const std::string path = write("wide.log", "short\n" + longLine + "\n");
    struct Case {
        const char* what;
        std::vector<std::string> keys;
        int offset;
    };
    const std::string rg(KeyRg), lf(KeyLf);
    const Case cases[] = {
        {"End", {std::string(KeyEnd)}, 24},
        {"Right three times", {rg, rg, rg}, 3},
        {"Left at the start", {lf}, 0},
        {"End, Home", {std::string(KeyEnd), std::string(KeyHome)}, 0},
        {"End, Right", {std::string(KeyEnd), rg}, 24},
        {"End, Left", {std::string(KeyEnd), lf}, 23},
    };
    for (const Case& c : cases) {
        const Screen& s = view(path, c.keys);
        EXPECT_EQ(position(), "L:0001 P:" + zeros(c.offset + 1, 3)) << c.what;
        EXPECT_EQ(window(s, 2), longLine.substr(static_cast<std::size_t>(c.offset), 76)) << c.what;
        EXPECT_EQ(window(s, 1), padded(c.offset < 5 ? std::string("short").substr(static_cast<std::size_t>(c.offset)) : ""))
            << c.what;
    }
    // The view reused across the cases shows two lines, the longest of them 100 characters.
    EXPECT_EQ(cols(f.screen(), 1, 66, 77), "V:0002 H:100");
}

TEST_F(Viewer, ControlCharactersShowAsBlanksHighBytesUnchangedTrailingBlanksUncounted) {
    const std::string path = write("chars.log", "a\tb\x01" "c\xB0\xDB   \n\x1B[2J  \n");
    const Screen& s = view(path, {});
    EXPECT_EQ(window(s, 1), padded("a b c\xB0\xDB"));
    EXPECT_EQ(window(s, 2), padded(" [2J"));
    EXPECT_EQ(cols(s, 1, 66, 77), "V:0002 H:007");
}

TEST_F(Viewer, LineEndsOfEveryKindGiveTheSameLines) {
    const std::string expected[] = {"first", "", "third", "last"};
    // CRLF, LF and a lone CR each end a line, "\n\r\n" gives one empty line, and a last line
    // without an ending still counts: every form gives 4 lines.
    for (const char* bytes : {"first\r\n\r\nthird\r\nlast\r\n", "first\n\nthird\nlast\n", "first\r\rthird\rlast\r",
                              "first\n\r\nthird\rlast"}) {
        const Screen& s = view(write("ends.log", bytes), {});
        EXPECT_EQ(cols(s, 1, 66, 71), "V:0004") << bytes;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(window(s, i + 1), padded(expected[i])) << bytes << " line " << i + 1;
        EXPECT_EQ(window(s, 5), padded("")) << bytes;
    }
}

TEST_F(Viewer, WideLinesOverflowTheHeadingAndPositionFields) {
    struct Case {
        std::size_t length;
        const char* heading;
        const char* positionAfterEnd;
    };
    // Worked cases: a 999-character line shows H:999, and End moves to offset 999 - 76 = 923,
    // shown as P:924. At 1000 the 3-digit H field shows EEE while P is 925. At 1075 End reaches
    // offset 999, and 1000 no longer fits in P either.
    for (const Case c : {Case{999, "H:999", "P:924"}, Case{1000, "H:EEE", "P:925"}, Case{1075, "H:EEE", "P:EEE"}}) {
        const Screen& s = view(write("wide.log", std::string(c.length, 'w') + "\n"), {std::string(KeyEnd)});
        EXPECT_EQ(cols(s, 1, 73, 77), c.heading) << c.length;
        EXPECT_EQ(cols(s, 25, 73, 77), c.positionAfterEnd) << c.length;
    }
}

TEST_F(Viewer, TenThousandLinesAtMost) {
    std::string text;
    for (int n = 1; n <= 10005; ++n) text += "L" + std::to_string(n) + "\n";
    // Lines after the 10000th are dropped: V shows EEEE and the last page starts at 10000 - 22 =
    // 9978.
    const Screen& s = view(write("long.log", text), {CtrlPgDnAsRead});
    EXPECT_EQ(cols(s, 1, 66, 71), "V:EEEE");
    EXPECT_EQ(position(), "L:9978 P:001");
    EXPECT_EQ(window(s, 23), padded("L10000"));
}

TEST_F(Viewer, MissingOrEmptyFilesLeaveTheScreenAlone) {
    f.screen().setColours(Yellow, Red);
    f.screen().print("caller's screen");
    const Screen before = f.screen();
    write("empty.log", "");
    fs::create_directories(dir / "folder.log");
    for (const std::string& name : {(dir / "missing.log").string(), (dir / "empty.log").string(),
                                    (dir / "folder.log").string(), std::string()}) {
        ViewTxtFile(f.console, name);
        EXPECT_EQ(f.screen().rowText(1), before.rowText(1)) << name;
        EXPECT_EQ(f.screen().cell(1, 1), before.cell(1, 1)) << name;
        EXPECT_EQ(f.screen().foreground(), Yellow) << name;
        EXPECT_EQ(f.screen().column(), before.column()) << name;
    }
    EXPECT_EQ(f.display.draws, 0);
}

// The file on disk is named Report.Log and is found through REPORT.LOG, while the title shows the
// name as it was given.
TEST_F(Viewer, NameInAnotherLetterCaseOpensTheFileOnDisk) {
    write("Report.Log", "found\n");
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    const Screen& s = view("REPORT.LOG", {});
    fs::current_path(before);
    EXPECT_EQ(window(s, 1), padded("found"));
    EXPECT_EQ(cols(s, 1, 4, 19), "File: REPORT.LOG");
}

TEST(ViewerArray, CountOutsideTheArrayIsReportedAndNothingShown) {
    const std::vector<std::string> lines = {"one", "two"};
    struct Case {
        int count;
        const char* message;
    };
    // A count above the number of lines or below zero gives an overflow message that names the
    // title, the count and the vector's size, and nothing is shown.
    for (const Case c : {Case{3, " ViewTxtArray: Txl Array Overflow Log 3 2"}, Case{-1, " ViewTxtArray: Txl Array Overflow Log -1 2"}}) {
        ConsoleFixture f;
        f.keys.push("x");
        ViewTxtArray(f.console, "Log", lines, c.count);
        const std::string message = c.message;
        // display.seen holds what was presented: the message begins with a blank at column 2 of
        // row 24, in White on LightRed. The wait for the queued "x" uses it up.
        EXPECT_EQ(cols(f.display.seen, 24, 2, 1 + static_cast<int>(message.size())), message);
        EXPECT_EQ(f.display.seen.cell(24, 2), (Cell{' ', White, LightRed}));
        EXPECT_EQ(f.screen().rowText(2), std::string(80, ' ')) << "the viewer is not drawn";
        EXPECT_EQ(f.screen().cell(2, 3).bg, Black);
        EXPECT_EQ(f.keys.remaining(), 0u);
    }

    ConsoleFixture f;
    // A count of 0 returns without drawing and without reading a key.
    ViewTxtArray(f.console, "Log", lines, 0);
    EXPECT_EQ(f.display.draws, 0);
    EXPECT_EQ(f.keys.remaining(), 0u);
}

TEST(ViewerArray, OverflowMessageIsCutAt77AndHomeOnItEndsTheRun) {
    const std::vector<std::string> lines = {"one"};
    ConsoleFixture f;
    f.keys.push(std::string(KeyHome));
    const std::string title = "File: " + std::string(60, 't');
    // The message, from column 3, is cut to 77 characters. Home pressed while it is shown throws a
    // ProgramExit.
    EXPECT_THROW(ViewTxtArray(f.console, title, lines, 5), ProgramExit);
    const std::string full = "ViewTxtArray: Txl Array Overflow " + title + " 5 1";
    EXPECT_EQ(cols(f.display.seen, 24, 3, 79), full.substr(0, 77));
    // The message reached the display, but the console's own screen keeps no trace of it.
    EXPECT_EQ(f.screen().cell(24, 3), (Cell{' ', LightGrey, Black}));
}

TEST(ViewerArray, ShowsTheLinesOfTheArrayUnderItsTitle) {
    const std::vector<std::string> lines = {"alpha", "beta", "not counted"};
    ConsoleFixture f;
    f.keys.push(std::string(KeyPd));
    // Only the first 2 lines count: H:005 comes from "alpha", and "not counted" is never shown.
    ViewTxtArray(f.console, "Flash test", lines, 2);
    EXPECT_EQ(cols(f.screen(), 1, 4, 13), "Flash test");
    EXPECT_EQ(cols(f.screen(), 1, 66, 77), "V:0002 H:005");
    EXPECT_EQ(window(f.screen(), 1), padded("alpha"));
    EXPECT_EQ(window(f.screen(), 3), padded(""));
    EXPECT_EQ(f.keys.remaining(), 0u);  // left on the Esc of a closed keyboard
}

}  // namespace
}  // namespace k7q
