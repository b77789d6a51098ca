/*
 * Checks the console helpers against a ConsoleFixture on virtual time: key tokens and waiting,
 * message boxes that borrow a row and give it back, row and screen clearing, fixed-width number
 * text, hex parsing, and file lookup that ignores letter case. SeenDisplay keeps the last drawn
 * screen, so a test can compare what was shown while a box waited with the screen after the call
 * returned. Helpers that end the run throw ProgramExit, and the tests catch it and read its how
 * tag.
 */
#include "console/console_helpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "console/program_exit.h"
#include "tests/console/console_fixture.h"
#include "tests/support/temp_folder.h"

namespace k7q {
namespace {

using testing::ConsoleFixture;
namespace fs = std::filesystem;

// Columns are 1-based and both ends are inclusive: cols(s, 24, 2, 80) takes substr(1, 79), the 79
// characters of columns 2 to 80.
std::string cols(const Screen& s, int row, int from, int to) { return s.rowText(row).substr(from - 1, to - from + 1); }

// The second bytes 0x76, 0x77 and 0x75 are ASCII v, w and u, so upper-casing them gives 0x56, 0x57
// and 0x55; that is why Shift+F3 reads as the same token as Ctrl+PgDn. 0xE4, '`' just below a and
// '{' just above z lie outside a to z and keep their values.
TEST(Keys, UpperKeyChangesOnlyLettersAToZ) {
    EXPECT_EQ(upperKey("\xFF\x76"), KeyCtlPd);    // Ctrl+PgDn
    EXPECT_EQ(upperKey("\xFF\x56"), KeyCtlPd);    // Shift+F3: the same token
    EXPECT_EQ(upperKey("\xFF\x77"), KeyCtlHome);  // Ctrl+Home
    EXPECT_EQ(upperKey("\xFF\x75"), KeyCtlEnd);   // Ctrl+End
    EXPECT_EQ(upperKey("\xFF\x8D"), KeyCtlUp);
    EXPECT_EQ(upperKey("q"), "Q");
    EXPECT_EQ(upperKey("\xE4z{`"), "\xE4Z{`");
}

// A key queued at the start is not seen before the first 10 ms pause. A key due at 500 ms comes
// back before 520 on the clock, exactly as typed.
TEST(Keys, WaitKeyPollsUntilAKeyAndReturnsItAsRead) {
    ConsoleFixture f;
    f.keys.push(std::string(KeyUp));
    EXPECT_EQ(WaitKey(f.console), KeyUp);
    EXPECT_EQ(f.clock.nowMs(), 10);  // a waiting key comes after the first 10 ms pause

    f.keys.push("q", 500);
    EXPECT_EQ(WaitKey(f.console), "q");  // not upper-cased
    EXPECT_GE(f.clock.nowMs(), 500);
    EXPECT_LT(f.clock.nowMs(), 520);
}

// With "abc" on row 5, the prompt lands on row 6 and the cursor ends at row 8, column 1; of the
// two queued keys only x is taken, leaving y.
TEST(Keys, PressAnyKeyPrintsPromptBetweenEmptyLinesAndTakesTheKey) {
    ConsoleFixture f;
    f.screen().locate(5, 1);
    f.screen().print("abc");
    f.keys.push("x");
    f.keys.push("y");
    PressAnyKey(f.console);
    EXPECT_EQ(cols(f.display.seen, 6, 1, 26), "Press any key to continue ");
    EXPECT_EQ(f.screen().row(), 8);
    EXPECT_EQ(f.screen().column(), 1);
    EXPECT_EQ(f.keys.remaining(), 1u);
}

// A caller's screen: yellow on blue, cursor at (5, 7), row 24 full of dots
// and a marker in column 80 that no message may touch.
ConsoleFixture& callerScreen(ConsoleFixture& f) {
    // The dots and the Z are drawn in green on black, unlike the yellow on blue left current, so a
    // test can tell the caller's colours from the row's old ones.
    Screen& s = f.screen();
    s.setColours(Green, Black);
    s.locate(24, 1);
    s.print(std::string(79, '.'));
    s.print("Z");
    s.setColours(Yellow, Blue);
    s.locate(5, 7);
    return f;
}

// " Disk full" takes columns 2 to 11 and the cursor waits at 13. After the call, row 24 is blank
// in the caller's yellow on blue from column 1 to 79, including column 1, which the box never
// drew. Column 80 keeps its green-on-black Z, and msgSlots[24] holds the colours and cursor the
// box saved.
TEST(MsgBox, ShowsTheLineWaitsAndPutsBackRowColoursAndCursor) {
    ConsoleFixture f;
    callerScreen(f);
    f.keys.push("x");
    EXPECT_EQ(MsgBox(f.console, 24, LightRed, White, "Disk full", 0), "x");

    const Screen& seen = f.display.seen;  // while the box waited
    EXPECT_EQ(cols(seen, 24, 1, 1), ".");
    // A leading space, 9 letters and 68 spaces fill the 78 columns 2 to 79, followed by the Z in
    // column 80.
    EXPECT_EQ(cols(seen, 24, 2, 80), " Disk full" + std::string(68, ' ') + "Z");
    for (int c = 2; c <= 79; ++c) {
        EXPECT_EQ(seen.cell(24, c).fg, White) << c;
        EXPECT_EQ(seen.cell(24, c).bg, LightRed) << c;
    }
    EXPECT_EQ(seen.row(), 24);
    EXPECT_EQ(seen.column(), 13);  // two columns past the text

    const Screen& s = f.screen();
    EXPECT_EQ(cols(s, 24, 1, 79), std::string(79, ' '));
    for (int c = 1; c <= 79; ++c) {
        EXPECT_EQ(s.cell(24, c).fg, Yellow) << c;
        EXPECT_EQ(s.cell(24, c).bg, Blue) << c;
    }
    EXPECT_EQ(s.cell(24, 80), (Cell{'Z', Green, Black}));
    EXPECT_EQ(s.row(), 5);
    EXPECT_EQ(s.column(), 7);
    EXPECT_EQ(s.foreground(), Yellow);
    EXPECT_EQ(s.background(), Blue);
    const MsgSlot slot = f.console.msgSlots[24];
    EXPECT_EQ(slot.fg, Yellow);
    EXPECT_EQ(slot.bg, Blue);
    EXPECT_EQ(slot.row, 5);
    EXPECT_EQ(slot.column, 7);
}

// The cursor stops two columns past the text but never beyond column 80. Length 0 puts the space
// in column 2 and the cursor at 4; length 75 ends in column 77 with the cursor at 79. From length
// 76 on the cursor is held at 80, and any text past 77 characters is dropped.
TEST(MsgBox, LongTextsAreCutAt77AndLeaveTheCursorInColumn80) {
    struct Case {
        std::size_t length;
        int cursorColumn;
    };
    for (const Case c : {Case{0, 4}, Case{75, 79}, Case{76, 80}, Case{77, 80}, Case{120, 80}}) {
        ConsoleFixture f;
        std::string text;
        for (std::size_t i = 0; i < c.length; ++i) text.push_back(static_cast<char>('A' + i % 26));
        f.keys.push("x");
        MsgBox(f.console, 24, LightRed, White, text, 0);
        const Screen& seen = f.display.seen;
        // The expected row is a space and at most 77 characters, padded to the 78 columns 2 to 79.
        std::string shown = " " + text.substr(0, 77);
        shown.resize(78, ' ');
        EXPECT_EQ(cols(seen, 24, 2, 79), shown) << c.length;
        EXPECT_EQ(seen.row(), 24) << c.length;
        EXPECT_EQ(seen.column(), c.cursorColumn) << c.length;
        EXPECT_EQ(seen.rowText(25), std::string(80, ' ')) << "nothing wraps: " << c.length;
    }
}

// Home throws ProgramExit with how "home" after clearing every cell to a light grey space on
// black, and the x behind it stays queued.
TEST(MsgBox, HomeEndsTheRunOnACleanScreen) {
    ConsoleFixture f;
    callerScreen(f);
    f.keys.push(std::string(KeyHome));
    f.keys.push("x");
    try {
        MsgBox(f.console, 24, LightRed, White, "Fatal", 0);
        FAIL() << "Home must end the run";
    } catch (const ProgramExit& e) {
        EXPECT_EQ(e.how, "home");
    }
    const Screen& s = f.screen();
    for (int r = 1; r <= ScreenRows; ++r) {
        for (int c = 1; c <= ScreenCols; ++c) ASSERT_EQ(s.cell(r, c), (Cell{' ', LightGrey, Black})) << r << "," << c;
    }
    EXPECT_EQ(f.keys.remaining(), 1u);
}

// Only Home itself ends a box. End comes back as an ordinary answer, and ErrMsg takes the raw
// Ctrl+Home token as an ordinary key, drawing its text on row 24 in white on light red.
TEST(MsgBox, EndAndUpperCaseHomeLikeTokensAreOrdinaryAnswers) {
    ConsoleFixture f;
    f.keys.push(std::string(KeyEnd));
    EXPECT_EQ(MsgBox(f.console, 24, LightRed, White, "x", 0), KeyEnd);
    f.keys.push("\xFF\x77");  // Ctrl+Home as read is not Home
    ErrMsg(f.console, "Bad");
    EXPECT_EQ(f.keys.remaining(), 0u);
    EXPECT_EQ(cols(f.display.seen, 24, 2, 5), " Bad");
    EXPECT_EQ(f.display.seen.cell(24, 2), (Cell{' ', White, LightRed}));
}

// A timed box waits its whole 1000 ms even when Home arrives at 200, and returns Home instead of
// ending the run. The second box runs from 1000 to 2000, so a key due at 2500 misses it: the box
// returns an empty string and the key stays queued.
TEST(MsgBox, TimedBoxRunsItsFullPauseAndTakesHomeAsAnOrdinaryKey) {
    ConsoleFixture f;
    callerScreen(f);
    f.keys.push(std::string(KeyHome), 200);
    EXPECT_EQ(MsgBox(f.console, 24, LightRed, White, "Loading", 1000), KeyHome);
    EXPECT_EQ(f.clock.nowMs(), 1000);
    EXPECT_EQ(cols(f.display.seen, 24, 2, 9), " Loading");
    EXPECT_EQ(cols(f.screen(), 24, 1, 79), std::string(79, ' '));
    EXPECT_EQ(f.screen().row(), 5);

    f.keys.push("late", 2500);
    EXPECT_EQ(MsgBox(f.console, 24, LightRed, White, "Loading", 1000), "");
    EXPECT_EQ(f.clock.nowMs(), 2000);
    EXPECT_EQ(f.keys.remaining(), 1u);
}

// Columns 1 to 79 take the current white on red, column 80 keeps its old # in light grey on black,
// and the cursor moves to the start of the cleared row.
TEST(ConsoleRows, ClearRowBlanksColumns1To79InCurrentColours) {
    ConsoleFixture f;
    Screen& s = f.screen();
    s.locate(10, 1);
    s.print(std::string(80, '#'));
    s.setColours(White, Red);
    s.locate(3, 3);
    ClearRow(f.console, 10);
    EXPECT_EQ(s.rowText(10), std::string(79, ' ') + "#");
    EXPECT_EQ(s.cell(10, 79), (Cell{' ', White, Red}));
    EXPECT_EQ(s.cell(10, 80), (Cell{'#', LightGrey, Black}));
    EXPECT_EQ(s.row(), 10);
    EXPECT_EQ(s.column(), 1);
}

TEST(ConsoleRows, ResetScreenClearsLightGreyOnTheDefaultBackground) {
    ConsoleFixture f;
    // The cleared background comes from console.defaultBackground, not from the colours current at
    // the call.
    f.console.defaultBackground = Blue;
    f.screen().setColours(Yellow, Red);
    f.screen().print("text");
    ResetScreen(f.console);
    EXPECT_EQ(f.screen().cell(1, 1), (Cell{' ', LightGrey, Blue}));
    EXPECT_EQ(f.screen().cell(25, 80), (Cell{' ', LightGrey, Blue}));
    EXPECT_EQ(f.screen().foreground(), LightGrey);
}

// Only the low digits are kept: 0x1234 at width 2 gives 34, and -1 gives FF, the low byte of its
// 32-bit form.
TEST(Numbers, HexTextKeepsTheLowDigitsInUpperCase) {
    EXPECT_EQ(hexText(0x7F1000, 6), "7F1000");
    EXPECT_EQ(hexText(0x10000, 6), "010000");
    EXPECT_EQ(hexText(0x6a, 2), "6A");
    EXPECT_EQ(hexText(0x0, 2), "00");
    EXPECT_EQ(hexText(0x1234, 2), "34");
    EXPECT_EQ(hexText(-1, 2), "FF");
}

// Positive numbers too wide become E's, so 10000 at width 4 gives EEEE. Negative numbers instead
// keep the minus and the low width - 1 digits, zero-padded: -1234 at width 3 gives -34, and
// INT_MIN at width 12 gives -02147483648. Width 0 gives an empty string.
TEST(Numbers, FmtIntWritesExactlyWidthCharacters) {
    struct Case {
        std::int32_t value;
        int width;
        const char* text;
    };
    const Case cases[] = {
        {0, 4, "0000"},       {9999, 4, "9999"},   {10000, 4, "EEEE"}, {7, 3, "007"},
        {999, 3, "999"},      {1000, 3, "EEE"},    {-5, 3, "-05"},     {-1234, 3, "-34"},
        {-1, 1, "-"},         {123, 2, "EE"},      {2147483647, 10, "2147483647"},
        {2147483647, 12, "002147483647"},          {-2147483647 - 1, 4, "-648"},
        {-2147483647 - 1, 12, "-02147483648"},     {5, 0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(FmtInt(c.value, c.width), c.text) << c.value << " width " << c.width;
}

// Leading spaces are dropped, then every other character, space or x included, counts as 0 unless
// it is a hex digit. So "1 f" reads as 1, 0, F = 0x10F and "0x7F" as 0x007F. Eight F's wrap to -1,
// and row 1 stays blank because valid text prints nothing.
TEST(Numbers, HexStrToIntReadsUpToEightCharactersOthersCountingAsZero) {
    ConsoleFixture f;
    struct Case {
        const char* text;
        std::int32_t value;
    };
    const Case cases[] = {
        {"  1f", 31},        {"1 f", 0x10F},     {"0x7F", 0x7F},   {"FFFFFFFF", -1},
        {"7fffffff", 0x7FFFFFFF}, {"        12345678", 0x12345678}, {"g", 0},  {"AbCd", 0xABCD},
    };
    for (const Case& c : cases) EXPECT_EQ(HexStrToInt(f.console, c.text), c.value) << c.text;
    EXPECT_EQ(f.screen().rowText(1), std::string(80, ' '));
}

TEST(Numbers, HexStrToIntEndsTheRunOnEmptyOrTooLongText) {
    // Empty or all-space text fails, as do nine digits and ten digits behind a leading space; the
    // last case shows that leading spaces do not count toward the eight. The message is printed at
    // the cursor, (3, 5) here, and the cursor moves on to the next row.
    for (const char* text : {"", "   ", "123456789", " 0000000001"}) {
        ConsoleFixture f;
        f.screen().locate(3, 5);
        try {
            HexStrToInt(f.console, text);
            ADD_FAILURE() << "'" << text << "' must end the run";
        } catch (const ProgramExit& e) {
            EXPECT_EQ(e.how, "hex");
        }
        EXPECT_EQ(cols(f.screen(), 3, 5, 26), "Too long hexa string! ");
        EXPECT_EQ(f.screen().row(), 4);
    }
}

class Files : public ::testing::Test {
protected:
    // folder.log is a folder with a file-like name and .hidden is a dot file, so the lookups below
    // can show that neither is found as a file.
    void SetUp() override {
        fs::create_directories(dir / "Sub");
        fs::create_directories(dir / "folder.log");
        touch(dir / "Report.LOG");
        touch(dir / ".hidden");
        touch(dir / "Sub" / "Data.Bin");
    }
    static void touch(const fs::path& p) { std::ofstream(p) << "x"; }
    std::string at(const std::string& name) const { return (dir / name).string(); }

    test::TempFolder temp{"k7q_files"};
    // A reference into temp's path; it is declared after temp, so it is initialised after temp
    // exists.
    const fs::path& dir = temp.path();
};

TEST_F(Files, FileExistsFindsPlainFilesOnlyAndIgnoresLetterCase) {
    struct Case {
        std::string path;
        bool found;
    };
    const Case cases[] = {
        {at("Report.LOG"), true},
        {at("report.log"), true},
        {at("REPORT.LOG"), true},
        {at("sub/data.bin"), true},  // the folder in another case too
        {at("SUB/DATA.BIN"), true},
        {at("Sub"), false},          // a folder
        {at("folder.log"), false},   // a folder, whatever its name
        {at(".hidden"), false},
        {at("missing.log"), false},
        {at("nofolder/Report.LOG"), false},
        {at("*.log"), false},        // found, but its tail does not spell Report.LOG
        {at("R?port.*"), false},
        {at("*Report.LOG"), true},   // tail equals the found name
        {at("*.hidden"), false},
        {at(""), false},             // the folder itself
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(FileExists(c.path), c.found) << c.path;
}

// The result is the name as stored on disk, with each part's letter case as found. A pattern such
// as *.log resolves to Report.LOG, and no match at all gives nullopt.
TEST_F(Files, ResolveFileGivesTheFileOnDisk) {
    EXPECT_EQ(resolveFile(at("REPORT.log")), dir / "Report.LOG");
    EXPECT_EQ(resolveFile(at("sub/DATA.BIN")), dir / "Sub" / "Data.Bin");
    EXPECT_EQ(resolveFile(at("*.log")), dir / "Report.LOG");
    EXPECT_EQ(resolveFile(at("nothing*")), std::nullopt);

    // An exact name wins over a name in another case.
    touch(dir / "report.log");
    // With report.log and Report.LOG side by side, each exact spelling finds its own file.
    EXPECT_EQ(resolveFile(at("report.log")), dir / "report.log");
    EXPECT_EQ(resolveFile(at("Report.LOG")), dir / "Report.LOG");
}

// Relative names come back relative. EXPECT checks do not leave the test, so the last line sets
// the current folder back even after a failure.
TEST_F(Files, RelativeNamesAreLookedUpInTheCurrentFolder) {
    const fs::path before = fs::current_path();
    fs::current_path(dir);
    EXPECT_TRUE(FileExists("report.log"));
    EXPECT_EQ(resolveFile("report.log"), fs::path("Report.LOG"));
    EXPECT_EQ(resolveFile("SUB/data.bin"), fs::path("Sub/Data.Bin"));
    EXPECT_FALSE(FileExists(".hidden"));
    fs::current_path(before);
}

}  // namespace
}  // namespace k7q
