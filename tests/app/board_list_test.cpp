// Several boards in-process: the listing, the /BOARD= switch and the log
// names, with every board's register accesses in view.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/switches.h"
#include "app/board_list.h"
#include "console/console_helpers.h"
#include "tests/support/program_run.h"

namespace k7q::test {
namespace {

// Builds a simulated board whose only setting is its running id, which the listing shows as
// "running RbfID 0x..".
sim::BoardConfig runningBoard(std::uint8_t id) {
    sim::BoardConfig config;
    config.runningId = id;
    return config;
}

TEST(BoardSwitch, TakesTheLastValueAsTypedWhateverTheSwitchCase) {
    // Each case pairs the arguments with the expected board value: the switch name matches in any
    // case, the last one wins, an empty value stays empty, and "/BOARD" without "=", a missing
    // slash or a prefixed switch give no value.
    const struct {
        std::vector<std::string> args;
        std::optional<std::string> value;
    } cases[] = {
        {{"/F"}, std::nullopt},
        {{"/board=1", "/F"}, "1"},
        {{"/F", "/Board=0000:0a:00.0"}, "0000:0a:00.0"},
        {{"/BOARD=0", "/BOARD=Second"}, "Second"},
        {{"/BOARD="}, ""},
        {{"/BOARD", "BOARD=1", "x/BOARD=1"}, std::nullopt},
    };
    // The first argument is printed so a failing case can be told apart.
    for (const auto& c : cases) EXPECT_EQ(readSwitches(c.args).board, c.value) << c.args.front();
}

TEST(BoardList, EachBoardItsRunningIdFromTwoAccessesAndNothingElse) {
    sim::Board first(runningBoard(0xA3));
    sim::Board second(runningBoard(0x5C));
    // Recording is switched on so that trace() below holds every access of each board.
    first.record(true);
    second.record(true);
    InProcessLibrary lib(first, {.moreBoards = {&second}});
    const BoardListing listing = listBoards(lib.loader());
    EXPECT_EQ(listing.failure, "");
    EXPECT_EQ(listing.lines,
              "0 0000:01:00.0 running RbfID 0xA3\n"
              "1 0000:02:00.0 running RbfID 0x5C\n");
    // Each board gets the same two accesses, a write of 0x03 to 0x1B351 and a read of 0x1B350,
    // with the read returning that board's own id.
    const std::vector<sim::Access> readId = {{0x1B351, true, 0x03}, {0x1B350, false, 0xA3}};
    EXPECT_EQ(first.trace(), readId);
    EXPECT_EQ(second.trace(), (std::vector<sim::Access>{{0x1B351, true, 0x03}, {0x1B350, false, 0x5C}}));
    // Each board opened, mapped, released and closed before the next.
    const auto& calls = lib.calls();
    // Two opens and two unmaps mean one of each per board; no config-space calls are made, and the
    // library is unloaded last.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "InitPCIAccessAt"), 2);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "MUnmap"), 2);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "ReadWriteConfigSpace"), 0);
    EXPECT_EQ(calls.back(), "unload");
}

TEST(BoardList, ALibraryThatCannotCountBoardsListsNone) {
    sim::Board only(runningBoard(0xA3));
    // A loader over a single board and no options yields a failure message and no lines.
    InProcessLibrary lib(only);
    const BoardListing listing = listBoards(lib.loader());
    EXPECT_EQ(listing.lines, "");
    EXPECT_NE(listing.failure.find("the boards cannot be counted"), std::string::npos) << listing.failure;
    // Zero accesses: the listing gives up before any board is touched.
    EXPECT_EQ(only.accessCount(), 0u);
}

// Another copy lists the boards while this one updates board 0: board 0 is
// "in use" and sees no access but the update's, which ends as it should.
TEST(BoardList, WhileAnUpdateHoldsBoardZeroTheListingLeavesItAlone) {
    ProgramRun run;
    sim::Board second(runningBoard(0x5C));
    second.record(true);
    // The second copy's library sees board 0 as held, as it would be while this run updates it.
    InProcessLibrary otherCopy(run.board(), {.moreBoards = {&second}, .heldElsewhere = {0}});
    BoardListing listing;
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    // The spy runs on each access of the update; once a sector erase has been counted it lists the
    // boards one time, and the nonzero before keeps later accesses from listing again.
    run.library().spy = [&](const sim::Access&) {
        if (before != 0 || run.board().counts().sectorErases == 0) return;
        before = run.board().accessCount();
        listing = listBoards(otherCopy.loader());
        after = run.board().accessCount();
    };
    EXPECT_EQ(run.run({"/F", "/SURE"}), "exit");
    // Guards that the listing really happened while the update was erasing.
    ASSERT_NE(before, 0u) << "listed while the update erased";
    EXPECT_EQ(listing.lines,
              "0 0000:01:00.0 in use\n"
              "1 0000:02:00.0 running RbfID 0x5C\n");
    // Equal counts mean the listing made no access to board 0.
    EXPECT_EQ(after, before) << "no access to board 0 from the listing";
    EXPECT_EQ(second.trace(), (std::vector<sim::Access>{{0x1B351, true, 0x03}, {0x1B350, false, 0x5C}}));
    const auto expected = run.expectedFlash();
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), run.board().flash().begin()));
    EXPECT_EQ(run.logLines().end()[-2], "  Data FPGA OK");
}

// /BOARD=1 in-process: only the second board is set up and updated, and
// every log of the run, the menu's too, carries -1.
TEST(BoardChoice, TheChosenBoardAloneIsOpenedAndItsLogsCarryItsIndex) {
    sim::Board second(pollingBoard());
    RunSetup setup;
    setup.library.moreBoards = {&second};
    ProgramRun run(setup);
    run.board().record(true);

    // The menu's check of the blank board fails and shows its log.
    run.keys().type("C");
    run.keys().push(std::string(KeyEsc));
    run.keys().type("Q");
    EXPECT_EQ(run.run({"/BOARD=1", "/MENU"}), "exit");
    EXPECT_TRUE(run.fileExists("K7qBas_Chk-1.log"));
    EXPECT_FALSE(run.fileExists("K7qBas_Chk.log"));
    EXPECT_TRUE(run.sawText("File: K7qBas_Chk-1.log"));

    // The same ProgramRun is run again, with the same two boards.
    EXPECT_EQ(run.run({"/BOARD=1", "/F", "/SURE"}), "exit");
    // Board 0 has recorded since before the first run, so an empty trace means neither run touched
    // it.
    EXPECT_TRUE(run.board().trace().empty()) << "board 0 untouched";
    EXPECT_EQ(second.regBlock()[0x0F], 0x63);
    const auto expected = run.expectedFlash();
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), second.flash().begin()));
    EXPECT_EQ(run.program().device.pciAddress, "0000:02:00.0");
    EXPECT_EQ(run.program().device.boardIndex, 1);
    EXPECT_FALSE(run.fileExists("K7qBas_SPI.log"));
    EXPECT_EQ(run.logLines("K7qBas_SPI-1.log").end()[-2], "  Data FPGA OK");
    // The outcome line names the board index, its address and its own log path.
    EXPECT_NE(run.program().outcome.line.find("(board 1 at 0000:02:00.0; log " + run.path("K7qBas_SPI-1.log").string()),
              std::string::npos)
        << run.program().outcome.line;
}

}  // namespace
}  // namespace k7q::test
