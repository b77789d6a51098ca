// Nothing but the flash itself cuts an update short: ending signals wait for
// the verdict, the operator sees each step before the board does it, a power
// cut anywhere is mended by the next update.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/driver.h"
#include "tests/support/ending_signals.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_folder.h"

namespace k7q::test {
namespace {

using ::testing::Contains;
using ::testing::Not;

// A signal that comes once the board has seen so many accesses.
class SignalAfterAccesses final : public SignalSource {
public:
    SignalAfterAccesses(const sim::Board& board, std::uint64_t after, int signal)
        : board_(board), after_(after), signal_(signal) {}
    int pending() const override { return board_.accessCount() >= after_ ? signal_ : 0; }

private:
    const sim::Board& board_;
    std::uint64_t after_;
    int signal_;
};

// In the middle of programming the sample image (one sector and a half).
constexpr std::uint64_t MidProgramming = 60000;

std::string runWith(ProgramRun& run, const SignalSource& signals, std::vector<std::string> args) {
    Program& p = run.prepare();
    p.console.signals = &signals;
    return run.call([&](Program& program) { runProgram(program, args); });
}

bool flashHolds(const ProgramRun& run, const std::vector<std::uint8_t>& expected) {
    return std::equal(expected.begin(), expected.end(), run.board().flash().begin());
}

class SignalDuringProgramming : public ::testing::TestWithParam<EndingSignal> {};

TEST_P(SignalDuringProgramming, WaitsForTheVerdictThenEndsTheRun) {
    ProgramRun run;
    const SignalAfterAccesses signal(run.board(), MidProgramming, GetParam().number);

    EXPECT_EQ(runWith(run, signal, {"/F", "/SURE"}), "signal");

    EXPECT_EQ(run.exitSignal(), GetParam().number);
    EXPECT_TRUE(flashHolds(run, run.expectedFlash()));
    const auto log = run.logLines();
    ASSERT_FALSE(log.empty());
    ASSERT_GE(log.size(), 3u);
    // The verdict stands, and after it the line saying the signal ended the run.
    EXPECT_EQ(log[log.size() - 3], "  Data FPGA OK");
    EXPECT_EQ(log.back(), std::string("Run ended by signal ") + GetParam().systemName);
    EXPECT_EQ(run.board().statusRegister() & 0x1C, 0x1C);
    EXPECT_EQ(run.keysTaken(), 0);
}

INSTANTIATE_TEST_SUITE_P(EndingSignals, SignalDuringProgramming, EndingSignalValues, endingSignalCaseName);

TEST(SignalDuringProgramming, AFailedCheckEndsWithoutTheViewerOrAKeyWait) {
    RunSetup setup;
    setup.board.faults.readFlipMask = 0x04;  // the check reads one byte wrong
    setup.board.faults.readFlipAddress = 0x1234;
    ProgramRun run(setup);
    run.keys().type("\x1b\x1b\x1b", 1'000'000'000);  // keys there, but far off: a wait would block
    const SignalAfterAccesses signal(run.board(), MidProgramming, SIGTERM);

    EXPECT_EQ(runWith(run, signal, {"/F", "/SURE"}), "signal");

    EXPECT_THAT(run.logLines(), Contains("> Data FPGA Error:1"));
    EXPECT_EQ(run.keysTaken(), 0);
    EXPECT_FALSE(run.sawText("File: K7qBas_SPI.log"));
    EXPECT_FALSE(run.sawText(" Update Failure - Do not Reset or Switch Off Unit - Please Contact Factory "));
}

TEST(SignalDuringProgramming, AfterAHangUpNothingMoreIsDrawn) {
    ProgramRun run;
    Program& p = run.prepare();
    struct CountingDisplay final : Display {
        const sim::Board* board = nullptr;
        std::uint64_t lastDrawAt = 0;
        void draw(const Screen&) override { lastDrawAt = board->accessCount(); }
    } display;
    display.board = &run.board();
    p.console.display = &display;
    const SignalAfterAccesses signal(run.board(), MidProgramming, SIGHUP);
    p.console.signals = &signal;

    EXPECT_EQ(run.call([](Program& program) { runProgram(program, std::vector<std::string>{"/F", "/SURE"}); }),
              "signal");

    EXPECT_GT(display.lastDrawAt, 0u);
    EXPECT_LT(display.lastDrawAt, MidProgramming);
    EXPECT_TRUE(flashHolds(run, run.expectedFlash()));
}

TEST(SignalOutsideAFlashChange, AtTheQuestionEndsTheRunBeforeTheBoardIsWritten) {
    ProgramRun run;
    run.keys().type("Y\r", 1'000'000'000);
    RaisedSignal signal;
    signal.raise(SIGTERM);

    EXPECT_EQ(runWith(run, signal, {"/F"}), "signal");

    EXPECT_EQ(run.exitSignal(), SIGTERM);
    EXPECT_EQ(run.board().counts().statusWrites, 0u);
    EXPECT_EQ(run.keysTaken(), 0);
}

TEST(SignalOutsideAFlashChange, DuringACheckEndsTheRunFromTheBoardAccesses) {
    ProgramRun run;
    const auto expected = run.expectedFlash();
    std::copy(expected.begin(), expected.end(), run.board().flashForTest().begin());
    const SignalAfterAccesses signal(run.board(), 30000, SIGINT);

    EXPECT_EQ(runWith(run, signal, {"/C"}), "signal");

    EXPECT_EQ(run.exitSignal(), SIGINT);
    // Promptly: within a tick of the signal, the check not finished.
    EXPECT_LT(run.board().accessCount(), 30000u + 2 * AccessesPerTick);
    EXPECT_THAT(run.logLines(), Not(Contains("  Data FPGA OK")));
}

// ---- the confirmation ---------------------------------------------------------

TEST(UpdateConfirmation, AYWithoutEnterIsNoAnswer) {
    ProgramRun run;
    run.keys().type("Y");  // then the input ends

    EXPECT_EQ(run.run({"/F"}), "exit");

    EXPECT_THAT(run.logLines(), Contains("User Abort"));
    EXPECT_EQ(run.board().counts().statusWrites, 0u);
    EXPECT_EQ(run.board().counts().pagePrograms, 0u);
}

TEST(UpdateConfirmation, YEndedByEnterStartsTheUpdate) {
    ProgramRun run;
    run.keys().type("Y\r");

    EXPECT_EQ(run.run({"/F"}), "exit");

    EXPECT_TRUE(flashHolds(run, run.expectedFlash()));
}

// ---- what the operator sees, when ---------------------------------------------

// Each draw with what the board had done by then.
struct BoardAtDraw {
    bool warning;
    std::string eraseLine;
    std::uint64_t erases;
    std::uint64_t statusWrites;
};

TEST(UpdateScreen, EachStepIsOnTheDisplayBeforeTheBoardDoesIt) {
    ProgramRun run;
    Program& p = run.prepare();
    struct BoardDisplay final : Display {
        const sim::Board* board = nullptr;
        std::vector<BoardAtDraw> draws;
        void draw(const Screen& screen) override {
            draws.push_back({findRow(screen, "Do not Power Off") != 0, rowTrimmed(screen, 23),
                             board->counts().sectorErases, board->counts().statusWrites});
        }
    } display;
    display.board = &run.board();
    p.console.display = &display;

    EXPECT_EQ(run.call([](Program& program) { runProgram(program, std::vector<std::string>{"/F", "/SURE"}); }),
              "exit");

    const auto& d = display.draws;
    EXPECT_TRUE(std::any_of(d.begin(), d.end(), [](const BoardAtDraw& b) { return b.warning && b.statusWrites == 0; }))
        << "the warning was not drawn before protection was lifted";
    EXPECT_TRUE(std::any_of(d.begin(), d.end(), [](const BoardAtDraw& b) {
        return b.eraseLine == "Erase sector: 000000" && b.erases == 0;
    })) << "the first sector was not named before its erase";
    EXPECT_TRUE(std::any_of(d.begin(), d.end(), [](const BoardAtDraw& b) {
        return b.eraseLine == "Erase sector: 010000" && b.erases == 1;
    })) << "the second sector was not named before its erase";
    EXPECT_TRUE(std::none_of(d.begin(), d.end(), [](const BoardAtDraw& b) {
        return b.eraseLine == "Erase sector: 000000" && b.erases > 1;
    })) << "a draw named a sector other than the one being erased";
}

// ---- power cuts -----------------------------------------------------------------

// Cut points over a whole 2 MB update; fewer under the sanitizers, where a
// pair of runs costs some twenty times as much.
#if defined(__SANITIZE_ADDRESS__)
constexpr int CutPoints = 10;
#else
constexpr int CutPoints = 100;
#endif

TEST(PowerCutSweep, EveryCutIsMendedByTheNextUpdate) {
    const TempFolder flashFolder("k7q_sweep");
    RunSetup setup;
    setup.sampleFiles = false;  // one image for all runs, made once
    setup.board.busy = {};      // as fast as the board goes: the sweep is about where, not how long
    setup.board.flashFile = flashFolder / "flash.bin";
    // 2 MB less the last sector: the image's room.
    const sample::Jic image = sample::makeJic({.dataLength = 0x200000 - 0x10000 - 255});
    const std::string imageName = sample::jicFileName(0xA3);
    const std::vector<std::uint8_t> expected = expectedFlashFor(image);
    ASSERT_GT(expected.size(), 0x1E0000u);
    const auto update = [&](ProgramRun& run) {
        run.writeCfg(sample::cfgText("", imageName));
        if (!sample::writeFile(run.path(imageName), image.bytes)) throw std::runtime_error("cannot write the image");
        return run.run({"/F", "/SURE"});
    };

    std::uint64_t total = 0;
    {
        ProgramRun run(setup);
        ASSERT_EQ(update(run), "exit");
        total = run.board().accessCount();
    }
    for (int i = 1; i <= CutPoints; ++i) {
        const std::uint64_t cutAt = total * static_cast<std::uint64_t>(i) / (CutPoints + 1);
        {
            RunSetup cut = setup;
            cut.board.faults.powerCutAfter = cutAt;
            ProgramRun run(cut);
            ASSERT_EQ(update(run), "powercut") << "cut at " << cutAt;
        }
        ProgramRun run(setup);
        ASSERT_EQ(update(run), "exit") << "after a cut at " << cutAt;
        ASSERT_TRUE(flashHolds(run, expected)) << "after a cut at " << cutAt;
        const auto log = run.logLines();
        ASSERT_GE(log.size(), 2u);
        ASSERT_EQ(log[log.size() - 2], "  Data FPGA OK") << "after a cut at " << cutAt;
    }
}

}  // namespace
}  // namespace k7q::test
