// The flash dump editor opened from the service menu of the built program,
// in a real pseudo-terminal against the simulated board.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

// True when any row contains the text anywhere in it.
bool holds(const TmuxSession::Rows& rows, std::string_view text) {
    return std::any_of(rows.begin(), rows.end(), [&](const std::string& row) { return row.find(text) != std::string::npos; });
}

TEST(FlashDumpEndToEnd, MenuUPagesWritesAByteAndLeavesWithEscThenQ) {
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    for (const char* name : {"K7qBas_SPI", "libPCIAccessDll.so", "K7qSim.ini"})
        fs::copy_file(fs::path(BinDir) / name, folder.path() / name);
    ASSERT_TRUE(sample::writeFile(folder.path() / "K7qBase_A3.jic", sample::makeJic({}).bytes));
    ASSERT_TRUE(sample::writeText(folder.path() / "K7qBas_SPI.cfg", sample::cfgText("", "K7qBase_A3.jic")));

    TmuxSession tmux({(folder.path() / "K7qBas_SPI").string(), "/MENU"});
    ASSERT_TRUE(tmux.started()) << tmux.error();

    ASSERT_TRUE(tmux.waitForText("<U> SPI dump 24bit")) << joinRows(tmux.screen());
    ASSERT_TRUE(tmux.sendText("U"));
    ASSERT_TRUE(tmux.waitForText("Dump SPI FLASH")) << joinRows(tmux.screen());

    ASSERT_TRUE(tmux.waitForText("@ 0x000000 = 0xFF")) << joinRows(tmux.screen());
    // NPage moves the cursor 0x100 bytes and C-NPage moves it 0x1000, so 0x100 + 0x1000 lands at
    // 0x001100.
    ASSERT_TRUE(tmux.sendKeys({"NPage"}));
    ASSERT_TRUE(tmux.waitForText("@ 0x000100 = 0xFF")) << joinRows(tmux.screen());
    ASSERT_TRUE(tmux.sendKeys({"C-NPage"}));
    ASSERT_TRUE(tmux.waitForText("@ 0x001100 = 0xFF")) << joinRows(tmux.screen());
    // The dump row for 0x001100 starts with that address, followed by the bytes in hex.
    EXPECT_TRUE(tmux.waitForText("001100   FF FF")) << joinRows(tmux.screen());

    ASSERT_TRUE(tmux.sendText("W"));
    // W asks for the new value; the first row ending in "? ?" shows the prompt is open.
    ASSERT_TRUE(tmux.waitFor([](const TmuxSession::Rows& rows) { return !rows.empty() && rows[0].ends_with("? ?"); }))
        << joinRows(tmux.screen());
    // Two hex digits and Enter write 0x5A at the cursor, which stays at 0x001100.
    ASSERT_TRUE(tmux.sendText("5A"));
    ASSERT_TRUE(tmux.sendKeys({"Enter"}));
    ASSERT_TRUE(tmux.waitForText("@ 0x001100 = 0x5A")) << joinRows(tmux.screen());
    EXPECT_TRUE(tmux.waitForText("001100   5A FF")) << joinRows(tmux.screen());

    ASSERT_TRUE(tmux.sendKeys({"Escape"}));
    // This waits until the dump title is gone, so Q reaches the menu and not the editor.
    ASSERT_TRUE(tmux.waitFor([](const TmuxSession::Rows& rows) { return !holds(rows, "Dump SPI FLASH"); }))
        << joinRows(tmux.screen());
    ASSERT_TRUE(tmux.sendText("Q"));
    EXPECT_EQ(tmux.waitForExit(), 0) << joinRows(tmux.screen());

    const std::string flash = fileBytes(folder.path() / "K7qSim_flash.bin");
    ASSERT_GT(flash.size(), 0x1101u);
    // Only the written byte changed; its neighbours on both sides are still 0xFF in the
    // simulator's flash file.
    EXPECT_EQ(static_cast<std::uint8_t>(flash[0x1100]), 0x5A);
    EXPECT_EQ(static_cast<std::uint8_t>(flash[0x10FF]), 0xFF);
    EXPECT_EQ(static_cast<std::uint8_t>(flash[0x1101]), 0xFF);
}

}  // namespace
}  // namespace k7q::test
