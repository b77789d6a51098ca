// The built program's outcome as a script or an operator finds it after the
// run: the log file, standard error's last line and the exit status. The
// program runs with standard output not a terminal (its plain transcript)
// and its keys on standard input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/app/bin_dir.h"
#include "tests/support/program_process.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_folder.h"
#include "tools/jic_sample.h"

namespace k7q::test {
namespace {

namespace fs = std::filesystem;

// The program, the simulated library and its settings in a folder of their
// own, with a small image; the flash file is this test's alone.
class Outcome : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_FALSE(folder.path().empty());
        for (const char* name : {"K7qBas_SPI", "libPCIAccessDll.so", "K7qSim.ini"})
            fs::copy_file(fs::path(BinDir) / name, folder / name);
        image = sample::makeJic({.dataLength = 0x8000 - 255});
        ASSERT_TRUE(sample::writeFile(folder / "K7qBase_5C.jic", image.bytes));
        ASSERT_TRUE(sample::writeText(folder / "K7qBas_SPI.cfg", sample::cfgText("", "K7qBase_5C.jic")));
    }

    std::vector<std::string> argv(std::vector<std::string> args) const {
        args.insert(args.begin(), (folder / "K7qBas_SPI").string());
        return args;
    }
    std::vector<std::string> log() const { return crlfLines(fileBytes(folder / "K7qBas_SPI.log")); }
    std::string logPath() const { return (folder / "K7qBas_SPI.log").string(); }
    // Later keys win over the shipped ones.
    void simSetting(const std::string& line) const {
        std::ofstream(folder / "K7qSim.ini", std::ios::app) << line << "\n";
    }
    // The flash holds the image but for one bit, as the chip would keep it.
    void damagedFlash() const {
        std::vector<std::uint8_t> flash(16 * 1024 * 1024, 0xFF);
        const auto expected = expectedFlashFor(image);
        std::copy(expected.begin(), expected.end(), flash.begin());
        flash[0x1234] ^= 0x04;
        ASSERT_TRUE(sample::writeFile(folder / "K7qSim_flash.bin", flash));
    }
    void goodUpdate() const {
        // A waiting key cuts the closing pauses short.
        ProgramProcess run(argv({"/F", "/SURE"}), {.keys = "x"});
        ASSERT_TRUE(run.wait()) << run.output();
        ASSERT_EQ(run.exitStatus(), 0);
        ASSERT_EQ(log().end()[-2], "  Data FPGA OK");
    }

    TempFolder folder{"k7q_outcome"};
    sample::Jic image;
};

TEST_F(Outcome, AFailedStartNeverLeavesTheLastRunsVerdictStanding) {
    struct Case {
        const char* what;
        void (*breakIt)(const Outcome&);
        const char* message;
        std::string detail;  // a piece of standard error's line
    };
    const Case cases[] = {
        {"board absent", [](const Outcome& t) { t.simSetting("device_present = 0"); }, "Cannot Open Selected Device",
         "InitPCIAccess returned -1, library " + (folder / "libPCIAccessDll.so").string()},
        {"refused image", [](const Outcome& t) { ASSERT_TRUE(sample::writeText(t.folder / "K7qBase_5C.jic", "x")); },
         "PrgSpi_LoadJIC: File K7qBase_5C.jic has no FPGA data. Fatal error!",
         "image " + (folder / "K7qBase_5C.jic").string()},
        {"missing configuration", [](const Outcome& t) { fs::remove(t.folder / "K7qBas_SPI.cfg"); },
         "K7qBas_SPI.cfg File not found. Fatal error!", "configuration file " + (folder / "K7qBas_SPI.cfg").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        goodUpdate();
        c.breakIt(*this);
        ProgramProcess run(argv({"/F", "/SURE"}), {});
        ASSERT_TRUE(run.wait()) << run.output();
        EXPECT_EQ(run.exitStatus(), 0) << "no /ERRORLEVEL: status 0 as ever";
        EXPECT_NE(run.output().find(c.message), std::string::npos) << "the screen keeps its message";

        const auto lines = log();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.find("Data FPGA OK") != std::string::npos; }),
                  0);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], "Command: /F /SURE ");
        EXPECT_EQ(lines[2].rfind("Job not started: " + std::string(c.message), 0), 0u) << lines[2];
        const std::string line = run.lastErrorLine();
        EXPECT_EQ(line.rfind("K7qBas_SPI /F /SURE: " + std::string(c.message) + " (", 0), 0u) << line;
        EXPECT_NE(line.find(c.detail), std::string::npos) << line;
        EXPECT_NE(line.find("log " + logPath() + ")"), std::string::npos) << line;

        // Mend it again for the next case.
        ASSERT_TRUE(sample::writeFile(folder / "K7qBase_5C.jic", image.bytes));
        ASSERT_TRUE(sample::writeText(folder / "K7qBas_SPI.cfg", sample::cfgText("", "K7qBase_5C.jic")));
        fs::copy_file(fs::path(BinDir) / "K7qSim.ini", folder / "K7qSim.ini", fs::copy_options::overwrite_existing);
    }
}

// Run as nobody beside a read-only log that says "Data FPGA OK" from an
// earlier run: the failing check says the log cannot be written, and the
// viewer never shows the old file.
TEST_F(Outcome, AnUnwritableLogIsSaidAndTheOldOneNeverShown) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as the user nobody";
    damagedFlash();
    ASSERT_TRUE(sample::writeText(folder / "K7qBas_SPI.log", "Command: /C \r\n \r\n  Data FPGA OK\r\n  \r\n"));
    fs::permissions(folder / "K7qBas_SPI.log", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(folder / "K7qSim_flash.bin", fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec &
                                                     ~fs::perms::others_exec);
    // The folder stays the root's: nobody may read it but write nothing there.
    fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    for (fs::path up = folder.path().parent_path(); up != up.root_path(); up = up.parent_path()) {
        if ((fs::status(up).permissions() & fs::perms::others_exec) == fs::perms::none)
            GTEST_SKIP() << up << " is closed to other users, so nobody cannot reach the program";
    }

    ProgramProcess run(argv({"/C", "/ERRORLEVEL"}), {.asNobody = true});
    ASSERT_TRUE(run.wait()) << run.output();
    if (run.exitStatus() == 125) GTEST_SKIP() << "cannot drop privileges to nobody here";
    const std::string out = run.output();
    EXPECT_NE(out.find("Log file K7qBas_SPI.log cannot be written: Permission denied"), std::string::npos) << out;
    EXPECT_NE(out.find("Data FPGA Error:1"), std::string::npos) << "the check went on";
    EXPECT_EQ(out.find("File: K7qBas_SPI.log"), std::string::npos) << "the viewer never showed the old log";
    EXPECT_EQ(out.find("  Data FPGA OK"), std::string::npos);
    EXPECT_NE(out.find("K7qBas_SPI.log not shown, not written: Permission denied"), std::string::npos);
    EXPECT_EQ(run.lastErrorLine(),
              "K7qBas_SPI /C /ERRORLEVEL: Data FPGA Error:1 (log " + logPath() + " NOT written: Permission denied)");
    EXPECT_EQ(run.exitStatus(), 1);
    EXPECT_EQ(fileBytes(folder / "K7qBas_SPI.log"), "Command: /C \r\n \r\n  Data FPGA OK\r\n  \r\n");
}

TEST_F(Outcome, HomeAtAFlashTimeOutLeavesTheJobUnfinishedInTheLog) {
    simSetting("fault_busy_never_clears = 1");
    ProgramProcess run(argv({"/F", "/SURE"}), {.keys = "\x1b[H"});
    ASSERT_TRUE(run.wait()) << run.output();
    EXPECT_EQ(run.exitStatus(), 0);
    EXPECT_NE(run.output().find("PrgSpi_WrSta time out!"), std::string::npos);
    const auto lines = log();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Command: /F /SURE ");
    EXPECT_EQ(lines.end()[-2], "PrgSpi_WrSta time out!");
    EXPECT_EQ(lines.back(), "Job not finished: run ended by Home at \"PrgSpi_WrSta time out!\"");
    EXPECT_EQ(run.lastErrorLine(), "K7qBas_SPI /F /SURE: job not finished, run ended by Home at "
                                   "\"PrgSpi_WrSta time out!\" (log " + logPath() + ")");
}

// Each outcome from a real run: standard error's last line and the status,
// with /ERRORLEVEL and without it.
TEST_F(Outcome, StandardErrorAndTheExitStatusTellTheOutcome) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* keys;
        void (*setUp)(const Outcome&);
        std::string line;  // standard error's last line, after "K7qBas_SPI "
        int status;
    };
    const std::string logNote = " (log " + logPath() + ")";
    const Case cases[] = {
        {"success", {"/F", "/SURE"}, "x", nullptr, "/F /SURE: Data FPGA OK" + logNote, 0},
        {"errors found", {"/C"}, "", [](const Outcome& t) { t.damagedFlash(); }, "/C: Data FPGA Error:1" + logNote, 1},
        {"board absent", {"/C"}, "", [](const Outcome& t) { t.simSetting("device_present = 0"); },
         "/C: Cannot Open Selected Device (no board with vendor 0x1172 device 0x5680 could be opened: InitPCIAccess "
         "returned -1, library " + (folder / "libPCIAccessDll.so").string() + "; log " + logPath() + ")",
         2},
        {"N at the question", {"/F"}, "N\r", nullptr, "/F: User Abort" + logNote, 3},
    };
    for (const auto& c : cases) {
        for (const bool errorLevel : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (errorLevel ? " with /ERRORLEVEL" : " without /ERRORLEVEL"));
            fs::copy_file(fs::path(BinDir) / "K7qSim.ini", folder / "K7qSim.ini", fs::copy_options::overwrite_existing);
            if (c.setUp) c.setUp(*this);
            std::vector<std::string> args = c.args;
            // Any case, any position.
            if (errorLevel) args.insert(args.begin(), "/ErrorLevel");
            ProgramProcess run(argv(args), {.keys = c.keys});
            ASSERT_TRUE(run.wait()) << run.output();
            std::string expected = "K7qBas_SPI " + c.line;
            if (errorLevel) expected.insert(std::string("K7qBas_SPI ").size(), "/ERRORLEVEL ");
            EXPECT_EQ(run.lastErrorLine(), expected);
            EXPECT_EQ(run.exitStatus(), errorLevel ? c.status : 0);
        }
    }
}

TEST_F(Outcome, AMissingLibraryNamesThePathSearched) {
    fs::remove(folder / "libPCIAccessDll.so");
    ProgramProcess run(argv({"/C", "/errorlevel"}), {});
    ASSERT_TRUE(run.wait()) << run.output();
    EXPECT_EQ(run.exitStatus(), 2);
    EXPECT_EQ(run.lastErrorLine(),
              "K7qBas_SPI /C /ERRORLEVEL: InitPcieDllAccess failed - invalid dll handle (libPCIAccessDll.so not "
              "loaded: file " + (folder / "libPCIAccessDll.so").string() + ": No such file or directory; log " +
                  logPath() + ")");
    EXPECT_EQ(log().back().rfind("Job not started: InitPcieDllAccess failed - invalid dll handle (", 0), 0u);
}

// A library that someone else could have replaced is never loaded, so its
// code never runs; the run ends as any start-up failure, saying what to mend.
TEST_F(Outcome, ALibraryOthersCanChangeIsRefusedBeforeItsCodeRuns) {
    struct Case {
        const char* what;
        fs::path path;
        fs::perms mode;
        std::string wrong;
    };
    const Case cases[] = {
        {"group-writable library", folder / "libPCIAccessDll.so", fs::perms(0775), "writable by its group (mode 0775)"},
        {"world-writable library", folder / "libPCIAccessDll.so", fs::perms(0757), "writable by others (mode 0757)"},
        {"group-writable folder", folder.path(), fs::perms(02775), "writable by its group (mode 2775)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::copy_file(K7Q_MARKING_LIBRARY, folder / "libPCIAccessDll.so", fs::copy_options::overwrite_existing);
        fs::permissions(c.path, c.mode);
        ProgramProcess run(argv({"/F", "/SURE", "/ERRORLEVEL"}), {});
        ASSERT_TRUE(run.wait()) << run.output();
        EXPECT_EQ(run.exitStatus(), 2);
        const std::string kind = c.path == folder.path() ? "folder " : "file ";
        const std::string reason = "libPCIAccessDll.so not loaded: " + kind + c.path.string() + " is " + c.wrong +
                                   ": chmod go-w " + c.path.string();
        EXPECT_EQ(run.lastErrorLine(),
                  "K7qBas_SPI /F /SURE /ERRORLEVEL: InitPcieDllAccess failed - invalid dll handle (" + reason +
                      "; log " + logPath() + ")");
        EXPECT_EQ(log(), (std::vector<std::string>{"Command: /F /SURE /ERRORLEVEL ", " ",
                                                   "Job not started: InitPcieDllAccess failed - invalid dll handle (" +
                                                       reason + ")"}));
        EXPECT_FALSE(fs::exists(folder / "loaded-mark")) << "the refused library's code ran";
        fs::permissions(c.path, c.path == folder.path() ? fs::perms(0700) : fs::perms(0755));
    }
    // The same library, mended, is loaded: its mark shows the check above is what kept it out.
    ProgramProcess run(argv({"/C", "/ERRORLEVEL"}), {});
    ASSERT_TRUE(run.wait()) << run.output();
    EXPECT_TRUE(fs::exists(folder / "loaded-mark"));
    EXPECT_NE(run.lastErrorLine().find("InitPcieDllAccess failed - at least a function pointer is null"),
              std::string::npos)
        << run.lastErrorLine();
}

// A signal at a key wait ends the run promptly: the terminal restored, the
// line written, status 4 with /ERRORLEVEL, else the signal's own ending.
TEST_F(Outcome, SigtermAtTheQuestionEndsWithItsLine) {
    for (const bool errorLevel : {true, false}) {
        SCOPED_TRACE(errorLevel ? "with /ERRORLEVEL" : "without /ERRORLEVEL");
        std::vector<std::string> args{"/F"};
        if (errorLevel) args.push_back("/ERRORLEVEL");
        ProgramProcess run(argv(args), {.keepInputOpen = true});
        ASSERT_TRUE(run.waitForOutput("Reflash - Do you want to continue [Y to continue]")) << run.output();
        run.sendSignal(SIGTERM);
        ASSERT_TRUE(run.wait(std::chrono::seconds(20))) << "ends promptly";
        EXPECT_EQ(run.lastErrorLine(),
                  "K7qBas_SPI /F" + std::string(errorLevel ? " /ERRORLEVEL" : "") +
                      ": job not finished, run ended by signal SIGTERM (log " + logPath() + ")");
        EXPECT_EQ(log().back(), "Job not finished: run ended by signal SIGTERM");
        if (errorLevel) {
            EXPECT_EQ(run.exitStatus(), 4);
        } else {
            EXPECT_EQ(run.endingSignal(), SIGTERM) << "ended as the signal asks";
        }
    }
}

}  // namespace
}  // namespace k7q::test
