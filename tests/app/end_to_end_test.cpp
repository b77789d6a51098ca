// The built program in a real pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "tests/app/bin_dir.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tmux_session.h"
#include "tools/jic_sample.h"

namespace k7q::test {
namespace {

namespace fs = std::filesystem;

TEST(EndToEnd, ShowsTheStatusScreenBesideTheSimulatedBoardAndEndsOnAKey) {
    // BinDir is where the build puts the program.
    const fs::path program = fs::path(BinDir) / "K7qBas_SPI";
    ASSERT_TRUE(fs::exists(program)) << program;
    TempFolder elsewhere;  // the shell's folder is not the program's
    TmuxOptions options;
    options.workDir = elsewhere.path().string();
    TmuxSession tmux({program.string()}, options);
    ASSERT_TRUE(tmux.started()) << tmux.error();
    // The last usage line appearing means the whole status screen has been drawn.
    ASSERT_TRUE(tmux.waitForText("K7qBas_SPI /RESET  -> XT Bus Reset (Apply new FPGA)")) << joinRows(tmux.screen());
    const auto rows = tmux.screen();
    // Screen rows are 0-based here. Row 12 is the filename line: panel row 8 plus 5 is screen row
    // 13.
    ASSERT_GE(rows.size(), 13u);
    EXPECT_EQ(rows[0], "K7Q Base Reflash (1.5):");
    EXPECT_EQ(rows[12], " FPGA Filename for Update....: K7qBase_A3.jic");
    // Any key ends the status screen; the exit status must be 0.
    ASSERT_TRUE(tmux.sendText("q"));
    EXPECT_EQ(tmux.waitForExit(), 0) << joinRows(tmux.screen());
}

// The folder holds only the program, the image and the config, so the access library cannot be
// loaded. The program still reports the bad handle and then exits 0 on a key.
TEST(EndToEnd, WithoutTheAccessLibraryTheBindingFailsAfterTheImageLoaded) {
    TempFolder alone;
    ASSERT_FALSE(alone.path().empty());
    const fs::path program = alone.path() / "K7qBas_SPI";
    fs::copy_file(fs::path(BinDir) / "K7qBas_SPI", program);
    // The image and its config are written first, so the image is available and only the library
    // is missing.
    ASSERT_TRUE(sample::writeFile(alone.path() / "K7qBase_A3.jic", sample::makeJic({}).bytes));
    ASSERT_TRUE(sample::writeText(alone.path() / "K7qBas_SPI.cfg", sample::cfgText("", "K7qBase_A3.jic")));

    TmuxSession tmux({program.string()});
    ASSERT_TRUE(tmux.started()) << tmux.error();
    EXPECT_TRUE(tmux.waitForText("InitPcieDllAccess failed - invalid dll handle")) << joinRows(tmux.screen());
    ASSERT_TRUE(tmux.sendText("x"));
    EXPECT_EQ(tmux.waitForExit(), 0) << joinRows(tmux.screen());
}

}  // namespace
}  // namespace k7q::test

namespace k7q::test {
namespace {

// The program, the simulated library and its settings copied into a folder of
// their own, so the flash file is this test's alone.
class UpdateEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder.path().empty());
        // The simulated library and its settings travel with the program, and the test's flash
        // file is made in this folder.
        for (const char* name : {"K7qBas_SPI", "libPCIAccessDll.so", "K7qSim.ini"})
            fs::copy_file(fs::path(BinDir) / name, folder.path() / name);
        image = sample::makeJic({.dataLength = 0x20000 - 255});
        ASSERT_TRUE(sample::writeFile(folder.path() / "K7qBase_5C.jic", image.bytes));
        ASSERT_TRUE(sample::writeText(folder.path() / "K7qBas_SPI.cfg", sample::cfgText("", "K7qBase_5C.jic")));
    }

    // The simulator keeps the flash in this file beside the program; it is read back as raw bytes.
    std::string flashFile() const { return fileBytes(folder.path() / "K7qSim_flash.bin"); }
    std::vector<std::string> log() const { return crlfLines(fileBytes(folder.path() / "K7qBas_SPI.log")); }

    TempFolder folder;
    sample::Jic image;
};

TEST_F(UpdateEndToEnd, UpdateConfirmedWithYProgramsTheFlash) {
    TmuxSession tmux({(folder.path() / "K7qBas_SPI").string(), "/F"});
    ASSERT_TRUE(tmux.started()) << tmux.error();
    ASSERT_TRUE(tmux.waitForText("Reflash - Do you want to continue [Y to continue] ?")) << joinRows(tmux.screen());
    ASSERT_TRUE(tmux.sendText("Y"));
    ASSERT_TRUE(tmux.sendKeys({"Enter"}));
    // Programming the real flash file is slow, so the exit gets up to 120 s.
    ASSERT_EQ(tmux.waitForExit(std::chrono::seconds(120)), 0) << joinRows(tmux.screen());

    const auto expected = expectedFlashFor(image);
    const std::string flash = flashFile();
    ASSERT_GE(flash.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin(),
                           [](std::uint8_t e, char f) { return e == static_cast<std::uint8_t>(f); }));
    // The byte just past the image must still be erased: no write ran beyond the image.
    EXPECT_EQ(static_cast<std::uint8_t>(flash[expected.size()]), 0xFF);
    const auto lines = log();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Command: /F ");
    // The OK verdict is the next-to-last line of the log.
    EXPECT_EQ(lines[lines.size() - 2], "  Data FPGA OK");
}

TEST_F(UpdateEndToEnd, CheckOfADamagedFlashShowsTheLogUntilEsc) {
    // A flash that holds the image but one byte, as the chip would keep it.
    std::string flash(16 * 1024 * 1024, '\xFF');
    const auto expected = expectedFlashFor(image);
    std::copy(expected.begin(), expected.end(), flash.begin());
    // XOR with 0x04 flips one bit of the byte at 0x1234, so exactly one address mismatches.
    flash[0x1234] = static_cast<char>(flash[0x1234] ^ 0x04);
    ASSERT_TRUE(sample::writeFile(folder.path() / "K7qSim_flash.bin", std::vector<std::uint8_t>(flash.begin(), flash.end())));

    TmuxSession tmux({(folder.path() / "K7qBas_SPI").string(), "/C"});
    ASSERT_TRUE(tmux.started()) << tmux.error();
    ASSERT_TRUE(tmux.waitForText(" Check Flash Content Failed!", std::chrono::seconds(60))) << joinRows(tmux.screen());
    // The failing address is printed as six hex digits.
    EXPECT_TRUE(tmux.waitForText("Data at Add 0x001234:  Exp=0x")) << joinRows(tmux.screen());
    // Enter leaves the failure message for the log viewer; Escape then closes the viewer and ends
    // the program.
    ASSERT_TRUE(tmux.sendKeys({"Enter"}));
    ASSERT_TRUE(tmux.waitForText("File: K7qBas_SPI.log")) << joinRows(tmux.screen());
    EXPECT_TRUE(tmux.waitForText("> Data FPGA Error:1")) << joinRows(tmux.screen());
    ASSERT_TRUE(tmux.sendKeys({"Escape"}));
    EXPECT_EQ(tmux.waitForExit(), 0) << joinRows(tmux.screen());
}

}  // namespace
}  // namespace k7q::test
