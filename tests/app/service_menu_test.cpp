/*
 * Drives the service menu of the reflash program through a simulated board, a scripted keyboard
 * and a virtual clock, then checks what each run leaves behind. The evidence is the screen
 * captured at every key taken, the printed lines, the board's access trace and counters, and the
 * log files left in the run's folder. Helpers reduce these records to simple facts, such as how
 * often the menu was drawn or whether a log viewer or the update-failure screen appeared, and the
 * tests compare those facts with expected values. A parameterized table covers each menu entry.
 * Standalone tests cover drawing details, the order of steps in the full job, keys taken during
 * pauses and the debug loop.
 */
#include "app/service_menu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/driver.h"
#include "device/board_registers.h"
#include "spi/spi_xfer.h"
#include "tests/support/program_run.h"
#include "tests/support/sim_window.h"
#include "tests/support/temp_folder.h"

namespace k7q::test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;

// expectMenu draws this at column 3 of row 22, and Banner2 at column 3 of row 23, white on light
// red; the leading and trailing spaces are cells the screen must hold too.
const std::string Banner1 = " In case of bad use of this Software, or in case of Power Supply Failure   ";
const std::string Banner2 = " during update, the unit will be unusable and must be returned to factory! ";

// The menu as the operator must see it, cell by cell: entry lines in the
// colours the screen was cleared in, the banner white on light red, the
// values yellow on black.
void expectMenu(const Screen& s, int fg, int bg, const std::string& path, const std::string& file,
                const std::string& date, int running) {
    // Indexed from zero, while put and Screen::cell use 1-based rows and columns, so every access
    // subtracts one.
    std::array<std::array<Cell, 80>, 25> want{};
    // Every cell starts blank in the clear colours, so any cell the menu does not write must still
    // be a blank in those colours.
    for (auto& row : want) row.fill(Cell{' ', static_cast<std::uint8_t>(fg), static_cast<std::uint8_t>(bg)});
    // Writes text left to right from a 1-based position; callers keep it inside the 80 columns,
    // e.g. the identifier at column 48 fills columns 48 to 51.
    const auto put = [&](int row, int column, const std::string& text, int f, int b) {
        for (std::size_t i = 0; i < text.size(); ++i)
            want[static_cast<std::size_t>(row - 1)][static_cast<std::size_t>(column - 1) + i] =
                Cell{static_cast<std::uint8_t>(text[i]), static_cast<std::uint8_t>(f), static_cast<std::uint8_t>(b)};
    };
    // Pads with spaces so the right-hand text starts at a fixed column: " <L> Load SPI Flash" has
    // 19 characters, and padding it to 34 puts "Current RBF:" at column 35.
    const auto padded = [](std::string text, std::size_t width) {
        text.resize(width, ' ');
        return text;
    };
    // Rows 1 to 15 in order; the first three rows carry their labels at column 35 after 34 spaces,
    // and an empty string leaves its row blank.
    const std::string lines[15] = {
        std::string(34, ' ') + "Path:",
        std::string(34, ' ') + "File:",
        std::string(34, ' ') + "Date:",
        padded(" <C> Check SPI Flash", 39),
        padded(" <L> Load SPI Flash", 34) + "Current RBF:",
        "",
        "",
        padded(" <R> XT bus Reset", 34) + "<1> SPI 1MB Flash test",
        padded(" <U> SPI dump 24bit", 34) + "<4> SPI 4MB Flash test",
        padded(" <P> GP Debug", 34) + "<8> SPI 8MB Flash test",
        padded(" <Q> Quit", 34) + "<F> SPI 4MB Fast  test",
        "",
        "",
        " <A> SPI Fast test + Prg + Chk + XT Bus reset",
        " <B> Prg + Chk",
    };
    // The entry lines go down first, so the later puts overwrite them: the title and the dashes
    // replace leading spaces of rows 1 and 2.
    for (int row = 1; row <= 15; ++row) put(row, 1, lines[row - 1], fg, bg);
    put(1, 1, "K7Q Base Reflash (1.5)", fg, bg);
    put(2, 1, std::string(23, '-'), fg, bg);
    put(22, 3, Banner1, White, LightRed);
    put(23, 3, Banner2, White, LightRed);
    // Values start at column 41, one blank after the five-letter labels that occupy columns 35 to
    // 39.
    put(1, 41, path, Yellow, Black);
    put(2, 41, file, Yellow, Black);
    put(3, 41, date, Yellow, Black);
    char id[8];
    // Two upper-case hex digits after "0x", e.g. 0x5C becomes "0x5C"; column 48 leaves one blank
    // after "Current RBF:", which ends at column 46.
    std::snprintf(id, sizeof id, "0x%02X", running);
    put(5, 48, id, Yellow, Black);

    // Every mismatch is counted, but only the first five are reported with a screen dump so a
    // badly drawn screen does not flood the output; the final check fails for any count.
    int wrong = 0;
    for (int row = 1; row <= 25; ++row) {
        for (int column = 1; column <= 80; ++column) {
            const Cell& got = s.cell(row, column);
            const Cell& w = want[static_cast<std::size_t>(row - 1)][static_cast<std::size_t>(column - 1)];
            if (got == w) continue;
            if (++wrong <= 5)
                ADD_FAILURE() << "row " << row << " column " << column << ": '" << got.ch << "' " << int(got.fg)
                              << "/" << int(got.bg) << ", want '" << w.ch << "' " << int(w.fg) << "/" << int(w.bg)
                              << "\n" << screenText(s);
        }
    }
    EXPECT_EQ(wrong, 0);
    // The menu hides the cursor while it waits for a key.
    EXPECT_FALSE(s.cursorVisible());
}

// Every line the program printed, whether or not a draw caught it.
class PrintedLines final : public ScreenObserver {
public:
    // Text accumulates until a line break, a cursor move or a clear ends the line, so pieces
    // printed at different positions become separate entries.
    void printed(std::string_view text) override { current_ += text; }
    void lineBreak() override { flush(); }
    void moved(int, int) override { flush(); }
    void cleared() override { flush(); }
    const std::vector<std::string>& lines() {
        // Flushes first so a line still being printed is included in the result.
        flush();
        return lines_;
    }

private:
    void flush() {
        // Empty pieces are dropped, so back-to-back breaks or moves add no empty entries.
        if (!current_.empty()) lines_.push_back(current_);
        current_.clear();
    }
    std::string current_;
    std::vector<std::string> lines_;
};

// Runs K7qBas_SPI /MENU and keeps every line printed.
std::string runMenu(ProgramRun& run, PrintedLines& printed) {
    // The observer must be attached after prepare builds the program and before call runs it;
    // otherwise the first lines would be missed.
    Program& p = run.prepare();
    p.console.screen.setObserver(&printed);
    const std::vector<std::string> args{"/MENU"};
    return run.call([&](Program& program) { runProgram(program, args); });
}

void preloadImage(ProgramRun& run) {
    const auto expected = run.expectedFlash();
    // Writes the expected image straight into the simulated flash, so the Check entry finds
    // matching content and its case expects no erases.
    std::copy(expected.begin(), expected.end(), run.board().flashForTest().begin());
}

bool flashHoldsImage(ProgramRun& run) {
    const auto expected = run.expectedFlash();
    // Compares only the image's length from the start of flash; bytes beyond it are not checked.
    return std::equal(expected.begin(), expected.end(), run.board().flash().begin());
}

bool sawViewerOf(const ProgramRun& run, std::string_view name) {
    // Keys are counted from 1; each captured screen is the one shown when that key was taken.
    for (int k = 1; k <= run.keysTaken(); ++k) {
        const Screen& s = run.screenAtKey(k);
        // The name on row 1 together with a blue background at row 2, column 2 marks a viewer; the
        // menu's own "File:" sits on row 2.
        if (findRow(s, "File: " + std::string(name)) == 1 && s.cell(2, 2).bg == Blue) return true;
    }
    return false;
}

bool sawUpdateFailure(const ProgramRun& run) {
    // The message must start at column 3 of row 6 on a screen seen at some key.
    for (int k = 1; k <= run.keysTaken(); ++k)
        if (findColumn(run.screenAtKey(k), 6, " Update Failure - Do not Reset or Switch Off Unit") == 3) return true;
    return false;
}

// The log and text files the run left in the program's folder.
std::set<std::string> logFiles(const ProgramRun& run) {
    // A set, so a test's expectation ignores the order in which the folder is listed.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(run.folder())) {
        const std::string ext = entry.path().extension().string();
        // Only .log and .txt files count, so the image and configuration files written for the run
        // are ignored.
        if (ext == ".log" || ext == ".txt") names.insert(entry.path().filename().string());
    }
    return names;
}

// Counts keys taken while the menu's last entry line stood on row 15, i.e. how many times the menu
// waited for a key.
int menuDrawingsAtKeys(const ProgramRun& run) {
    int n = 0;
    for (int k = 1; k <= run.keysTaken(); ++k)
        if (rowTrimmed(run.screenAtKey(k), 15) == " <B> Prg + Chk") ++n;
    return n;
}

TEST(ServiceMenu, FirstDrawingShowsTheEntriesTheImageAndTheRunningIdentifier) {
    // An empty path keeps the image beside the program, and the menu then shows "EXE Path";
    // "images" puts it in a subfolder.
    for (const std::string path : {"", "images"}) {
        SCOPED_TRACE("path '" + path + "'");
        RunSetup setup;
        setup.board.runningId = 0x5C;
        setup.sampleFiles = false;
        ProgramRun run(setup);
        // The image's file name gets the path as a prefix only when the path is not empty.
        run.writeImage({.dataLength = 0x1000}, (path.empty() ? "" : path + "/") + "K7qBase_A3.jic");
        run.writeCfg(sample::cfgText(path, "K7qBase_A3.jic"));
        run.board().record(true);
        EXPECT_EQ(run.run({"/MENU"}), "exit");
        ASSERT_EQ(run.keysTaken(), 1);  // the keyboard's end, taken as Q
        expectMenu(run.screenAtKey(1), LightGrey, Black, path.empty() ? "EXE Path" : path, "K7qBase_A3.jic",
                   run.program().FpgaFileDate, 0x5C);
        // Once the menu is left, the cursor is shown again and the entry lines are gone.
        EXPECT_TRUE(run.screen().cursorVisible());
        EXPECT_EQ(findRow(run.screen(), "<Q> Quit"), 0);
        // Drawing the menu and quitting leave no log behind.
        EXPECT_TRUE(logFiles(run).empty());
    }
}

TEST(ServiceMenu, ReadsTheRunningIdentifierAtEveryDrawing) {
    ProgramRun run;
    run.keys().push("x");
    run.keys().push("\xFF\x3B");  // F1
    run.board().record(true);
    EXPECT_EQ(run.run({"/MENU"}), "exit");
    // Three drawings: the first one, the one after "x" and the one after F1.
    EXPECT_EQ(menuDrawingsAtKeys(run), 3);
    int identifierReads = 0;
    const auto& trace = run.board().trace();
    // A data-port read that directly follows the write selecting RbfIdSel is one identifier read;
    // there must be exactly one per drawing.
    for (std::size_t i = 1; i < trace.size(); ++i)
        if (trace[i - 1] == sim::Access{FpgaPortSelect, true, RbfIdSel} && trace[i].offset == FpgaPortData &&
            !trace[i].write)
            ++identifierReads;
    EXPECT_EQ(identifierReads, 3);
}

TEST(ServiceMenu, AfterAFailedLoadTheMenuStandsOnLightRedUntilTheNextKey) {
    RunSetup setup;
    setup.board.runningId = 0x11;
    // An unexpected JEDEC identifier makes the Load entry fail.
    setup.board.faults.wrongId = sim::JedecId{0x12, 0x34, 0x56};
    ProgramRun run(setup);
    run.keys().push("L");
    run.keys().push(" ");       // PrgFlash's message about the flash
    run.keys().push("\x1B");    // leaves the log viewer
    run.keys().push(" ");       // the update-failure screen
    run.keys().push("x");       // no entry: the menu is drawn again
    EXPECT_EQ(run.run({"/MENU"}), "exit");
    // Six keys: the five pushed here plus the keyboard's end, which the menu takes as Q.
    ASSERT_EQ(run.keysTaken(), 6);
    EXPECT_NE(findRow(run.screenAtKey(3), "File: K7qBas_Prg.log"), 0);
    EXPECT_EQ(findColumn(run.screenAtKey(4), 13, " Press any Key to Continue "), 26);
    const std::string date = run.program().FpgaFileDate;
    // The menu drawn right after the failure stands in white on light red; after the next key it
    // returns to light grey on black.
    expectMenu(run.screenAtKey(5), White, LightRed, "EXE Path", "K7qBase_A3.jic", date, 0x11);
    expectMenu(run.screenAtKey(6), LightGrey, Black, "EXE Path", "K7qBase_A3.jic", date, 0x11);
}

// One table row: the entry's setup and what the run must leave, in field order.
struct EntryCase {
    std::string name;
    std::function<void(ProgramRun&)> prepare;  // board and keys after the entry's key
    std::string log;                           // the one log file left, empty for none
    std::string logHolds;                      // a line that log holds
    bool viewer;  // an empty log (a clean self-test) is shown as nothing
    bool updateFailure;
    // A count of zero or more must match exactly.
    int flashErases;  // -1: some
    int resetPulses;
};

// Gives each generated test its table name as a suffix.
std::string caseName(const ::testing::TestParamInfo<EntryCase>& info) { return info.param.name; }
// Failure messages print the case name rather than the raw bytes of the struct.
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class MenuEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(MenuEntry, WritesItsOwnLogAndShowsWhatTheTableSays) {
    const EntryCase& c = GetParam();
    ProgramRun run;
    c.prepare(run);
    PrintedLines printed;
    EXPECT_EQ(runMenu(run, printed), "exit");

    if (c.log.empty()) {
        EXPECT_TRUE(logFiles(run).empty());
    } else {
        EXPECT_EQ(logFiles(run), std::set<std::string>{c.log});
        if (!c.logHolds.empty()) {
            EXPECT_THAT(run.logLines(c.log), Contains(c.logHolds));
        }
    }
    // A viewer is only looked for when the case names a log; without a log, viewer must be false.
    EXPECT_EQ(c.log.empty() ? false : sawViewerOf(run, c.log), c.viewer);
    EXPECT_EQ(sawUpdateFailure(run), c.updateFailure);
    if (c.flashErases >= 0) {
        EXPECT_EQ(run.board().counts().sectorErases, static_cast<std::uint64_t>(c.flashErases));
    } else {
        EXPECT_GT(run.board().counts().sectorErases, 0u);
    }
    EXPECT_EQ(run.board().xtResetPulses(), c.resetPulses);
    // Every entry except Quit returns to the menu, so it is drawn at least twice.
    EXPECT_GE(menuDrawingsAtKeys(run), c.name == "Quit" ? 1 : 2) << "the menu comes back after the entry";
    EXPECT_FALSE(run.program().console.changingFlash);
}

// A key due well after the job keeps the keyboard open through a flash test.
void later(ProgramRun& run, std::string key) { run.keys().push(std::move(key), run.clock().nowMs() + 20000); }

// E.g. Load must leave only K7qBas_Prg.log with two sector erases, no viewer and no update-failure
// screen; EightMegabyteTest erases 128 sectors.
INSTANTIATE_TEST_SUITE_P(
    Entries, MenuEntry,
    ::testing::Values(
        EntryCase{"CheckOfAGoodFlash", [](ProgramRun& r) { preloadImage(r); r.keys().push("C"); },
                  "K7qBas_Chk.log", "  Data FPGA OK", false, false, 0, 0},
        EntryCase{"CheckWithErrorsShowsTheLogOnly", [](ProgramRun& r) { r.keys().push("c"); },
                  "K7qBas_Chk.log", "  --- Check K7Q Base Flash Content ---", true, false, 0, 0},
        EntryCase{"Load", [](ProgramRun& r) { r.keys().push("L"); }, "K7qBas_Prg.log",
                  "  --- Program K7Q Base Flash Content ---", false, false, 2, 0},
        EntryCase{"LoadOfAnUnknownChip",
                  [](ProgramRun& r) {
                      r.board().config().faults.wrongId = sim::JedecId{1, 2, 3};
                      r.keys().push("l");
                  },
                  "K7qBas_Prg.log", "  --- Program K7Q Base Flash Content ---", true, true, 0, 0},
        EntryCase{"ProgramAndCheck", [](ProgramRun& r) { r.keys().push("B"); }, "K7qBas_All.log", "  Data FPGA OK",
                  false, false, 2, 0},
        EntryCase{"ProgramAndCheckWithAStuckByte",
                  [](ProgramRun& r) {
                      // A byte stuck at 0x10 spoils programming, so the check shows the log and
                      // the update-failure screen follows.
                      r.board().config().faults.stuckBitsMask = 0xFF;
                      r.board().config().faults.stuckBitsAddress = 0x10;
                      r.keys().push("b");
                  },
                  "K7qBas_All.log", "  --- Program K7Q Base Flash Content ---", true, true, 2, 0},
        EntryCase{"XtBusReset", [](ProgramRun& r) { r.keys().push("r"); }, "", "", false, false, 0, 1},
        EntryCase{"OneMegabyteTestCutShort",
                  [](ProgramRun& r) {
                      r.keys().push("1");
                      // The case expects exactly one sector erase as a result.
                      r.keys().push("k");  // ends the test after its first sector
                  },
                  "K7qBas_Tst.txt", "", false, false, 1, 0},
        EntryCase{"FourMegabyteTestCutShort",
                  [](ProgramRun& r) {
                      r.keys().push("4");
                      r.keys().push("k");
                  },
                  "K7qBas_Tst.txt", "", false, false, 1, 0},
        EntryCase{"EightMegabyteTest",
                  [](ProgramRun& r) {
                      r.keys().push("8");
                      // The escape key comes well after the test and leaves the viewer if one
                      // opens.
                      later(r, "\x1B");
                  },
                  "K7qBas_Tst.txt", "", false, false, 128, 0},
        EntryCase{"FastTest",
                  [](ProgramRun& r) {
                      r.keys().push("f");
                      later(r, "\x1B");
                  },
                  "K7qBas_Tst.txt", "", false, false, 4, 0},
        EntryCase{"FastTestThatFails",
                  [](ProgramRun& r) {
                      // Here the fast test fails, so its log is shown, but no update-failure
                      // screen appears.
                      r.board().config().faults.stuckBitsMask = 0xFF;
                      r.board().config().faults.stuckBitsAddress = 0x1F0010;
                      r.keys().push("F");
                      later(r, " ");     // the test's failure message
                      later(r, "\x1B");  // the viewer
                  },
                  "K7qBas_Tst.txt", "", true, false, 4, 0},
        EntryCase{"DumpEntry", [](ProgramRun& r) { r.keys().push("u"); }, "", "", false, false, 0, 0},
        EntryCase{"Quit", [](ProgramRun& r) { r.keys().push("q"); }, "", "", false, false, 0, 0}),
    caseName);

TEST(ServiceMenu, SelfTestsShowTheirHeaderBeforeTheLog) {
    // The "8" test checks 1% of each page instead of 100%, and the "F" test adds "- Check Only 4
    // Pages".
    for (const auto& [key, header] : std::vector<std::pair<std::string, std::string>>{
             {"1", "Test 8MB SPI FLASH: Chk1024KB  (64K page tested at100%)"},
             {"4", "Test 8MB SPI FLASH: Chk4096KB  (64K page tested at100%)"},
             {"8", "Test 8MB SPI FLASH: Chk8192KB  (64K page tested at1%)"},
             {"F", "Test 8MB SPI FLASH: Chk4096KB  (64K page tested at100%) - Check Only 4 Pages"}}) {
        SCOPED_TRACE(key);
        ProgramRun run;
        run.keys().push(key);
        // Stopping early is enough: the header is printed before the first sector is tested.
        run.keys().push("k");  // ends the test after its first sector
        EXPECT_EQ(run.run({"/MENU"}), "exit");
        EXPECT_TRUE(run.sawText(header));
    }
}

TEST(ServiceMenu, FullJobOnAGoodFlashTestsProgramsChecksAndPulsesTheXtBusOnce) {
    ProgramRun ordered;
    ordered.keys().push("A");
    later(ordered, "\x1B");
    ordered.board().record(true);
    PrintedLines printed;
    EXPECT_EQ(runMenu(ordered, printed), "exit");

    EXPECT_TRUE(flashHoldsImage(ordered));
    // Four erases from the fast test and two from programming, as the separate FastTest and Load
    // cases show.
    EXPECT_EQ(ordered.board().counts().sectorErases, 4u + 2u);
    std::vector<int> resetWrites;
    for (const auto& a : ordered.board().trace())
        if (a.offset == XtBusResetReg && a.write) resetWrites.push_back(a.value);
    // Released at start-up and at the menu's entry, then the one pulse.
    EXPECT_THAT(resetWrites, ElementsAre(0x00, 0x00, 0xFF, 0x00));
    const auto lines = printed.lines();
    // Lines printed at the cursor: "Check SPI" follows the menu's last value on its row.
    const auto at = [&](const std::string& text) {
        // Index of the first line ending with the text, or lines.size() when none does, so
        // comparing with size tells whether the text was printed.
        return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(text); }) -
               lines.begin();
    };
    EXPECT_LT(at("Check SPI"), at("Prg Flash"));
    EXPECT_LT(at("Prg Flash"), at("Check Flash"));
    EXPECT_LT(at("Check Flash"), at("Reset XT Bus"));
    EXPECT_LT(at("Reset XT Bus"), static_cast<std::ptrdiff_t>(lines.size()));
    // Equal to the size means the skip message was never printed.
    EXPECT_EQ(at("Skip XT Bus Reset due to Update Failure"), static_cast<std::ptrdiff_t>(lines.size()));
    EXPECT_FALSE(sawViewerOf(ordered, "K7qBas_All.log"));
    EXPECT_FALSE(sawUpdateFailure(ordered));
    const auto log = ordered.logLines("K7qBas_All.log");
    EXPECT_THAT(log, Contains("  Data FPGA OK"));
    // Lines starting with "> " record bad bytes, as the failing job below shows; a good flash
    // leaves none.
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("> "); }), 0);
}

TEST(ServiceMenu, FullJobWithAFailedFastTestStillProgramsAndChecksButSkipsTheReset) {
    RunSetup setup;
    setup.board.faults.stuckBitsMask = 0xFF;  // one byte of sector 63 never programs
    setup.board.faults.stuckBitsAddress = 0x3F0010;
    ProgramRun run(setup);
    run.keys().push("A");
    later(run, " ");     // the test's failure message
    later(run, "\x1B");  // the log viewer
    later(run, " ");     // the update-failure screen
    run.board().record(true);
    PrintedLines printed;
    EXPECT_EQ(runMenu(run, printed), "exit");

    EXPECT_TRUE(run.sawText(" Flash Random Test Failed!"));
    // The failed test does not stop programming: the image is still written and checked.
    EXPECT_TRUE(flashHoldsImage(run)) << "programmed after the failed test";
    EXPECT_EQ(run.board().xtResetPulses(), 0);
    // Not even one write of 0xFF reaches the reset register, so no pulse has started.
    for (const auto& a : run.board().trace()) EXPECT_FALSE(a.offset == XtBusResetReg && a.write && a.value == 0xFF);
    const auto lines = printed.lines();
    EXPECT_THAT(lines, Contains("Skip XT Bus Reset due to Update Failure"));
    EXPECT_THAT(lines, ::testing::Not(Contains("Reset XT Bus")));
    const auto log = run.logLines("K7qBas_All.log");
    // The stuck byte is recorded once, by the fast test; programming and the check still end with
    // "Data FPGA OK".
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("> 3F0010: FF - "); }),
              1);
    EXPECT_THAT(log, Contains("  --- Program K7Q Base Flash Content ---"));
    EXPECT_THAT(log, Contains("  Data FPGA OK"));
    EXPECT_TRUE(sawViewerOf(run, "K7qBas_All.log"));
    EXPECT_TRUE(sawUpdateFailure(run));
    // The viewer comes before the update-failure screen.
    int viewerKey = 0;
    int failureKey = 0;
    for (int k = 1; k <= run.keysTaken(); ++k) {
        if (findRow(run.screenAtKey(k), "File: K7qBas_All.log") == 1) viewerKey = k;
        if (findRow(run.screenAtKey(k), " Update Failure - ") == 6) failureKey = k;
    }
    // The update-failure screen is seen at the key right after the last key taken in the viewer.
    EXPECT_EQ(failureKey, viewerKey + 1);
}

TEST(ServiceMenu, AKeyDuringTheSettlingPausesIsTheNextChoice) {
    // At the menu's entry (after M on the status screen), and after an XT bus reset.
    struct Case {
        std::vector<std::string> args;
        std::string firstKey;
        std::int64_t checkDueMs;
        std::int64_t fullPauseEndsMs;  // the earliest end had the pause run its length
    };
    // The check key becomes due inside the settling pause (200 ms or 300 ms), so the pause must
    // end early to take it.
    const Case cases[] = {
        {{}, "M", 200, 10 + 750},
        {{"/MENU"}, "R", 300, 10 + 10 + 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ProgramRun run;  // blank flash: the check fails and shows its log
        run.keys().push(c.firstKey);
        run.keys().push("c", c.checkDueMs);
        EXPECT_EQ(run.run(c.args), "exit");
        EXPECT_TRUE(run.fileExists("K7qBas_Chk.log"));
        // Taken by the first menu drawing after the pause ...
        EXPECT_EQ(run.keyAt(2), "c");
        EXPECT_EQ(rowTrimmed(run.screenAtKey(2), 15), " <B> Prg + Chk");
        // ... which it cut short (the key waits' 10 ms polls come on top).
        EXPECT_LT(run.clock().nowMs(), c.fullPauseEndsMs);
        EXPECT_GE(run.clock().nowMs(), c.checkDueMs);
    }
}

// Keys as a sequence of reads: an empty token is a read that finds no key.
class PacedKeyboard final : public Keyboard {
public:
    explicit PacedKeyboard(std::deque<std::string> reads) : reads_(std::move(reads)) {}
    std::string read() override {
        // An exhausted keyboard returns Escape, which the menu then treats as quit because
        // closed() is true.
        if (reads_.empty()) return "\x1B";
        std::string key = reads_.front();
        reads_.pop_front();
        return key;
    }
    // An empty token makes keyWaiting false; read still consumes it and returns the empty string.
    bool keyWaiting() override { return !reads_.empty() && !reads_.front().empty(); }
    // Ends once every token has been read.
    bool closed() const override { return reads_.empty(); }

private:
    std::deque<std::string> reads_;
};

TEST(ServiceMenu, DebugLoopReadsTheIdUntilAKeyAndSpendsThatKey) {
    struct Case {
        std::deque<std::string> reads;
        int idCommands;
    };
    // "P" then three empty reads and "c" gives four ID commands; with the key ready at once, only
    // one is sent.
    const Case cases[] = {
        {{"P", "", "", "", "c"}, 4},
        {{"p", "C"}, 1},
        {{"P"}, 1},  // the keyboard ends inside the loop: it stops all the same
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.reads));
        TempFolder folder;
        CurrentFolder current(folder.path());
        sim::Board board(sim::BoardConfig{});
        VirtualClock clock;
        PacedKeyboard paced(c.reads);
        RecordingKeyboard keys(paced);
        // The program is built by hand so the paced keyboard can be used; RecordingKeyboard wraps
        // it and captures the screen at every key taken.
        Program p(keys, clock);
        keys.watch(&p.console.screen);
        p.device.window = simWindow(board);
        p.TitleText = "K7Q Base Reflash (1.5)";
        board.record(true);

        ServiceMenu(p);

        int ids = 0;
        int selected = -1;
        for (const auto& a : board.trace()) {
            // Tracks the last port selected, so each 0x9F written to the data port while SpiDatSel
            // is selected counts as one ID command.
            if (a.write && a.offset == FpgaPortSelect) selected = a.value;
            if (a.write && a.offset == FpgaPortData && selected == SpiDatSel && a.value == 0x9F) ++ids;
        }
        EXPECT_EQ(ids, c.idCommands);
        // The key that ends the loop is spent: the menu does not treat "c" or "C" as Check.
        EXPECT_FALSE(fs::exists(folder / "K7qBas_Chk.log")) << "the key that ended the loop chose nothing";
        const auto& taken = keys.taken();
        ASSERT_GE(taken.size(), 2u);
        // The second key is taken inside the loop, whose screen shows its title on row 1.
        EXPECT_EQ(rowTrimmed(taken[1].screen, 1), "Loop Read SPI ID");
        EXPECT_EQ(rowTrimmed(taken.back().screen, 15), " <B> Prg + Chk");
    }
}

TEST(ServiceMenu, OtherKeysOnlyRedrawAndEscQuitsOnlyWhenTheKeyboardHasEnded) {
    ProgramRun run;
    // Escape only redraws here because the keyboard still holds keys; each of these seven keys
    // brings another drawing.
    for (const std::string key : {"x", "\xFF\x3B", "\xFF\x48", "Z", "7", "\x1B", "\r"}) run.keys().push(key);
    run.keys().push("q");
    run.keys().push("C");  // never read: q has left the menu
    EXPECT_EQ(run.run({"/MENU"}), "exit");
    // Seven keys plus q; the menu has exited before "C" could be read.
    EXPECT_EQ(run.keysTaken(), 8);
    EXPECT_EQ(menuDrawingsAtKeys(run), 8);
    EXPECT_TRUE(logFiles(run).empty());
    // Keys with no entry touch neither the board's status register nor the XT bus reset.
    EXPECT_EQ(run.board().counts().statusReads, 0u);
    EXPECT_EQ(run.board().xtResetPulses(), 0);
}

}  // namespace
}  // namespace k7q::test
