// The service menu's flash-changing jobs in a real pseudo-terminal, on a
// simulated board slowed so that each pass lasts long enough to be hit: each
// of the four ending signals, sent at each point of each job, ends the run
// only once the job has left the flash as it would have without the signal.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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
#include "tests/support/test_pattern.h"
#include "tests/support/tmux_session.h"
#include "tools/jic_sample.h"

namespace k7q::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads slow enough that a pass over the image's sectors lasts a second.
constexpr const char* ImageTiming =
    "read_latency_ns = 1000\n"
    "busy_write_status_us = 10000\n"
    "busy_page_program_us = 100\n"
    "busy_sector_erase_us = 100000\n";
// The 4 MB test: each of its passes lasts about a second.
constexpr const char* TestTiming =
    "read_latency_ns = 100\n"
    "busy_page_program_us = 50\n"
    "busy_sector_erase_us = 15000\n";
// The dump editor's W: two status writes of a fair fraction of a second
// (counted in status reads, well inside the program's count).
constexpr const char* SlowStatusTiming =
    "read_latency_ns = 1000\n"
    "busy_write_status = 50000\n";

constexpr int ImageBytes = 0x20000 - 255;  // two sectors
constexpr std::size_t LoadBytes = 0x20000;

std::optional<int> programIn(TmuxSession& tmux) { return processIn(tmux, "K7qBas_SPI"); }

// What the flash must hold after the job, whether or not a signal came.
enum class Leaves { Image, TestPattern, WrittenByte, LoadedFile };

// A point in a job where the signal is sent.
struct JobPoint {
    const char* caseName;
    const char* timing;
    std::string keys;            // typed at the menu
    const char* signalAt;        // sent once the screen shows this (empty: see waitForFlash)
    Leaves leaves;
    const char* logName;         // the job's log; empty for none
    bool verdictLine;            // the log's last but two line is the check's verdict
};

const JobPoint JobPoints[] = {
    {"FullJobInItsWritePass", ImageTiming, "A", "Write sector:", Leaves::Image, "K7qBas_All.log", true},
    {"FullJobInItsVerifyPass", ImageTiming, "A", "Verify sector:", Leaves::Image, "K7qBas_All.log", true},
    {"FullJobInItsProgramming", ImageTiming, "A", "Erase sector: 000000", Leaves::Image, "K7qBas_All.log", true},
    {"FourMegabyteTestInItsWritePass", TestTiming, "4", "Write sector:", Leaves::TestPattern, "K7qBas_Tst.txt", false},
    {"FourMegabyteTestInItsVerifyPass", TestTiming, "4", "Verify sector:", Leaves::TestPattern, "K7qBas_Tst.txt",
     false},
    {"ProgramAndCheck", ImageTiming, "B", "Erase sector: 000000", Leaves::Image, "K7qBas_All.log", true},
    {"Load", ImageTiming, "L", "Erase sector: 000000", Leaves::Image, "K7qBas_Prg.log", false},
    {"DumpWrite", SlowStatusTiming, "UW5A\r", "", Leaves::WrittenByte, "", false},
    {"DumpLoad", ImageTiming, "ULLOAD.BIN\r0\r", "Erase sector: 000000", Leaves::LoadedFile, "", false},
};

struct SignalAtJobPoint {
    EndingSignal signal;
    JobPoint point;
    friend void PrintTo(const SignalAtJobPoint& c, std::ostream* os) {
        *os << c.signal.systemName << " at " << c.point.caseName;
    }
};

std::vector<SignalAtJobPoint> everySignalAtEveryPoint() {
    const EndingSignal signals[] = {{SIGHUP, "HangUp", "SIGHUP"}, {SIGTERM, "Term", "SIGTERM"},
                                    {SIGINT, "Interrupt", "SIGINT"}, {SIGQUIT, "Quit", "SIGQUIT"}};
    std::vector<SignalAtJobPoint> cases;
    for (const JobPoint& point : JobPoints)
        for (const EndingSignal& signal : signals) cases.push_back({signal, point});
    return cases;
}

class SignalDuringAMenuJob : public ::testing::TestWithParam<SignalAtJobPoint> {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder.path().empty());
        for (const char* name : {"K7qBas_SPI", "libPCIAccessDll.so"})
            fs::copy_file(fs::path(BinDir) / name, folder.path() / name);
        ASSERT_TRUE(sample::writeText(folder.path() / "K7qSim.ini",
                                      fileBytes(fs::path(BinDir) / "K7qSim.ini") + "\n" + GetParam().point.timing));
        image = sample::makeJic({.dataLength = ImageBytes});
        ASSERT_TRUE(sample::writeFile(folder.path() / "K7qBase_5C.jic", image.bytes));
        ASSERT_TRUE(sample::writeText(folder.path() / "K7qBas_SPI.cfg", sample::cfgText("", "K7qBase_5C.jic")));
        for (std::size_t k = 0; k < LoadBytes; ++k) loadFile.push_back(static_cast<std::uint8_t>(k * 7 + (k >> 9)));
        ASSERT_TRUE(sample::writeFile(folder.path() / "LOAD.BIN", loadFile));
    }

    std::string flash() const { return fileBytes(folder.path() / "K7qSim_flash.bin"); }
    int firstFlashByte() const {
        std::ifstream in(folder.path() / "K7qSim_flash.bin", std::ios::binary);
        return in.get();
    }
    bool flashStarts(const std::vector<std::uint8_t>& expected) const {
        const std::string now = flash();
        return now.size() >= expected.size() &&
               std::equal(expected.begin(), expected.end(), now.begin(),
                          [](std::uint8_t e, char f) { return e == static_cast<std::uint8_t>(f); });
    }

    TempFolder folder;
    sample::Jic image;
    std::vector<std::uint8_t> loadFile;
};

TEST_P(SignalDuringAMenuJob, EndsOnlyOnceTheJobHasLeftTheFlashAsItWouldHave) {
    const JobPoint& point = GetParam().point;
    const EndingSignal& signal = GetParam().signal;
    TmuxSession tmux({"sh", "-c",
                      "before=$(stty -g); \"$0\" /MENU /ERRORLEVEL 2>/dev/null; status=$?; "
                      "if [ \"$(stty -g)\" = \"$before\" ]; then modes=same; else modes=changed; fi; "
                      "echo \"ended status=$status modes=$modes\"; sleep 30",
                      (folder.path() / "K7qBas_SPI").string()});
    ASSERT_TRUE(tmux.started()) << tmux.error();
    const auto pid = programIn(tmux);
    ASSERT_TRUE(pid) << joinRows(tmux.screen());
    ASSERT_TRUE(tmux.waitForText("<B> Prg + Chk", 20s)) << joinRows(tmux.screen());
    ASSERT_TRUE(tmux.sendText(point.keys));

    if (point.leaves == Leaves::WrittenByte) {
        // No screen marks W at work: its byte in the flash does, with the
        // second status write still to come.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (firstFlashByte() != 0x5A && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
    } else {
        ASSERT_TRUE(tmux.waitForText(point.signalAt, 20s)) << joinRows(tmux.screen());
    }
    ASSERT_EQ(::kill(*pid, signal.number), 0);

    ASSERT_TRUE(tmux.waitForText("ended status=", 60s)) << joinRows(tmux.screen());
    EXPECT_TRUE(tmux.waitForText("ended status=4 modes=same", 0ms)) << joinRows(tmux.screen());

    const std::string now = flash();
    switch (point.leaves) {
    case Leaves::Image: {
        const auto expected = expectedFlashFor(image);
        EXPECT_TRUE(flashStarts(expected));
        ASSERT_GT(now.size(), expected.size());
        EXPECT_EQ(static_cast<std::uint8_t>(now[expected.size()]), 0xFF) << "the rest of the image's sector erased";
        break;
    }
    case Leaves::TestPattern: EXPECT_TRUE(holdsTestPattern(now, 64)); break;
    case Leaves::WrittenByte:
        ASSERT_GT(now.size(), 1u);
        EXPECT_EQ(static_cast<std::uint8_t>(now[0]), 0x5A);
        EXPECT_EQ(static_cast<std::uint8_t>(now[1]), 0xFF);
        break;
    case Leaves::LoadedFile: EXPECT_TRUE(flashStarts(loadFile)); break;
    }

    if (*point.logName != '\0') {
        const auto lines = crlfLines(fileBytes(folder.path() / point.logName));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), std::string("Run ended by signal ") + signal.systemName);
        if (point.verdictLine) {
            ASSERT_GE(lines.size(), 3u);
            EXPECT_EQ(lines[lines.size() - 3], "  Data FPGA OK");
        }
        for (const std::string& line : lines) EXPECT_NE(line.rfind("> ", 0), 0u) << "a mismatch: " << line;
    }
}

INSTANTIATE_TEST_SUITE_P(MenuJobs, SignalDuringAMenuJob, ::testing::ValuesIn(everySignalAtEveryPoint()),
                         [](const ::testing::TestParamInfo<SignalAtJobPoint>& info) {
                             return std::string(info.param.point.caseName) + info.param.signal.caseName;
                         });

// A chip stuck busy with a signal held: the first time-out after the signal
// ends the run, and the log says which.
TEST(StuckChip, ASignalHeldAtATimeOutEndsTheRunThere) {
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    for (const char* name : {"K7qBas_SPI", "libPCIAccessDll.so"})
        fs::copy_file(fs::path(BinDir) / name, folder.path() / name);
    ASSERT_TRUE(sample::writeText(folder.path() / "K7qSim.ini",
                                  fileBytes(fs::path(BinDir) / "K7qSim.ini") + "\nfault_busy_never_clears = 1\n"));
    ASSERT_TRUE(sample::writeFile(folder.path() / "K7qBase_5C.jic", sample::makeJic({.dataLength = ImageBytes}).bytes));
    ASSERT_TRUE(sample::writeText(folder.path() / "K7qBas_SPI.cfg", sample::cfgText("", "K7qBase_5C.jic")));

    TmuxSession tmux({"sh", "-c", "\"$0\" /F /SURE /ERRORLEVEL 2>/dev/null; echo \"status=$?\"; sleep 30",
                      (folder.path() / "K7qBas_SPI").string()});
    ASSERT_TRUE(tmux.started()) << tmux.error();
    const auto pid = programIn(tmux);
    ASSERT_TRUE(pid) << joinRows(tmux.screen());
    ASSERT_TRUE(tmux.waitForText("PrgSpi_WrSta time out!", 20s)) << joinRows(tmux.screen());
    ASSERT_EQ(::kill(*pid, SIGTERM), 0);

    ASSERT_TRUE(tmux.waitForText("status=", 10s)) << joinRows(tmux.screen());
    EXPECT_TRUE(tmux.waitForText("status=4", 0ms)) << joinRows(tmux.screen());
    const auto lines = crlfLines(fileBytes(folder.path() / "K7qBas_SPI.log"));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "PrgSpi_WrSta time out!");
    EXPECT_EQ(lines.back(), "Job not finished: run ended by signal SIGTERM");
}

}  // namespace
}  // namespace k7q::test
