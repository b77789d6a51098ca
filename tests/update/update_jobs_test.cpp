// The /C and /F jobs run whole, in-process, against the simulated board: what
// the flash holds afterwards, what the log says, what the operator saw.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/program_run.h"
#include "tests/support/temp_folder.h"

namespace k7q::test {
namespace {

using ::testing::ElementsAreArray;

// The loaded length is the data length plus 255, so 255 is taken off to get a loaded image of
// jicLen bytes.
RunSetup imageOfLength(int jicLen) {
    RunSetup setup;
    setup.image.dataLength = jicLen - 255;
    return setup;
}

// The information block PrgFlash and ChkFlash both log.
std::vector<std::string> infoLines(ProgramRun& run, const std::string& runningId) {
    return {"  FPGA Path for Update: EXE Path", "  FPGA Filename for Update: " + run.imageName(),
            "  FPGA File Date and Time: " + run.program().FpgaFileDate, "   ", "  Current FPGA ID: 0x" + runningId,
            "   "};
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Counts the per-address mismatch lines the check writes to the log.
int mismatchLines(const std::vector<std::string>& log) {
    return static_cast<int>(
        std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("> Data at Add 0x"); }));
}

TEST(UpdateJob, SureUpdateProgramsTheImageAndLogsBothProcedures) {
    ProgramRun run;
    // Filling with 0x5A shows which bytes the update erased or wrote.
    std::fill(run.board().flashForTest().begin(), run.board().flashForTest().end(), std::uint8_t{0x5A});

    EXPECT_EQ(run.run({"/F", "/SURE"}), "exit");

    const auto expected = run.expectedFlash();
    const auto flash = run.board().flash();
    // 0x18000 bytes take two 64 KiB sectors (0x20000 erased) and 0x180 pages of 256 bytes; the
    // third sector must keep its 0x5A.
    ASSERT_EQ(expected.size(), 0x18000u);
    for (std::size_t k = 0; k < expected.size(); ++k) ASSERT_EQ(flash[k], expected[k]) << "address " << k;
    for (std::size_t k = expected.size(); k < 0x20000; ++k) ASSERT_EQ(flash[k], 0xFF) << "address " << k;
    for (std::size_t k = 0x20000; k < 0x30000; ++k) ASSERT_EQ(flash[k], 0x5A) << "address " << k;
    EXPECT_EQ(run.board().statusRegister(), 0x1C);
    EXPECT_EQ(run.board().counts().sectorErases, 2u);
    EXPECT_EQ(run.board().counts().pagePrograms, 0x180u);
    // Without /RESET no reset pulse follows.
    EXPECT_EQ(run.board().xtResetPulses(), 0);

    EXPECT_THAT(run.logLines(),
                ElementsAreArray(concat({{"Command: /F /SURE ", " ", "  --- Program K7Q Base Flash Content ---", "  "},
                                         infoLines(run, "00"),
                                         {"  ", "  ", "  --- Check K7Q Base Flash Content ---", "  "},
                                         infoLines(run, "00"),
                                         {"  Check Flash (Fpga code)", "  Data FPGA OK", "  "}})));
    EXPECT_TRUE(run.sawText("Data FPGA OK"));
    EXPECT_FALSE(run.sawText("Update Failure"));
    EXPECT_TRUE(run.screen().cursorVisible());
}

// "Y" followed by Enter confirms the prompt, and the lowercase switch is logged in upper case.
TEST(UpdateJob, ConfirmedWithYAtThePromptPrograms) {
    ProgramRun run;
    run.keys().type("Y\r");
    EXPECT_EQ(run.run({"/f"}), "exit");
    EXPECT_EQ(run.board().counts().pagePrograms, 0x180u);
    EXPECT_EQ(run.logLines().front(), "Command: /F ");
}

// The same switches on a refused chip give no reset pulse and show the failure banner instead.
TEST(UpdateJob, ResetFollowsOnlyASuccessfulUpdate) {
    ProgramRun good;
    EXPECT_EQ(good.run({"/F", "/SURE", "/RESET"}), "exit");
    EXPECT_EQ(good.board().xtResetPulses(), 1);
    EXPECT_EQ(good.board().xtResetValue(), 0x00);

    RunSetup refused;
    refused.board.jedec = {0x20, 0x20, 0x17};
    ProgramRun bad(refused);
    EXPECT_EQ(bad.run({"/F", "/SURE", "/RESET"}), "exit");
    EXPECT_EQ(bad.board().xtResetPulses(), 0);
    EXPECT_TRUE(bad.sawText(" Update Failure - Do not Reset or Switch Off Unit - Please Contact Factory "));
}

// Both the programming and the check refuse the chip, so neither erases nor writes the status
// register.
TEST(UpdateJob, RefusedFlashIsNeverErasedAndTheFailureIsShown) {
    RunSetup setup;
    setup.board.jedec = {0x20, 0x20, 0x17};
    ProgramRun run(setup);
    std::fill(run.board().flashForTest().begin(), run.board().flashForTest().end(), std::uint8_t{0x5A});

    EXPECT_EQ(run.run({"/F", "/SURE"}), "exit");

    EXPECT_EQ(run.board().counts().sectorErases, 0u);
    EXPECT_EQ(run.board().counts().statusWrites, 0u);
    EXPECT_TRUE(std::all_of(run.board().flash().begin(), run.board().flash().end(),
                            [](std::uint8_t b) { return b == 0x5A; }));
    const std::string refusal = "No Valid Flash detected Mfr.Typ.Cap: 20.20.17";
    EXPECT_THAT(run.logLines(),
                ElementsAreArray(concat({{"Command: /F /SURE ", " ", "  --- Program K7Q Base Flash Content ---", "  "},
                                         infoLines(run, "00"),
                                         {"> " + refusal, "   ", "  --- Check K7Q Base Flash Content ---", "  "},
                                         infoLines(run, "00"),
                                         {"> " + refusal, "  ", "  "}})));
    // Keys: the two refusals, then the log viewer (Esc), then the failure screen.
    ASSERT_GE(run.keysTaken(), 4);
    // screenAtKey(n) is the screen as it stood when the n-th key was read; the fourth key closes
    // the failure screen.
    EXPECT_GT(findRow(run.screenAtKey(1), refusal), 0);
    EXPECT_EQ(findColumn(run.screenAtKey(3), 1, "File: K7qBas_SPI.log"), 4);
    const Screen& failure = run.screenAtKey(4);
    EXPECT_EQ(findColumn(failure, 6, " Update Failure - Do not Reset"), 3);
    EXPECT_EQ(failure.cell(6, 3), (Cell{' ', White, LightRed}));
    EXPECT_EQ(findColumn(failure, 13, " Press any Key to Continue "), 26);
}

// RbfID equals the running id 0xA3, so programming is skipped but the check still runs on the
// blank flash.
TEST(UpdateJob, ConditionalWithEqualIdentifiersSkipsProgrammingButStillVerifies) {
    RunSetup setup;
    setup.board.runningId = 0xA3;
    ProgramRun run(setup);

    EXPECT_EQ(run.run({"/F", "/SURE", "/COND"}), "exit");

    EXPECT_EQ(run.board().counts().pagePrograms, 0u);
    const auto log = run.logLines();
    EXPECT_THAT(log, ::testing::Contains("  PrgFlash Skipped because RbfID is the same"));
    EXPECT_THAT(log, ::testing::Contains("  --- Check K7Q Base Flash Content ---"));
    // The flash was blank, so the verification finds the image missing.
    EXPECT_EQ(mismatchLines(log), 999);
    EXPECT_EQ(run.board().xtResetPulses(), 0);
}

TEST(UpdateJob, StuckBusyDuringProgrammingIsShownAndTheCheckFindsTheDamage) {
    // The first page stays busy one status read past the poll's limit, so the
    // second page's write enable and program arrive while it is still busy.
    RunSetup setup = imageOfLength(1024);
    setup.board.busy.pageProgram = 100002;
    ProgramRun run(setup);

    EXPECT_EQ(run.run({"/F", "/SURE"}), "exit");

    EXPECT_TRUE(run.sawText("PrgSpi_WrPg time out!"));
    // 1,024 bytes are four pages; only two program commands get through, and the first mismatch is
    // at 0x100, the second page.
    EXPECT_EQ(run.board().counts().pagePrograms, 2u);  // pages 1 and 3 of 4
    const auto log = run.logLines();
    const auto check = std::find(log.begin(), log.end(), "  --- Check K7Q Base Flash Content ---");
    ASSERT_NE(check, log.end());
    const auto firstMismatch = std::find_if(check, log.end(), [](const std::string& l) { return l.starts_with("> Data"); });
    ASSERT_NE(firstMismatch, log.end());
    EXPECT_TRUE(firstMismatch->starts_with("> Data at Add 0x000100:"));
    EXPECT_GT(mismatchLines(log), 200);
    EXPECT_TRUE(run.sawText(" Update Failure - Do not Reset or Switch Off Unit - Please Contact Factory "));
}

TEST(UpdateJob, InterruptedUpdateIsMendedByTheNextOne) {
    // Both runs use one flash file, as the board keeps its flash across the cut.
    const TempFolder flashFolder("k7q_powercut");
    RunSetup setup;
    // The flash lives in a file, and each ProgramRun has its own scope, so the second run starts
    // on whatever the cut left behind.
    setup.board.flashFile = flashFolder / "flash.bin";
    std::vector<std::uint8_t> expected;
    {
        RunSetup cut = setup;
        // The cut leaves some pages programmed and some not, which the checks below confirm.
        cut.board.faults.powerCutAfter = 60000;  // in the middle of programming
        ProgramRun run(cut);
        EXPECT_EQ(run.run({"/F", "/SURE"}), "powercut");
        expected = run.expectedFlash();
        EXPECT_GT(run.board().counts().pagePrograms, 0u);
        EXPECT_LT(run.board().counts().pagePrograms, 0x180u);
        EXPECT_FALSE(std::equal(expected.begin(), expected.end(), run.board().flash().begin()));
    }
    {
        ProgramRun run(setup);
        // A plain rerun after the cut programs everything again, and its check finds nothing
        // wrong.
        EXPECT_EQ(run.run({"/F", "/SURE"}), "exit");
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), run.board().flash().begin()));
        EXPECT_EQ(mismatchLines(run.logLines()), 0);
        EXPECT_THAT(run.logLines(), ::testing::Contains("  Data FPGA OK"));
    }
}

TEST(CheckJob, MatchingFlashEndsAfterTwoSecondsWithoutViewer) {
    ProgramRun run;
    const auto expected = run.expectedFlash();
    // The flash already holds the image, so the check passes and no key is read.
    std::copy(expected.begin(), expected.end(), run.board().flashForTest().begin());

    EXPECT_EQ(run.run({"/C"}), "exit");

    EXPECT_THAT(run.logLines(), ElementsAreArray(concat({{"Command: /C ", " ", "  --- Check K7Q Base Flash Content ---", "  "},
                                                         infoLines(run, "00"),
                                                         {"  Check Flash (Fpga code)", "  Data FPGA OK", "  "}})));
    EXPECT_EQ(run.keysTaken(), 0);
    EXPECT_EQ(run.board().counts().sectorErases, 0u);
}

TEST(CheckJob, DamagedFlashIsReportedAtFlashAddressesAndTheLogIsShown) {
    ProgramRun run;
    const auto expected = run.expectedFlash();
    auto flash = run.board().flashForTest();
    std::copy(expected.begin(), expected.end(), flash.begin());
    // One bit flipped in the first sector and the image's last byte inverted: exactly two
    // mismatches, logged at those flash addresses.
    flash[0x0123] ^= 0x10;
    flash[0x17FFF] ^= 0xFF;

    EXPECT_EQ(run.run({"/C"}), "exit");

    const auto log = run.logLines();
    std::vector<std::string> mismatches;
    std::copy_if(log.begin(), log.end(), std::back_inserter(mismatches),
                 [](const std::string& l) { return l.starts_with("> Data at Add 0x"); });
    ASSERT_EQ(mismatches.size(), 2u);
    EXPECT_TRUE(mismatches[0].starts_with("> Data at Add 0x000123:  Exp=0x"));
    EXPECT_TRUE(mismatches[1].starts_with("> Data at Add 0x017FFF:  Exp=0x"));
    // The verdict with its error count is the second-to-last log line.
    EXPECT_EQ(log[log.size() - 2], "> Data FPGA Error:2");
    // The check's failure line, then the viewer on the closed log.
    ASSERT_GE(run.keysTaken(), 2);
    EXPECT_EQ(findColumn(run.screenAtKey(1), 24, " Check Flash Content Failed!"), 2);
    const Screen& viewer = run.screenAtKey(2);
    EXPECT_EQ(findColumn(viewer, 1, "File: K7qBas_SPI.log"), 4);
    EXPECT_EQ(viewer.cell(1, 1).bg, Blue);
    EXPECT_GT(findRow(viewer, "Data FPGA Error:2"), 0);
    EXPECT_FALSE(run.sawText("Update Failure"));
}

TEST(CheckJob, ErasedFlashAgainstTheImageReportsExactly999Lines) {
    ProgramRun run;
    EXPECT_EQ(run.run({"/C"}), "exit");
    const auto log = run.logLines();
    EXPECT_EQ(mismatchLines(log), 999);
    const std::string verdict = log[log.size() - 2];
    ASSERT_TRUE(verdict.starts_with("> Data FPGA Error:"));
    // 18 is the length of "> Data FPGA Error:", so the number after it is parsed.
    const int count = std::stoi(verdict.substr(18));
    // The count may go past 999, since image bytes that read 0xFF in flash already match the
    // erased flash and the mismatch lines stop at 999.
    EXPECT_GE(count, 999);
    EXPECT_LE(count, 999 + 61);
}

// With equal ids the conditional check is skipped outright, with no mismatch lines and no key
// read.
TEST(CheckJob, ConditionalWithEqualIdentifiersSkipsTheCheck) {
    RunSetup setup;
    setup.board.runningId = 0xA3;
    ProgramRun run(setup);
    EXPECT_EQ(run.run({"/COND", "/C"}), "exit");
    EXPECT_THAT(run.logLines(), ::testing::Contains("  ChkFlash Skipped because RbfID is the same"));
    EXPECT_EQ(mismatchLines(run.logLines()), 0);
    EXPECT_EQ(run.keysTaken(), 0);
}

}  // namespace
}  // namespace k7q::test
