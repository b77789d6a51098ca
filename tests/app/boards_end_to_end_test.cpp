// A simulated chassis of two boards and the built program: listing them,
// choosing one, and two copies at work at once. Each board's flash file is
// the oracle: the chosen one must end equal to the image, the other exactly
// as it was.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/app/bin_dir.h"
#include "tests/support/program_process.h"
#include "tests/support/program_run.h"
#include "tests/support/run_captured.h"
#include "tests/support/temp_folder.h"
#include "tools/jic_sample.h"

namespace k7q::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t ChipBytes = 4 * 1024 * 1024;  // capacity 16

// Keys that apply to both boards first, then one section per board.
std::string chassisText(const std::string& common) {
    return "jedec_id = 20 20 16\n"
           "busy_write_status = 2\nbusy_page_program = 3\nbusy_byte_program = 2\nbusy_sector_erase = 40\n" +
           common +
           "[board]\nflash_file = board0.bin\nrunning_id = A3\n"
           "[board]\nflash_file = board1.bin\nrunning_id = 5C\n";
}

// What the chip and the bus take on the board, so that two copies overlap
// for seconds as they would in a chassis.
constexpr const char* BoardTimings =
    "read_latency_ns = 1000\nbusy_write_status_us = 10000\nbusy_page_program_us = 700\n"
    "busy_byte_program_us = 30\nbusy_sector_erase_us = 150000\n";

class Chassis : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder.path().empty());
        for (const char* name : {"K7qBas_SPI", "libPCIAccessDll.so"})
            fs::copy_file(fs::path(BinDir) / name, folder / name);
        image = sample::makeJic({.dataLength = 0x30000 - 255});
        ASSERT_TRUE(sample::writeFile(folder / "K7qBase_5C.jic", image.bytes));
        ASSERT_TRUE(sample::writeText(folder / "K7qBas_SPI.cfg", sample::cfgText("", "K7qBase_5C.jic")));
        writeSettings(chassisText(""));
        // Each board's flash holds content of its own, not the image.
        for (int board = 0; board < 2; ++board) {
            std::vector<std::uint8_t> bytes(ChipBytes);
            for (std::size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = static_cast<std::uint8_t>(i * (board == 0 ? 7 : 13) + 1 + (i >> 16));
            ASSERT_TRUE(sample::writeFile(flashPath(board), bytes));
            before[board] = fileBytes(flashPath(board));
        }
    }

    void writeSettings(const std::string& text) const { std::ofstream(folder / "K7qSim.ini") << text; }
    fs::path flashPath(int board) const { return folder / ("board" + std::to_string(board) + ".bin"); }
    std::string flash(int board) const { return fileBytes(flashPath(board)); }
    // The flash of board after an update: the image in the sectors it
    // reaches, 0xFF after it in them, the board's old content beyond.
    std::string updatedFlash(int board) const {
        std::string bytes = before[board];
        const auto expected = expectedFlashFor(image);
        const std::size_t sectors = (expected.size() + 0xFFFF) / 0x10000;
        for (std::size_t i = 0; i < sectors * 0x10000; ++i)
            bytes[i] = static_cast<char>(i < expected.size() ? expected[i] : 0xFF);
        return bytes;
    }
    std::vector<std::string> argv(std::vector<std::string> args) const {
        args.insert(args.begin(), (folder / "K7qBas_SPI").string());
        return args;
    }
    std::vector<std::string> log(const std::string& name) const { return crlfLines(fileBytes(folder / name)); }
    Captured list() const { return runCaptured(argv({"--list"}), inheritedEnvironment()); }

    TempFolder folder{"k7q_chassis"};
    sample::Jic image;
    std::string before[2];
};

TEST_F(Chassis, ListShowsEveryBoardByIndexAddressAndRunningIdAndWritesNothing) {
    const Captured listed = list();
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out,
              "0 0000:01:00.0 running RbfID 0xA3\n"
              "1 0000:02:00.0 running RbfID 0x5C\n");
    EXPECT_EQ(listed.err, "");
    for (const auto& entry : fs::directory_iterator(folder.path()))
        EXPECT_NE(entry.path().extension(), ".log") << entry.path();
    EXPECT_EQ(flash(0), before[0]);
    EXPECT_EQ(flash(1), before[1]);

    // Index order is address order, whatever order the sections stand in.
    writeSettings("[board]\nflash_file = board0.bin\npci_address = 0000:0A:00.0\n"
                  "[board]\nflash_file = board1.bin\npci_address = 0000:03:00.0\nrunning_id = 11\n");
    EXPECT_EQ(list().out,
              "0 0000:03:00.0 running RbfID 0x11\n"
              "1 0000:0a:00.0 running RbfID 0x00\n");
}

TEST_F(Chassis, ListEndsWithStatusTwoWhenThereIsNothingToList) {
    const struct {
        const char* what;
        std::string settings;
        std::string said;  // a piece of standard error
    } cases[] = {
        {"no board answers", chassisText("device_present = 0\n"), "no board with vendor 0x1172 device 0x5680"},
        {"two boards on one flash file",
         "[board]\nflash_file = same.bin\n[board]\nflash_file = ./same.bin\n",
         "[board] sections 1 and 2 both use flash file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeSettings(c.settings);
        const Captured listed = list();
        EXPECT_EQ(listed.status, 2);
        EXPECT_EQ(listed.out, "");
        EXPECT_NE(listed.err.find(c.said), std::string::npos) << listed.err;
    }
    fs::remove(folder / "libPCIAccessDll.so");
    const Captured listed = list();
    EXPECT_EQ(listed.status, 2);
    EXPECT_NE(listed.err.find("libPCIAccessDll.so not loaded"), std::string::npos) << listed.err;
}

TEST_F(Chassis, TheChosenBoardIsUpdatedAndTheOtherKeepsEveryByte) {
    for (const char* choice : {"1", "0000:02:00.0", "02:00.0"}) {
        SCOPED_TRACE(choice);
        ASSERT_TRUE(sample::writeFile(flashPath(1), std::vector<std::uint8_t>(before[1].begin(), before[1].end())));
        // A waiting key cuts the closing pause short.
        ProgramProcess run(argv({std::string("/BOARD=") + choice, "/F", "/SURE", "/ERRORLEVEL"}), {.keys = "x"});
        ASSERT_TRUE(run.wait()) << run.output();
        EXPECT_EQ(run.exitStatus(), 0) << run.errors();
        EXPECT_TRUE(flash(1) == updatedFlash(1)) << "board 1 holds the image";
        EXPECT_TRUE(flash(0) == before[0]) << "board 0 is untouched";

        // Board 1's log, named for it; board 0's is not written.
        const auto lines = log("K7qBas_SPI-1.log");
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.end()[-2], "  Data FPGA OK");
        EXPECT_FALSE(fs::exists(folder / "K7qBas_SPI.log"));
        const std::string line = run.lastErrorLine();
        const std::string log = (folder / "K7qBas_SPI-1.log").string();
        EXPECT_NE(line.find("Data FPGA OK (board 1 at 0000:02:00.0; log " + log + ")"), std::string::npos) << line;
    }
}

TEST_F(Chassis, ABoardThatIsNotThereIsAStartUpFailureNamingThoseThatAre) {
    for (const char* choice : {"7", "0000:09:00.0", "first"}) {
        SCOPED_TRACE(choice);
        ProgramProcess run(argv({std::string("/BOARD=") + choice, "/F", "/SURE", "/ERRORLEVEL"}), {.keys = "x"});
        ASSERT_TRUE(run.wait()) << run.output();
        EXPECT_EQ(run.exitStatus(), 2);
        const std::string message =
            std::string("Board ") + choice + " not found - boards: 0 0000:01:00.0, 1 0000:02:00.0";
        EXPECT_NE(run.output().find(message), std::string::npos) << run.output();
        // The choice as typed in the message; the line names the run by its job switches.
        const std::string command = "/F /SURE /ERRORLEVEL";
        EXPECT_EQ(run.lastErrorLine().rfind("K7qBas_SPI " + command + ": " + message + " (", 0), 0u)
            << run.lastErrorLine();
        EXPECT_TRUE(flash(0) == before[0]);
        EXPECT_TRUE(flash(1) == before[1]);
        EXPECT_FALSE(fs::exists(folder / "K7qBas_SPI.log")) << "board 0's log is not this run's";
    }
    // An index that is not there still gets its own log saying why.
    const auto lines = log("K7qBas_SPI-7.log");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2].rfind("Job not started: Board 7 not found", 0), 0u) << lines[2];
}

TEST_F(Chassis, TwoCopiesUpdateTwoBoardsAtOnceEachWithItsOwnLog) {
    writeSettings(chassisText(BoardTimings));
    ProgramProcess first(argv({"/BOARD=0", "/F", "/SURE", "/ERRORLEVEL"}), {.keys = "x"});
    // The second starts while the first holds board 0 and is erasing it.
    ASSERT_TRUE(first.waitForOutput("Erase sector: 010000")) << first.output();
    ProgramProcess second(argv({"/BOARD=1", "/F", "/SURE", "/ERRORLEVEL"}), {.keys = "x"});
    ASSERT_TRUE(first.wait()) << first.output();
    ASSERT_TRUE(second.wait()) << second.output();
    EXPECT_EQ(first.exitStatus(), 0) << first.errors();
    EXPECT_EQ(second.exitStatus(), 0) << second.errors();
    EXPECT_TRUE(flash(0) == updatedFlash(0));
    EXPECT_TRUE(flash(1) == updatedFlash(1));
    for (const auto& [name, command] : {std::pair{"K7qBas_SPI.log", "Command: /F /SURE /ERRORLEVEL "},
                                        std::pair{"K7qBas_SPI-1.log", "Command: /F /SURE /ERRORLEVEL "}}) {
        SCOPED_TRACE(name);
        const auto lines = log(name);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines.front(), command);
        EXPECT_EQ(lines.end()[-2], "  Data FPGA OK");
    }
}

TEST_F(Chassis, ListWhileAnotherCopyUpdatesBoardZeroLeavesThatBoardAlone) {
    writeSettings(chassisText(BoardTimings));
    ProgramProcess update(argv({"/F", "/SURE", "/ERRORLEVEL"}), {.keys = "x"});
    ASSERT_TRUE(update.waitForOutput("Erase sector: 010000")) << update.output();
    const Captured listed = list();
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out,
              "0 0000:01:00.0 in use\n"
              "1 0000:02:00.0 running RbfID 0x5C\n");
    ASSERT_TRUE(update.wait()) << update.output();
    EXPECT_EQ(update.exitStatus(), 0) << update.errors();
    EXPECT_TRUE(flash(0) == updatedFlash(0));
    EXPECT_TRUE(flash(1) == before[1]);
}

}  // namespace
}  // namespace k7q::test
