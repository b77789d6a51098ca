// The service menu of the built program in a real pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/app/bin_dir.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tmux_session.h"
#include "tools/jic_sample.h"

namespace k7q::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the built program's service menu in tmux, from a temporary folder holding the binary, its
// library, a simulator ini with one stuck byte, a sample image and a config naming it. It runs the
// fast test, which fails at the stuck byte, and opens its log. It then runs the check, which fails
// because the test overwrote the image, and opens that log. Finally it quits and checks the exit
// status, the terminal modes and both log files.
TEST(MenuEndToEnd, FastTestThenCheckThenQuitLeavesTheTerminalAsItWas) {
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    // The ini has to be copied before the fault lines are appended to it below.
    for (const char* name : {"K7qBas_SPI", "libPCIAccessDll.so", "K7qSim.ini"})
        fs::copy_file(fs::path(BinDir) / name, folder / name);
    // One byte of sector 31 never programs: the test fails there, so its log has a line to show.
    std::ofstream(folder / "K7qSim.ini", std::ios::app) << "fault_stuck_bits = FF\nfault_stuck_address = 1F0010\n";
    ASSERT_TRUE(sample::writeFile(folder / "K7qBase_A3.jic", sample::makeJic({.dataLength = 0x8000}).bytes));
    ASSERT_TRUE(sample::writeText(folder / "K7qBas_SPI.cfg", sample::cfgText("", "K7qBase_A3.jic")));

    TmuxSession tmux({(folder / "K7qBas_SPI").string(), "/MENU"});
    ASSERT_TRUE(tmux.started()) << tmux.error();
    // Waiting for the last menu entry makes sure the menu is fully drawn before row 0 is compared.
    ASSERT_TRUE(tmux.waitForText(" <B> Prg + Chk")) << joinRows(tmux.screen());
    EXPECT_EQ(tmux.screen()[0], "K7Q Base Reflash (1.5)            Path: EXE Path");

    ASSERT_TRUE(tmux.sendText("f"));
    ASSERT_TRUE(tmux.waitForText(" Flash Random Test Failed!", 120s)) << joinRows(tmux.screen());
    const auto result = tmux.screen();
    ASSERT_GE(result.size(), 9u);
    EXPECT_EQ(result[0], "Test 8MB SPI FLASH: Chk4096KB  (64K page tested at100%) - Check Only 4 Pages");
    EXPECT_EQ(result[3], " 0 31 32 63");
    EXPECT_EQ(result[8], " 0 31 32 63");
    // Space leaves the result screen for the log viewer; the "> 1F0010: FF - " line is the
    // mismatch at the stuck address, checked with EXPECT so the run still returns to the menu.
    ASSERT_TRUE(tmux.sendText(" "));
    ASSERT_TRUE(tmux.waitForText("File: K7qBas_Tst.txt")) << joinRows(tmux.screen());
    EXPECT_TRUE(tmux.waitForText("> 1F0010: FF - ")) << joinRows(tmux.screen());
    ASSERT_TRUE(tmux.sendKeys({"Escape"}));
    ASSERT_TRUE(tmux.waitForText(" <B> Prg + Chk")) << joinRows(tmux.screen());

    // The flash holds test data now, not the image.
    ASSERT_TRUE(tmux.sendText("c"));
    ASSERT_TRUE(tmux.waitForText(" Check Flash Content Failed!", 60s)) << joinRows(tmux.screen());
    // Enter on the failed check opens its log in the same viewer.
    ASSERT_TRUE(tmux.sendKeys({"Enter"}));
    ASSERT_TRUE(tmux.waitForText("File: K7qBas_Chk.log")) << joinRows(tmux.screen());
    ASSERT_TRUE(tmux.sendKeys({"Escape"}));
    ASSERT_TRUE(tmux.waitForText(" <B> Prg + Chk")) << joinRows(tmux.screen());

    ASSERT_TRUE(tmux.sendText("q"));
    EXPECT_EQ(tmux.waitForExit(), 0) << joinRows(tmux.screen());
    // Out of the full-screen mode, keypad back to normal.
    EXPECT_EQ(tmux.tmux({"display-message", "-p", "-t", "k7q", "#{alternate_on} #{keypad_flag}"}), "0 0\n");
    // Both logs stay in the folder after the program exits.
    EXPECT_TRUE(fs::exists(folder / "K7qBas_Tst.txt"));
    EXPECT_TRUE(fs::exists(folder / "K7qBas_Chk.log"));
}

}  // namespace
}  // namespace k7q::test
