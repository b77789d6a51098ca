// The built program in a real pseudo-terminal, on a simulated board slowed to
// the board's own timing: what cuts an update short (nothing but the flash),
// what the operator sees while it runs, and who may use the board.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/bin_dir.h"
#include "tests/support/ending_signals.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tmux_session.h"
#include "tools/jic_sample.h"

namespace k7q::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Like the board's chip, with an erase long enough to watch.
constexpr const char* BoardTiming =
    "read_latency_ns = 1000\n"
    "busy_write_status_us = 10000\n"
    "busy_page_program_us = 700\n"
    "busy_sector_erase_us = 500000\n";

// Screen texts used to spot the confirmation prompt and the warning shown once the flash is being
// changed.
constexpr const char* Question = "Reflash - Do you want to continue [Y to continue] ?";
constexpr const char* Warning = "Do not Power Off -> Unit will be unusable";

// True when any captured row contains the text anywhere, not just a whole row equal to it.
bool holds(const TmuxSession::Rows& rows, std::string_view text) {
    return std::any_of(rows.begin(), rows.end(), [&](const std::string& r) { return r.find(text) != std::string::npos; });
}

// The program below a tmux pane (the pane runs a shell around it).
std::optional<pid_t> programBelow(pid_t pid) {
    // Depth-first through /proc: comm holds the process name, and the children file lists the
    // direct children of its main thread. If the process is gone, both reads fail and the walk
    // returns nothing.
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (comm >> name && name == "K7qBas_SPI") return pid;
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = 0;
    while (children >> child)
        if (auto found = programBelow(child)) return found;
    return std::nullopt;
}

// Polls every 20 ms for up to 10 s, since the pane's shell may not have started the program yet;
// the pane's pid comes from tmux for the session named k7q.
std::optional<pid_t> programIn(TmuxSession& tmux) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (const auto pane = tmux.tmux({"display-message", "-p", "-t", "k7q", "#{pane_pid}"})) {
            // atoi yields 0 for output it cannot parse; /proc/0 has no comm file, so that round
            // finds nothing and the loop tries again.
            if (auto found = programBelow(static_cast<pid_t>(std::atoi(pane->c_str())))) return found;
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// Fixture: program and library copied in, the build's simulator settings plus BoardTiming, a
// two-sector image and a configuration naming it.
class BoardTimingRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder.path().empty());
        for (const char* name : {"K7qBas_SPI", "libPCIAccessDll.so"})
            fs::copy_file(fs::path(BinDir) / name, folder.path() / name);
        useTiming(BoardTiming);
        image = sample::makeJic({.dataLength = 0x20000 - 255});  // two sectors
        ASSERT_TRUE(sample::writeFile(folder.path() / "K7qBase_5C.jic", image.bytes));
        ASSERT_TRUE(sample::writeText(folder.path() / "K7qBas_SPI.cfg", sample::cfgText("", "K7qBase_5C.jic")));
    }

    // Always starts from the build's own K7qSim.ini, so a second call replaces the first call's
    // timing lines rather than adding to them.
    void useTiming(const std::string& timing) const {
        ASSERT_TRUE(sample::writeText(folder.path() / "K7qSim.ini",
                                      fileBytes(fs::path(BinDir) / "K7qSim.ini") + "\n" + timing));
    }
    std::string program() const { return (folder.path() / "K7qBas_SPI").string(); }
    std::string flashFile() const { return fileBytes(folder.path() / "K7qSim_flash.bin"); }
    std::vector<std::string> log() const { return crlfLines(fileBytes(folder.path() / "K7qBas_SPI.log")); }

    // The flash must be longer than the expected bytes, match them byte for byte, and hold 0xFF
    // right after, so programming stopped exactly at the image's end; chars are cast because char
    // may be signed.
    bool flashHoldsImage() const {
        const auto expected = expectedFlashFor(image);
        const std::string flash = flashFile();
        return flash.size() > expected.size() &&
               std::equal(expected.begin(), expected.end(), flash.begin(),
                          [](std::uint8_t e, char f) { return e == static_cast<std::uint8_t>(f); }) &&
               static_cast<std::uint8_t>(flash[expected.size()]) == 0xFF;
    }
    // The verdict is the second-to-last log line; one more line follows it in a run that ends
    // normally.
    bool logEndsWithTheVerdict() const {
        const auto lines = log();
        return lines.size() >= 2 && lines[lines.size() - 2] == "  Data FPGA OK";
    }
    // The image's two sectors zeroed: an erase shows as 0xFF.
    void zeroSectors() const {
        // 16 << 20 is 16 MiB of 0xFF; the first 0x20000 bytes, the image's two 64 KiB sectors, are
        // zeroed so their erase can be seen.
        std::vector<std::uint8_t> flash(16 << 20, 0xFF);
        std::fill_n(flash.begin(), 0x20000, 0x00);
        ASSERT_TRUE(sample::writeFile(folder.path() / "K7qSim_flash.bin", flash));
    }
    // One page of the flash file as it is now.
    std::string flashPage(std::size_t address) const {
        std::ifstream in(folder.path() / "K7qSim_flash.bin", std::ios::binary);
        // If the file is shorter than address + 256, the read stops early and the bytes it never
        // reached stay '\0', which does not count as erased.
        std::string page(256, '\0');
        in.seekg(static_cast<std::streamoff>(address));
        in.read(page.data(), static_cast<std::streamsize>(page.size()));
        return page;
    }

    TempFolder folder;
    sample::Jic image;
};

TEST_F(BoardTimingRun, AReaderThatLeavesEarlyDoesNotStopTheUpdate) {
    // head exits after three lines and closes the pipe under the program; the subshell still
    // writes the program's own exit status to a file, and timeout bounds the run to 60 s.
    const std::string command = "cd '" + folder.path().string() +
                                "' && { timeout 60 ./K7qBas_SPI /F /SURE </dev/null; echo $? > status; } | head -n 3 > head";
    // system reports the pipeline's status, which is head's, so the program's own status is
    // checked from the file below.
    ASSERT_EQ(std::system(command.c_str()), 0);

    EXPECT_EQ(fileBytes(folder.path() / "status"), "0\n");
    const std::string head = fileBytes(folder.path() / "head");
    EXPECT_EQ(std::count(head.begin(), head.end(), '\n'), 3) << head;
    EXPECT_TRUE(flashHoldsImage());
    EXPECT_TRUE(logEndsWithTheVerdict());
}

class SignalDuringTheUpdate : public BoardTimingRun, public ::testing::WithParamInterface<EndingSignal> {};

TEST_P(SignalDuringTheUpdate, WaitsForTheVerdictAndRestoresTheTerminal) {
    // The shell saves the stty modes before the run and compares them after it; sleep 30 keeps the
    // pane open so its screen can still be read.
    TmuxSession tmux({"sh", "-c",
                      "before=$(stty -g); \"$0\" /F /SURE; "
                      "if [ \"$(stty -g)\" = \"$before\" ]; then modes=same; else modes=changed; fi; "
                      "echo \"ended modes=$modes\"; sleep 30",
                      program()});
    ASSERT_TRUE(tmux.started()) << tmux.error();
    const auto pid = programIn(tmux);
    ASSERT_TRUE(pid) << joinRows(tmux.screen());
    // The first erase: the stretch in which the flash changes has begun.
    ASSERT_TRUE(tmux.waitForText("Erase sector: 000000", 20s)) << joinRows(tmux.screen());
    // Sent only once the first erase is on screen, so the signal arrives while the flash is being
    // changed.
    ASSERT_EQ(::kill(*pid, GetParam().number), 0);

    ASSERT_TRUE(tmux.waitForText("ended modes=", 60s)) << joinRows(tmux.screen());
    // With a zero wait, this reads the final line once: a changed mode set fails here at once
    // instead of timing out.
    EXPECT_TRUE(tmux.waitForText("ended modes=same", 0ms)) << joinRows(tmux.screen());
    EXPECT_TRUE(flashHoldsImage());
    const auto lines = log();
    ASSERT_GE(lines.size(), 3u);
    // Two lines now follow the verdict, the last one naming the signal that ended the run.
    EXPECT_EQ(lines[lines.size() - 3], "  Data FPGA OK");
    EXPECT_EQ(lines.back(), std::string("Run ended by signal ") + GetParam().systemName);
}

INSTANTIATE_TEST_SUITE_P(EndingSignals, SignalDuringTheUpdate, EndingSignalValues, endingSignalCaseName);

// Asked for, the exit status says a signal ended the run; the update it
// waited for is whole all the same.
TEST_F(BoardTimingRun, SigtermWhileProgrammingGivesStatusFourWithErrorLevel) {
    // stderr goes to /dev/null to keep it off the screen, so the shell's status line can be
    // matched without it.
    TmuxSession tmux({"sh", "-c", "\"$0\" /F /SURE /ERRORLEVEL 2>/dev/null; echo \"status=$?\"; sleep 30", program()});
    ASSERT_TRUE(tmux.started()) << tmux.error();
    const auto pid = programIn(tmux);
    ASSERT_TRUE(pid) << joinRows(tmux.screen());
    ASSERT_TRUE(tmux.waitForText("Erase sector: 000000", 20s)) << joinRows(tmux.screen());
    ASSERT_EQ(::kill(*pid, SIGTERM), 0);

    ASSERT_TRUE(tmux.waitForText("status=", 60s)) << joinRows(tmux.screen());
    EXPECT_TRUE(tmux.waitForText("status=4", 0ms)) << joinRows(tmux.screen());
    EXPECT_TRUE(flashHoldsImage());
    EXPECT_EQ(log().back(), "Run ended by signal SIGTERM");
}

TEST_F(BoardTimingRun, SigtermAtTheStatusScreenEndsTheProgramAtOnce) {
    TmuxSession tmux({program()});
    ASSERT_TRUE(tmux.started()) << tmux.error();
    // Waits for the status screen's last help line so the signal lands there and not during
    // start-up.
    ASSERT_TRUE(tmux.waitForText("K7qBas_SPI /RESET  -> XT Bus Reset (Apply new FPGA)")) << joinRows(tmux.screen());
    const auto pid = programIn(tmux);
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, SIGTERM), 0);
    // Only that the program ended within 5 s is checked, not its status.
    EXPECT_TRUE(tmux.waitForExit(5s).has_value()) << joinRows(tmux.screen());
}

TEST_F(BoardTimingRun, EachSectorIsOnTheTerminalWhileItIsErased) {
    // Erases long enough to be caught on a busy machine; slower reads keep
    // the status polls within the program's count.
    useTiming("read_latency_ns = 4000\nbusy_page_program_us = 700\nbusy_sector_erase_us = 1000000\n");
    zeroSectors();
    TmuxSession tmux({program(), "/F", "/SURE"});
    ASSERT_TRUE(tmux.started()) << tmux.error();
    // Look at the flash, then the pane, then the flash again: the sector's
    // first page erased and not yet programmed on both sides means the pane
    // was captured during its erase (no page of the image is all 0xFF).
    const auto duringErase = [&](std::size_t sector, const std::string& eraseLine) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto erased = [](const std::string& page) {
                return std::all_of(page.begin(), page.end(), [](char c) { return static_cast<std::uint8_t>(c) == 0xFF; });
            };
            const bool erasedBefore = erased(flashPage(sector));
            const auto rows = tmux.screen();
            const bool unprogrammedAfter = erased(flashPage(sector));
            if (erasedBefore && unprogrammedAfter) {
                EXPECT_TRUE(holds(rows, Warning)) << joinRows(rows);
                EXPECT_TRUE(holds(rows, eraseLine)) << joinRows(rows);
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    // 0x00000 and 0x10000 are the first pages of the two sectors zeroed above.
    EXPECT_TRUE(duringErase(0x00000, "Erase sector: 000000")) << "the first erase was never seen";
    EXPECT_TRUE(duringErase(0x10000, "Erase sector: 010000")) << "the second erase was never seen";
    EXPECT_EQ(tmux.waitForExit(60s), 0) << joinRows(tmux.screen());
    EXPECT_TRUE(flashHoldsImage());
}

TEST_F(BoardTimingRun, ASecondCopySaysTheBoardIsInUseAndTouchesNothing) {
    TmuxSession first({program(), "/F", "/SURE"});
    TmuxSession second({program(), "/F", "/SURE"});
    ASSERT_TRUE(first.started()) << first.error();
    ASSERT_TRUE(second.started()) << second.error();
    constexpr const char* InUse = "Board in use by another K7qBas_SPI";
    // Both copies start at once; whichever one shows InUse is the refused one.
    TmuxSession* refused = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (refused == nullptr && std::chrono::steady_clock::now() < deadline) {
        if (holds(first.screen(), InUse)) refused = &first;
        // If both show InUse, this resets refused to null, so the loop runs on to the deadline and
        // the ASSERT below fails: exactly one copy may be refused.
        if (holds(second.screen(), InUse)) refused = refused != nullptr ? nullptr : &second;
        if (refused == nullptr) std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(refused, nullptr) << "first:\n" << joinRows(first.screen()) << "second:\n" << joinRows(second.screen());
    TmuxSession& updating = refused == &first ? second : first;
    EXPECT_FALSE(holds(updating.screen(), InUse));

    // The refused copy waits for a key; Enter lets it end.
    ASSERT_TRUE(refused->sendKeys({"Enter"}));
    EXPECT_TRUE(refused->waitForExit(5s).has_value()) << joinRows(refused->screen());
    EXPECT_EQ(updating.waitForExit(60s), 0) << joinRows(updating.screen());
    EXPECT_TRUE(flashHoldsImage());
    const auto lines = log();
    // Exactly one command line in the shared log: the refused copy logged none.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Command: /F /SURE "), 1);
    EXPECT_TRUE(logEndsWithTheVerdict());
}

TEST_F(BoardTimingRun, KeysTypedWhileTheTerminalIsTooSmallAnswerNothing) {
    TmuxOptions small;
    // One row short of the 25 the program needs.
    small.rows = 24;
    TmuxSession tmux({program(), "/F"}, small);
    ASSERT_TRUE(tmux.started()) << tmux.error();
    ASSERT_TRUE(tmux.waitForText("needs a terminal of 80 x 25")) << joinRows(tmux.screen());
    // Past the start-up pause, at the question nobody can see.
    std::this_thread::sleep_for(1500ms);
    // Y and Enter typed at the hidden question must not answer it; the size notice must still be
    // shown afterwards.
    ASSERT_TRUE(tmux.sendText("Y"));
    ASSERT_TRUE(tmux.sendKeys({"Enter"}));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(holds(tmux.screen(), "needs a terminal of 80 x 25")) << joinRows(tmux.screen());

    ASSERT_TRUE(tmux.resize(80, 25));
    ASSERT_TRUE(tmux.waitForText(Question)) << joinRows(tmux.screen());
    const auto rows = tmux.screen();
    const auto asked = std::find_if(rows.begin(), rows.end(), [](const std::string& r) { return r.find(Question) != std::string::npos; });
    ASSERT_NE(asked, rows.end());
    // Anything typed while the question was hidden would show after it on this row; with no
    // warning shown, no update has started.
    EXPECT_TRUE(asked->ends_with(Question)) << "typed while hidden: " << *asked;
    EXPECT_FALSE(holds(rows, Warning));

    // N declines the update: the program exits 0, logs User Abort, and every flash byte is still
    // 0xFF.
    ASSERT_TRUE(tmux.sendText("N"));
    ASSERT_TRUE(tmux.sendKeys({"Enter"}));
    EXPECT_EQ(tmux.waitForExit(10s), 0) << joinRows(tmux.screen());
    const auto lines = log();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "User Abort"), lines.end());
    const std::string flash = flashFile();
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](char c) { return static_cast<std::uint8_t>(c) == 0xFF; }));
}

// Ctrl+C is the way out of a terminal too small to show the screen: at the
// status screen it ends the run as SIGINT does.
TEST_F(BoardTimingRun, CtrlCInASmallTerminalLeavesTheStatusScreen) {
    TmuxOptions small;
    small.rows = 24;
    // Without /F the program stays at the status screen; /ERRORLEVEL makes the exit status report
    // the signal.
    TmuxSession tmux({"sh", "-c", "\"$0\" /ERRORLEVEL; echo \"status=$?\"; sleep 30", program()}, small);
    ASSERT_TRUE(tmux.started()) << tmux.error();
    ASSERT_TRUE(tmux.waitForText("K7qBas_SPI needs a terminal of 80 x 25; this one is 80 x 24;"))
        << joinRows(tmux.screen());
    EXPECT_TRUE(holds(tmux.screen(), "enlarge it to go on, or press Ctrl+C to leave")) << joinRows(tmux.screen());
    // Past the start-up pause, at the status screen nobody can see.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(tmux.sendKeys({"C-c"}));
    ASSERT_TRUE(tmux.waitForText("status=", 10s)) << joinRows(tmux.screen());
    EXPECT_TRUE(holds(tmux.screen(), "status=4")) << joinRows(tmux.screen());
    EXPECT_TRUE(holds(tmux.screen(), "K7qBas_SPI /ERRORLEVEL: run ended by signal SIGINT")) << joinRows(tmux.screen());
}

// During the update it waits, as the signal would, for the verdict.
TEST_F(BoardTimingRun, CtrlCInASmallTerminalDuringAnUpdateEndsItAfterTheVerdict) {
    // Zeroed first, so the erase of page 0 shows up as 0xFF.
    zeroSectors();
    TmuxOptions small;
    small.rows = 24;
    TmuxSession tmux({"sh", "-c", "\"$0\" /F /SURE /ERRORLEVEL 2>/dev/null; echo \"status=$?\"; sleep 30", program()},
                     small);
    ASSERT_TRUE(tmux.started()) << tmux.error();
    // The first page erased: the flash change has begun.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    const auto erased = [](const std::string& page) {
        return std::all_of(page.begin(), page.end(), [](char c) { return static_cast<std::uint8_t>(c) == 0xFF; });
    };
    while (!erased(flashPage(0)) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(erased(flashPage(0))) << joinRows(tmux.screen());
    ASSERT_TRUE(tmux.sendKeys({"C-c"}));

    ASSERT_TRUE(tmux.waitForText("status=", 60s)) << joinRows(tmux.screen());
    EXPECT_TRUE(holds(tmux.screen(), "status=4")) << joinRows(tmux.screen());
    EXPECT_TRUE(flashHoldsImage());
    const auto lines = log();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "  Data FPGA OK");
    EXPECT_EQ(lines.back(), "Run ended by signal SIGINT");
}

}  // namespace
}  // namespace k7q::test
