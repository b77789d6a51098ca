/*
 * Tests the driver's dispatch and jobs against a simulated board driven through ProgramRun. Each
 * test builds a run, optionally queues keys, calls run with switches, and then inspects what the
 * run left behind: the screen as it stood at each key read, the final screen, the flash bytes and
 * erase and program counts, the XT reset pulses, the log lines and the simulated clock. The
 * helpers above the tests build a setup with a given running ID and check or seed the flash. The
 * last two tests call buildCmdLine and confirmationAnswer directly, without a run.
 */
#include "app/driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/program_run.h"

namespace k7q::test {
namespace {

using ::testing::ElementsAre;

// Only the running ID is set; every other board setting keeps RunSetup's defaults. The panel
// checks below expect 0x5C, so tests that read the panel pass that ID.
RunSetup board(std::uint8_t runningId) {
    RunSetup setup;
    setup.board.runningId = runningId;
    return setup;
}

// Requires every flash byte to read 0xFF and also no erase or page program counted. A job that
// erased a sector and left it blank would still fail here because of the counts.
bool flashUntouched(const ProgramRun& run) {
    const auto flash = run.board().flash();
    return std::all_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b == 0xFF; }) &&
           run.board().counts().sectorErases == 0 && run.board().counts().pagePrograms == 0;
}

// Only the prefix the expected image covers is compared; bytes past it are not looked at. The size
// test keeps std::equal from reading past the end of flash.
bool flashHoldsImage(ProgramRun& run) {
    const auto expected = run.expectedFlash();
    const auto flash = run.board().flash();
    return flash.size() >= expected.size() && std::equal(expected.begin(), expected.end(), flash.begin());
}

// Seeds the flash through the test accessor, so a later check finds a match without any erase or
// program being counted. It assumes the flash is at least as long as the image.
void preloadImage(ProgramRun& run) {
    const auto expected = run.expectedFlash();
    std::copy(expected.begin(), expected.end(), run.board().flashForTest().begin());
}

// The heading, banner and status panel with `gap` empty lines between them.
void expectHeadingBannerPanel(const ProgramRun& run, const Screen& s, int gap) {
    EXPECT_EQ(rowTrimmed(s, 1), "K7Q Base Reflash (1.5):");
    EXPECT_EQ(s.cell(1, 1).fg, White);
    EXPECT_EQ(rowTrimmed(s, 2), std::string(24, '-'));
    // Row 1 holds the heading and row 2 the dashes, then `gap` blank rows. So gap 1 puts the
    // banner on rows 4 and 5, and gap 2 puts it on rows 5 and 6.
    const int warn = 3 + gap;
    EXPECT_EQ(rowTrimmed(s, warn), "   In case of bad use of this Software, or in case of Power Supply Failure");
    EXPECT_EQ(rowTrimmed(s, warn + 1), "   during update, the unit will be unusable and must be returned to factory!");
    // Columns 2 and 78 stay black and bound the red band on both sides of each banner line.
    for (int row : {warn, warn + 1}) {
        EXPECT_EQ(s.cell(row, 2).bg, Black);
        EXPECT_EQ(s.cell(row, 3).bg, LightRed);
        EXPECT_EQ(s.cell(row, 3).fg, White);
        EXPECT_EQ(s.cell(row, 77).bg, LightRed) << "the banner lines are 75 wide";
        EXPECT_EQ(s.cell(row, 78).bg, Black);
    }
    // The panel comes after the two banner lines, one blank row and the gap again. Gap 1 gives
    // panel row 8, so its last line is row 14 and the usage starts at row 17; gap 2 gives panel
    // row 10.
    const int panel = warn + 3 + gap;
    EXPECT_EQ(rowTrimmed(s, panel), " K7q Base Board");
    EXPECT_EQ(rowTrimmed(s, panel + 2), " Current FPGA ID: 0x5C");
    // " Current FPGA ID: " is 18 characters, so the label ends in column 18 and the value starts
    // in yellow at column 19.
    EXPECT_EQ(s.cell(panel + 2, 18).fg, LightGrey);
    EXPECT_EQ(s.cell(panel + 2, 19).fg, Yellow);
    EXPECT_EQ(rowTrimmed(s, panel + 4), " FPGA Path for Update........: EXE Path");
    EXPECT_EQ(rowTrimmed(s, panel + 5), " FPGA Filename for Update....: K7qBase_A3.jic");
    const std::string dateRow = rowTrimmed(s, panel + 6);
    // Only the shape of the date is fixed: a four-digit year, month, day, hours and minutes.
    EXPECT_TRUE(std::regex_match(dateRow, std::regex(" FPGA File Date and Time\\.{5}: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d")))
        << dateRow;
    // Each of these labels, dots, colon and blank included, is 31 characters, so the value starts
    // at column 32.
    for (int row = panel + 4; row <= panel + 6; ++row) {
        EXPECT_EQ(s.cell(row, 31).fg, LightGrey);
        EXPECT_EQ(s.cell(row, 32).fg, Yellow);
    }
    (void)run;
}

// screenAtKey(1) is the screen as it stood when the first key was read, before that key changed
// anything.
TEST(NoSwitchScreen, ShowsHeadingBannerPanelAndUsageThenEndsOnAKey) {
    ProgramRun run(board(0x5C));
    run.keys().type("x");
    EXPECT_EQ(run.run(), "exit");
    ASSERT_EQ(run.keysTaken(), 1);
    const Screen& s = run.screenAtKey(1);
    expectHeadingBannerPanel(run, s, 1);
    EXPECT_EQ(rowTrimmed(s, 16), "");
    EXPECT_EQ(rowTrimmed(s, 17), " K7qBas_SPI /C      -> To Check current K7qBase FPGA code");
    EXPECT_EQ(rowTrimmed(s, 18), " K7qBas_SPI /F      -> To Reflash K7qBase with selected FPGA + Verify");
    EXPECT_EQ(rowTrimmed(s, 19), " K7qBas_SPI /RESET  -> XT Bus Reset (Apply new FPGA)");
    // While it waits for the key, the cursor sits hidden two rows below the last usage line.
    EXPECT_EQ(s.row(), 21);
    EXPECT_FALSE(s.cursorVisible());

    // The run ends with the cursor shown on a cleared screen.
    EXPECT_TRUE(run.screen().cursorVisible());
    // A row of 0 means the heading is found nowhere on the final screen.
    EXPECT_EQ(findRow(run.screen(), "K7Q"), 0);
    EXPECT_TRUE(flashUntouched(run));
    EXPECT_FALSE(run.fileExists("K7qBas_SPI.log"));
}

TEST(NoSwitchScreen, MOpensTheServiceMenuAndOtherKeysEndTheRun) {
    // M and m open the service menu; the two-byte key and N both end the run at once.
    const std::pair<std::string, bool> cases[] = {{"M", true}, {"m", true}, {"\xFF\x32", false}, {"N", false}};
    for (const auto& [key, opensMenu] : cases) {
        SCOPED_TRACE(::testing::PrintToString(key));
        ProgramRun run;
        run.keys().push(key);
        EXPECT_EQ(run.run(), "exit");
        // The menu takes the keyboard's end as its Q.
        EXPECT_EQ(run.keysTaken(), opensMenu ? 2 : 1);
        // This is true only when the menu opened and its B entry sits on row 15, so for the other
        // keys both sides are false.
        EXPECT_EQ(opensMenu && findRow(run.screenAtKey(2), " <B> Prg + Chk") == 15, opensMenu);
        EXPECT_TRUE(run.screen().cursorVisible());
        EXPECT_EQ(findRow(run.screen(), "<Q> Quit"), 0);
    }
}

TEST(Dispatch, PicksTheJobFromTheSwitches) {
    struct Case {
        std::vector<std::string> args;
        bool statusScreen;  // waits on the no-switch screen
        int resetPulses;
        const char* logFirstLine;  // empty: no log written
    };
    // A job switch embedded in other text ("x/Cy") counts for nothing, and /COND or /SURE alone
    // also leaves the status screen. Only /C writes a log, whose first line upper-cases the
    // switches with a blank after each. /C run first keeps both /F and /RESET from running.
    const Case cases[] = {
        {{}, true, 0, ""},
        {{"/COND"}, true, 0, ""},
        {{"/SURE"}, true, 0, ""},
        {{"/cond", "/sure"}, true, 0, ""},
        {{"/RESET"}, false, 1, ""},
        {{"/reset"}, false, 1, ""},
        {{"/MENU", "/RESET"}, false, 1, ""},
        {{"/MENU"}, false, 0, ""},
        {{"/COND", "/C"}, false, 0, "Command: /COND /C "},
        {{"/c"}, false, 0, "Command: /C "},
        {{"/C", "/F", "/RESET"}, false, 0, "Command: /C /F /RESET "},
        {{"x/Cy"}, true, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ProgramRun run(board(0x5C));
        // The seeded flash makes /C match, so the check ends without reading a key and the queued
        // "x" stays unread.
        preloadImage(run);
        run.keys().type("x");
        EXPECT_EQ(run.run(c.args), "exit");
        // This counts as the status screen only when exactly one key was read and that screen
        // showed the usage.
        EXPECT_EQ(run.keysTaken() == 1 && findRow(run.screenAtKey(1), "K7qBas_SPI /RESET") != 0, c.statusScreen);
        EXPECT_EQ(run.board().xtResetPulses(), c.resetPulses);
        const auto log = run.logLines();
        EXPECT_EQ(log.empty() ? "" : log.front(), c.logFirstLine);
        EXPECT_EQ(run.board().counts().sectorErases, 0u);
        EXPECT_TRUE(run.screen().cursorVisible());
    }
}

TEST(ResetJob, PulsesTheXtBusOnceAndSaysSo) {
    ProgramRun run;
    // Recording makes the board keep the trace of register accesses that is read below.
    run.board().record(true);
    EXPECT_EQ(run.run({"/RESET"}), "exit");
    EXPECT_EQ(run.board().xtResetPulses(), 1);
    EXPECT_TRUE(run.sawText("XT Bus Reset"));
    std::vector<std::uint8_t> resetWrites;
    // Keeps only the values written to the one register offset this test watches, in trace order.
    for (const auto& a : run.board().trace())
        if (a.offset == 0x1B2A4 && a.write) resetWrites.push_back(a.value);
    // Released at start-up, then the pulse.
    EXPECT_THAT(resetWrites, ElementsAre(0x00, 0xFF, 0x00));
    EXPECT_FALSE(run.fileExists("K7qBas_SPI.log"));
}

TEST(UpdateJob, ARefusedConfirmationWritesUserAbortAndTouchesNothing) {
    // Only an answer that is exactly Y after leading blanks, and up to a comma, is accepted. So
    // lower case, YES and an empty line are all refused.
    for (const char* typed : {"y\r", "N\r", "\r", " y,Y\r", "YES\r"}) {
        SCOPED_TRACE(typed);
        ProgramRun run(board(0x5C));
        run.keys().type(typed);
        EXPECT_EQ(run.run({"/f"}), "exit");
        // Each line ends in CR LF. Three single-blank lines frame the abort: two before "User
        // Abort" and one after it.
        EXPECT_EQ(run.fileText("K7qBas_SPI.log"), "Command: /F \r\n \r\n \r\nUser Abort\r\n \r\n");
        EXPECT_TRUE(flashUntouched(run));
        EXPECT_EQ(run.board().xtResetPulses(), 0);
        EXPECT_TRUE(run.screen().cursorVisible());

        // The question, as the operator saw it before typing.
        const Screen& s = run.screenAtKey(1);
        // The update question screen has a gap of 2, one more than the no-switch screen.
        expectHeadingBannerPanel(run, s, 2);
        EXPECT_EQ(rowTrimmed(s, 20), " Reflash - Do you want to continue [Y to continue] ?");
        EXPECT_EQ(s.cell(20, 2).fg, Yellow);
    }
}

TEST(UpdateJob, AnAcceptedAnswerProgramsAndVerifies) {
    for (const char* typed : {"Y\r", "  Y\r", "Y,no\r"}) {
        SCOPED_TRACE(typed);
        ProgramRun run;
        run.keys().type(typed);
        EXPECT_EQ(run.run({"/F"}), "exit");
        EXPECT_TRUE(flashHoldsImage(run));
        const auto log = run.logLines();
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[0], "Command: /F ");
        EXPECT_EQ(std::count(log.begin(), log.end(), "User Abort"), 0);
    }
}

TEST(UpdateJob, SureSkipsTheQuestionAndResetFollowsASuccess) {
    ProgramRun run;
    // The clock is simulated, so the elapsed time is exact: 750 + 1000 + 2000 + 10 + 500 = 4260
    // ms.
    const std::int64_t before = run.clock().nowMs();
    EXPECT_EQ(run.run({"/F", "/SURE", "/RESET"}), "exit");
    EXPECT_EQ(run.keysTaken(), 0);
    EXPECT_TRUE(flashHoldsImage(run));
    EXPECT_EQ(run.board().xtResetPulses(), 1);
    EXPECT_EQ(run.logLines().front(), "Command: /F /SURE /RESET ");
    // Release 750, the check's closing second, the job's 2 s, the pulse 10 and its settle 500.
    EXPECT_EQ(run.clock().nowMs() - before, 750 + 1000 + 2000 + 10 + 500);
}

TEST(UpdateJob, AFailedUpdateShowsTheLogAndTheFailureScreenAndSkipsTheReset) {
    RunSetup setup;
    setup.board.faults.stuckBitsMask = 0xFF;  // the header byte there is never 0xFF
    setup.board.faults.stuckBitsAddress = 0x10;
    ProgramRun run(setup);
    EXPECT_EQ(run.run({"/F", "/SURE", "/RESET"}), "exit");
    // The update failed, so the /RESET given with it is never carried out.
    EXPECT_EQ(run.board().xtResetPulses(), 0);
    // The last keys: the log in the viewer, then the failure screen.
    const int keys = run.keysTaken();
    ASSERT_GE(keys, 2);
    // The key before the last is read in the log viewer, which has a blue background at row 2,
    // column 2.
    EXPECT_NE(findRow(run.screenAtKey(keys - 1), "K7qBas_SPI.log"), 0);
    EXPECT_EQ(run.screenAtKey(keys - 1).cell(2, 2).bg, Blue);
    const Screen& failure = run.screenAtKey(keys);
    // findColumn gives the column where the text starts on that row: column 3 on row 6, the same
    // as the banner's band, and column 26 on row 13.
    EXPECT_EQ(findColumn(failure, 6, " Update Failure - Do not Reset or Switch Off Unit - Please Contact Factory "), 3);
    EXPECT_EQ(findColumn(failure, 13, " Press any Key to Continue "), 26);
    EXPECT_EQ(failure.cell(6, 3).bg, LightRed);
    EXPECT_EQ(failure.cell(6, 3).fg, White);
    EXPECT_TRUE(run.screen().cursorVisible());
}

TEST(Dispatch, CondMakesOnlyTheFirstProcedureConditional) {
    struct Case {
        std::vector<std::string> args;
        std::uint8_t runningId;
        bool programmed;
        const char* skipLine;  // empty: nothing skipped
    };
    // /COND compares the board's running ID with the image's; 0xA3 matches the A3 image and skips
    // the first procedure. With 0xA2, or without /COND, the flash is programmed. /C with /COND
    // skips the check itself.
    const Case cases[] = {
        {{"/F", "/SURE", "/COND"}, 0xA3, false, "  PrgFlash Skipped because RbfID is the same"},
        {{"/F", "/SURE", "/COND"}, 0xA2, true, ""},
        {{"/F", "/SURE"}, 0xA3, true, ""},
        {{"/C", "/COND"}, 0xA3, false, "  ChkFlash Skipped because RbfID is the same"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + " running " + std::to_string(c.runningId));
        ProgramRun run(board(c.runningId));
        // Skipped cases start from the seeded image and programmed cases from blank flash, so
        // flashHoldsImage holds in all of them.
        if (!c.programmed) preloadImage(run);
        EXPECT_EQ(run.run(c.args), "exit");
        EXPECT_EQ(run.board().counts().sectorErases > 0, c.programmed);
        EXPECT_TRUE(flashHoldsImage(run));
        const auto log = run.logLines();
        // *c.skipLine is zero only for an empty string, so the skip line is expected exactly once
        // when one is given and never otherwise.
        EXPECT_EQ(std::count(log.begin(), log.end(), std::string(c.skipLine)), *c.skipLine ? 1 : 0);
        // After programming, the verification always runs.
        const bool checked = std::count(log.begin(), log.end(), "  Data FPGA OK") == 1;
        // In the first case the verification still runs after programming was skipped, because
        // only the first procedure is conditional.
        EXPECT_EQ(checked, c.args[0] == "/F");
    }
}

TEST(CheckJob, AMatchingFlashPausesTwoSecondsAndEnds) {
    ProgramRun run;
    preloadImage(run);
    EXPECT_EQ(run.run({"/C", "/RESET"}), "exit");
    EXPECT_EQ(run.keysTaken(), 0);
    EXPECT_EQ(run.board().xtResetPulses(), 0) << "/C ends the program before /RESET";
    // Release 750, the check's closing second, the job's 2 s.
    EXPECT_EQ(run.clock().nowMs(), 750 + 1000 + 2000);
    EXPECT_EQ(run.logLines()[0], "Command: /C /RESET ");
    EXPECT_EQ(run.logLines()[1], " ");
}

TEST(CheckJob, AMismatchShowsTheLogInTheViewer) {
    ProgramRun run;  // blank flash
    EXPECT_EQ(run.run({"/C"}), "exit");
    ASSERT_GE(run.keysTaken(), 1);
    // With blank flash the check fails, and the last key is read in the log viewer.
    const Screen& viewer = run.screenAtKey(run.keysTaken());
    EXPECT_NE(findRow(viewer, "K7qBas_SPI.log"), 0);
    EXPECT_EQ(viewer.cell(2, 2).bg, Blue);
    EXPECT_EQ(run.board().counts().sectorErases, 0u);
    EXPECT_TRUE(run.screen().cursorVisible());
}

TEST(ExitProgram, ReleasesTheWindowAndTheLibrary) {
    ProgramRun run;
    EXPECT_EQ(run.run({"/RESET"}), "exit");
    const auto& calls = run.library().calls();
    const auto mmap = std::find(calls.begin(), calls.end(), "Mmap");
    // Each search starts where the previous one ended, which enforces the order Mmap, MUnmap,
    // Close. A missing call leaves the later searches at end and fails them as well.
    const auto munmap = std::find(mmap, calls.end(), "MUnmap");
    const auto close = std::find(munmap, calls.end(), "Close");
    EXPECT_NE(mmap, calls.end());
    EXPECT_NE(munmap, calls.end());
    EXPECT_NE(close, calls.end()) << ::testing::PrintToString(calls);
}

TEST(CmdLine, JoinsUpperCasesAndEndsInABlank) {
    // Each argument is upper-cased and followed by one blank; an empty argument still adds its
    // blank. The non-ASCII character passes unchanged while x becomes X.
    EXPECT_EQ(buildCmdLine(std::vector<std::string>{}), " ");
    EXPECT_EQ(buildCmdLine(std::vector<std::string>{"/f", "/sure", "äx"}), "/F /SURE äX ");
    EXPECT_EQ(buildCmdLine(std::vector<std::string>{"", "/c"}), " /C ");
}

TEST(Confirmation, SkipsLeadingBlanksAndEndsAtAComma) {
    // Leading blanks go, trailing ones stay, the text is cut at the first comma and case is kept.
    // A leading comma leaves nothing.
    const std::pair<const char*, const char*> cases[] = {
        {"Y", "Y"}, {"   Y", "Y"}, {"Y ", "Y "}, {"Y,N", "Y"}, {"y", "y"}, {"", ""}, {"   ", ""}, {",Y", ""},
    };
    for (const auto& [line, answer] : cases) EXPECT_EQ(confirmationAnswer(line), answer) << '"' << line << '"';
}

}  // namespace
}  // namespace k7q::test
