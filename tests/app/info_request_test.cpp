// --help and --version of the built program, on a machine without a board:
// the program alone in an empty folder, no configuration, no library, no TERM.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/app/bin_dir.h"
#include "tests/support/run_captured.h"
#include "tests/support/temp_folder.h"

namespace k7q::test {
namespace {

namespace fs = std::filesystem;

// A fixture that puts a copy of the built program alone in one temporary folder and runs it from a
// second, empty one, so a test can check afterwards that neither folder gained a file.
class InfoRequest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder.path().empty());
        fs::copy_file(fs::path(BinDir) / "K7qBas_SPI", program);
    }
    // Prepends the copy's path as the program's own name and calls runCaptured with an empty
    // environment and shellFolder as the third argument, so no variable, TERM included, reaches
    // the program.
    Captured run(std::vector<std::string> args) const {
        args.insert(args.begin(), program.string());
        return runCaptured(args, {}, shellFolder.path().string());
    }
    // Only the program: nothing was written beside it.
    std::vector<std::string> folderContent() const {
        std::vector<std::string> names;
        // Only names are collected, in directory order; a folder that holds just the program still
        // compares equal to the one-element vector whatever that order is.
        for (const auto& e : fs::directory_iterator(folder.path())) names.push_back(e.path().filename().string());
        return names;
    }

    TempFolder folder{"k7q_alone"};
    TempFolder shellFolder{"k7q_shell"};
    fs::path program = folder / "K7qBas_SPI";
};

TEST_F(InfoRequest, HelpListsEverySwitchAndEndsBeforeStartUp) {
    const Captured r = run({"--help"});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // rfind with position 0 can only match at the very start, so this is a prefix check: 0 means
    // the output begins with the usage line.
    ASSERT_EQ(r.out.rfind("Usage: K7qBas_SPI [switch...]\n", 0), 0u) << r.out;
    for (const char* sw : {"\n  /C ", "\n  /F ", "\n  /SURE ", "\n  /COND ", "\n  /RESET ", "\n  /MENU ",
                           "\n  /ERRORLEVEL ", "\n  /IMAGE=<path> ", "\n  /OUTCOME=<file> ", "\n  /BOARD=",
                           "\n  --help ", "\n  --version ", "\n  --list "})
        EXPECT_NE(r.out.find(sw), std::string::npos) << sw;
    // Walks the output line by line: end - start is one line's length without its newline, and
    // each must fit an 80-column terminal; text after the last newline is not measured.
    std::size_t start = 0;
    for (std::size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_LE(end - start, 80u) << r.out.substr(start, end - start);
    // 0x1b is ESC, the byte every terminal control sequence starts with.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "no terminal control: it may go to a pipe";
    EXPECT_EQ(folderContent(), std::vector<std::string>{"K7qBas_SPI"});
    EXPECT_TRUE(fs::is_empty(shellFolder.path()));
}

TEST_F(InfoRequest, VersionPrintsOneLine) {
    const Captured r = run({"--version"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "K7qBas_SPI 1.5\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(folderContent(), std::vector<std::string>{"K7qBas_SPI"});
}

TEST_F(InfoRequest, AmongOtherSwitchesTheyStillEndBeforeTheBoard) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"/F", "/SURE", "--help"},
                                                 std::vector<std::string>{"--version", "/RESET"}}) {
        const Captured r = run(args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_FALSE(r.out.empty()) << args[0];
        EXPECT_EQ(folderContent(), std::vector<std::string>{"K7qBas_SPI"}) << args[0];
    }
}

// The folders --help names are the ones this program works in: a copy its
// own, the installed build the data folder; the library always the copy's.
TEST_F(InfoRequest, HelpNamesTheFoldersThisProgramUses) {
    const Captured copy = run({"--help"});
    EXPECT_NE(copy.out.find("the program's own folder\n  " + folder.path().string() + "\n"), std::string::npos)
        << copy.out;
    EXPECT_NE(copy.out.find("loaded from the program's folder\n  " + folder.path().string() + "\nonly."),
              std::string::npos)
        << copy.out;
    // A copy names no data folder, so the phrase that goes with one must be absent.
    EXPECT_EQ(copy.out.find("looked for there first"), std::string::npos);

    // A second copy made from InstalledProgram inside the temporary folder: its help must name
    // DataFolder in place of the program's own folder, while the library folder is still the
    // copy's parent.
    const fs::path installed = folder / "installed" / "K7qBas_SPI";
    fs::create_directory(installed.parent_path());
    fs::copy_file(InstalledProgram, installed);
    const Captured data = runCaptured({installed.string(), "--help"}, {}, shellFolder.path().string());
    EXPECT_EQ(data.status, 0) << data.err;
    EXPECT_NE(data.out.find("the data folder\n  " + std::string(DataFolder) + "\n"), std::string::npos) << data.out;
    EXPECT_EQ(data.out.find("the program's own folder"), std::string::npos) << data.out;
    EXPECT_NE(data.out.find("program's folder\n  " + installed.parent_path().string() + "\n"), std::string::npos)
        << data.out;
}

}  // namespace
}  // namespace k7q::test
