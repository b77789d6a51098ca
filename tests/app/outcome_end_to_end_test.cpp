// The built program's outcome as a script or an operator finds it after the
// run: the log file, standard error's last line and the exit status. The
// program runs with standard output not a terminal (its plain transcript)
// and its keys on standard input.
#include <gtest/gtest.h>
#include <sys/stat.h>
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
#include "tests/support/test_pattern.h"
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
    EXPECT_NE(out.find("Log K7qBas_SPI.log not written: Permission denied"), std::string::npos) << out;
    EXPECT_NE(out.find("Data FPGA Error:1"), std::string::npos) << "the check went on";
    EXPECT_EQ(out.find("File: K7qBas_SPI.log"), std::string::npos) << "the viewer never showed the old log";
    EXPECT_EQ(out.find("  Data FPGA OK"), std::string::npos);
    EXPECT_NE(out.find("K7qBas_SPI.log not shown, not written: Permission denied"), std::string::npos);
    EXPECT_EQ(run.lastErrorLine(),
              "K7qBas_SPI /C /ERRORLEVEL: Data FPGA Error:1 (log " + logPath() +
                  " NOT written: Permission denied) (history not written: Permission denied)");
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


// The menu's closing line tells the flash as the session left it: a checked
// image only when the last change was followed by a clean check.
TEST_F(Outcome, TheMenusLastLineSaysWhatLastChangedTheFlash) {
    struct Case {
        const char* keys;
        std::string state;  // after "service menu closed, "
        int status;
    };
    const std::string stale = " after the last check: run /C";
    const Case cases[] = {
        {"B", "last verdict Data FPGA OK", 0},
        {"BF", "flash changed by SPI 4MB Fast test" + stale, 1},
        {"BUW00", "flash changed by SPI dump 24bit (W)" + stale, 1},
        {"BULLOAD.BIN\r0\r", "flash changed by SPI dump 24bit (L)" + stale, 1},
        {"C1", "flash changed by SPI 1MB Flash test" + stale, 1},
        {"L", "flash changed by Load SPI Flash and not checked since: run /C", 1},
    };
    ASSERT_TRUE(sample::writeText(folder / "LOAD.BIN", std::string(300, 'Z')));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        goodUpdate();  // a check at the start finds the image
        ProgramProcess run(argv({"/MENU", "/ERRORLEVEL"}), {.keys = c.keys});
        ASSERT_TRUE(run.wait()) << run.output();
        const std::string line = run.lastErrorLine();
        EXPECT_EQ(line.rfind("K7qBas_SPI /MENU /ERRORLEVEL: service menu closed, " + c.state + " (log ", 0), 0u)
            << line;
        EXPECT_EQ(run.exitStatus(), c.status);
    }
}

// The end of piped keys is no key press for a self-test: it runs whole, and
// the menu then closes as Q would.
TEST_F(Outcome, APipedFourRunsTheWholeTest) {
    ProgramProcess run(argv({"/MENU"}), {.keys = "4"});
    ASSERT_TRUE(run.wait()) << run.output();
    EXPECT_EQ(run.exitStatus(), 0);
    const std::string out = run.output();
    // The transcript wraps the list of sectors at the screen's width.
    const auto verify = out.find("Verify sector:\n 0 1 2 ");
    ASSERT_NE(verify, std::string::npos) << out;
    const auto last = out.find(" 62 63\n", verify);
    ASSERT_NE(last, std::string::npos) << out.substr(verify);
    EXPECT_NE(out.find(" seconds", last), std::string::npos);
    EXPECT_TRUE(holdsTestPattern(fileBytes(folder / "K7qSim_flash.bin"), 64));
}

// Whatever stands under a name the program opens, no open waits on it: a
// FIFO is refused with a message naming it, as a missing file would be.
TEST_F(Outcome, AFifoWhereTheProgramOpensAFileIsRefusedAndNothingHangs) {
    const std::string fifo = ": a FIFO, not a regular file";
    {
        SCOPED_TRACE("the log");
        ASSERT_EQ(::mkfifo((folder / "K7qBas_SPI.log").c_str(), 0600), 0);
        ProgramProcess run(argv({"/C", "/ERRORLEVEL"}), {});
        ASSERT_TRUE(run.wait(std::chrono::seconds(30))) << run.output();
        EXPECT_NE(run.output().find("Log K7qBas_SPI.log not written" + fifo), std::string::npos);
        EXPECT_NE(run.lastErrorLine().find("K7qBas_SPI.log NOT written" + fifo), std::string::npos)
            << run.lastErrorLine();
        fs::remove(folder / "K7qBas_SPI.log");
    }
    {
        SCOPED_TRACE("the dump editor's load file");
        ASSERT_EQ(::mkfifo((folder / "IN.BIN").c_str(), 0600), 0);
        ProgramProcess run(argv({"/MENU"}), {.keys = "ULIN.BIN\r"});
        ASSERT_TRUE(run.wait(std::chrono::seconds(30))) << run.output();
        EXPECT_NE(run.output().find("File IN.BIN cannot be read" + fifo), std::string::npos) << run.output();
    }
    {
        SCOPED_TRACE("the dump editor's save file, and a signal at the message");
        ASSERT_EQ(::mkfifo((folder / "OUT.BIN").c_str(), 0600), 0);
        ProgramProcess run(argv({"/MENU"}), {.keys = "USOUT.BIN\r0\rFF\r", .keepInputOpen = true});
        ASSERT_TRUE(run.waitForOutput("File OUT.BIN cannot be written" + fifo)) << run.output();
        run.sendSignal(SIGTERM);
        ASSERT_TRUE(run.wait(std::chrono::seconds(5))) << "a signal ends the wait at once";
        EXPECT_EQ(run.endingSignal(), SIGTERM);
    }
    {
        SCOPED_TRACE("the simulated board's settings");
        fs::remove(folder / "K7qSim.ini");
        ASSERT_EQ(::mkfifo((folder / "K7qSim.ini").c_str(), 0600), 0);
        ProgramProcess run(argv({"/C", "/ERRORLEVEL"}), {});
        ASSERT_TRUE(run.wait(std::chrono::seconds(30))) << run.output();
        EXPECT_NE(run.errors().find((folder / "K7qSim.ini").string() + " cannot be read" + fifo), std::string::npos)
            << run.errors();
        EXPECT_EQ(run.exitStatus(), 2) << "no board to open";
    }
}

// A second copy that fails at its start (the image half copied) while the
// first programs: the log is the first copy's, whole; the second says why it
// left it.
TEST_F(Outcome, ACopyThatFailsAtStartUpLeavesTheLogOfTheCopyAtWork) {
    simSetting("read_latency_ns = 1000\nbusy_page_program_us = 300\nbusy_sector_erase_us = 300000");
    ProgramProcess first(argv({"/F", "/SURE"}), {});
    ASSERT_TRUE(first.waitForOutput("Erase sector: 000000")) << first.output();
    ASSERT_TRUE(sample::writeFile(folder / "K7qBase_5C.jic",
                                  std::vector<std::uint8_t>(image.bytes.begin(), image.bytes.begin() + 100)));
    ProgramProcess second(argv({"/F", "/SURE"}), {});
    ASSERT_TRUE(second.wait()) << second.output();
    EXPECT_NE(second.lastErrorLine().find(logPath() + " NOT written: held by another copy"),
              std::string::npos)
        << second.lastErrorLine();

    ASSERT_TRUE(first.wait()) << first.output();
    EXPECT_EQ(first.exitStatus(), 0);
    const std::string text = fileBytes(folder / "K7qBas_SPI.log");
    EXPECT_EQ(text.find('\0'), std::string::npos);
    const auto lines = log();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Command: /F /SURE ");
    EXPECT_EQ(lines.end()[-2], "  Data FPGA OK");
    for (const std::string& line : lines) EXPECT_EQ(line.find("Job not started"), std::string::npos) << line;
}

}  // namespace
}  // namespace k7q::test
