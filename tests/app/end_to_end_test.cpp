// The built program in a real pseudo-terminal.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tests/app/bin_dir.h"
#include "tests/support/tmux_session.h"
#include "tools/jic_sample.h"

namespace k7q::test {
namespace {

namespace fs = std::filesystem;

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "k7q_e2e_XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(EndToEnd, ShowsTheStatusScreenBesideTheSimulatedBoardAndEndsOnAKey) {
    const fs::path program = fs::path(BinDir) / "K7qBas_SPI";
    ASSERT_TRUE(fs::exists(program)) << program;
    TempFolder elsewhere;  // the shell's folder is not the program's
    TmuxOptions options;
    options.workDir = elsewhere.path().string();
    TmuxSession tmux({program.string()}, options);
    ASSERT_TRUE(tmux.started()) << tmux.error();
    ASSERT_TRUE(tmux.waitForText("K7qBas_SPI /RESET  -> XT Bus Reset (Apply new FPGA)")) << joinRows(tmux.screen());
    const auto rows = tmux.screen();
    ASSERT_GE(rows.size(), 13u);
    EXPECT_EQ(rows[0], "K7Q Base Reflash (1.5):");
    EXPECT_EQ(rows[12], " FPGA Filename for Update....: K7qBase_A3.jic");
    ASSERT_TRUE(tmux.sendText("q"));
    EXPECT_EQ(tmux.waitForExit(), 0) << joinRows(tmux.screen());
}

TEST(EndToEnd, WithoutTheAccessLibraryTheBindingFailsAfterTheImageLoaded) {
    TempFolder alone;
    ASSERT_FALSE(alone.path().empty());
    const fs::path program = alone.path() / "K7qBas_SPI";
    fs::copy_file(fs::path(BinDir) / "K7qBas_SPI", program);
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
