// What a run leaves behind once its screen is gone: the log's last lines,
// the line for standard error and the exit status /ERRORLEVEL gives.
#include "app/run_outcome.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "app/driver.h"
#include "console/console_helpers.h"
#include "console/text_viewer.h"
#include "device/pcie_dll.h"
#include "spi/flash_commands.h"
#include "tests/support/program_run.h"

namespace k7q::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Copies the flash content the run expects into the simulated board's flash, so a check starts
// from a board that already holds the image and differs only where a case then changes it.
void preloadImage(ProgramRun& run) {
    const auto expected = run.expectedFlash();
    std::copy(expected.begin(), expected.end(), run.board().flashForTest().begin());
}

// Builds the note that ends the line of a run whose log was written, e.g. " (log <run
// folder>/K7qBas_SPI.log)", with the full path taken from the run's own folder.
std::string logNote(const ProgramRun& run) { return " (log " + run.path("K7qBas_SPI.log").string() + ")"; }

// One scripted run: its arguments, the keys queued before it starts, an optional board set-up, the
// expected rest of the line and the expected exit status.
struct EndingCase {
    const char* what;
    std::vector<std::string> args;
    // Typed in full before the run starts; an empty string queues no key.
    const char* keys;
    // A plain function pointer, so the table's captureless lambdas convert to it; null means the
    // board is used as ProgramRun makes it.
    void (*setUp)(ProgramRun&);
    std::string line;  // after "K7qBas_SPI"; "{log}" stands for the log note
    // Seen in the table: 0 for an OK, a skipped check or a screen closed, 1 for a check with an
    // error, 3 for a question answered N.
    int status;
};

// The cases need not share a status or a log note: reset, status screen and menu lines carry no
// "{log}", so those runs end with no log note.
TEST(RunOutcome, EveryJobEndingGivesItsLineAndStatus) {
    const EndingCase cases[] = {
        {"good update", {"/F", "/SURE"}, "", nullptr, " /F /SURE: Data FPGA OK{log}", 0},
        {"update then reset", {"/f", "/sure", "/reset"}, "", nullptr,
         " /F /SURE /RESET: Data FPGA OK, then XT Bus Reset{log}", 0},
        {"check with one wrong byte", {"/C"}, "\r\x1b",
         [](ProgramRun& run) {
             // The board first holds the expected image, so the single change below is the only
             // difference the check can count.
             preloadImage(run);
             // XOR with 0x10 flips one bit of byte 0x100, so exactly one byte differs; the check
             // then reports "Error:1" and the run's status is 1.
             run.board().flashForTest()[0x100] ^= 0x10;
         },
         " /C: Data FPGA Error:1{log}", 1},
        {"check skipped", {"/C", "/COND"}, "", [](ProgramRun& run) { run.board().setRunningId(0xA3); },
         " /C /COND: ChkFlash Skipped because RbfID is the same{log}", 0},
        {"question answered N", {"/F"}, "N\r", nullptr, " /F: User Abort{log}", 3},
        {"reset only", {"/RESET"}, "", nullptr, " /RESET: XT Bus Reset done", 0},
        {"status screen", {}, "x", nullptr, ": status screen closed, no job run", 0},
        {"service menu", {"/menu"}, "", nullptr, " /MENU: service menu closed", 0},
    };
    // Each case gets a fresh ProgramRun, so files, flash and keys from one case never reach the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramRun run;
        // Board set-up happens before the keys are queued and before the run, so the run sees the
        // changed board from its start.
        if (c.setUp) c.setUp(run);
        run.keys().type(c.keys);
        // ASSERT rather than EXPECT: a case that does not end by exiting has no outcome worth
        // comparing, and the loop stops there.
        ASSERT_EQ(run.run(c.args), "exit");
        std::string expected = "K7qBas_SPI" + c.line;
        // Only the first "{log}" is replaced; 5 is its length. The log note needs the run's
        // folder, which is known only once the run exists.
        if (const auto at = expected.find("{log}"); at != std::string::npos) expected.replace(at, 5, logNote(run));
        EXPECT_EQ(run.program().outcome.line, expected);
        EXPECT_EQ(run.program().outcome.status, c.status);
    }
}

// A fatal start-up of a /C or /F run: the log starts afresh with the command
// line and the message, and the line names what to mend.
TEST(RunOutcome, AFatalStartUpRewritesTheLogWithItsMessage) {
    // One fatal start-up: its arguments, an optional set-up, the results the simulated library
    // gives, and the message and note expected.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        void (*setUp)(ProgramRun&);
        // Zero in the ordinary cases; the "device absent" case sets -1, which the expected hint
        // reports as InitPCIAccess's return value.
        int initResult;
        // Likewise: -3 here appears in the hint as Mmap's return value in the "window not mapped"
        // case.
        int mmapResult;
        const char* message;
        const char* hint;  // a piece of the note the line carries
    };
    const Case cases[] = {
        {"missing configuration", {"/C"}, [](ProgramRun& run) { std::filesystem::remove(run.path("K7qBas_SPI.cfg")); },
         0, 0, "K7qBas_SPI.cfg File not found. Fatal error!", "configuration file {folder}/K7qBas_SPI.cfg"},
        {"file name without .jic", {"/C"},
         [](ProgramRun& run) { run.writeCfg(sample::cfgText("", "K7qBase_A3.JIC")); }, 0, 0,
         "No Valid JIC file name - Abort",
         "file name \"K7qBase_A3.JIC\" in {folder}/K7qBas_SPI.cfg has no \".jic\" in lower case"},
        {"refused image", {"/F", "/SURE"}, [](ProgramRun& run) { run.writeText("K7qBase_A3.jic", "no data"); }, 0, 0,
         "PrgSpi_LoadJIC: File K7qBase_A3.jic has no FPGA data. Fatal error!", "image {folder}/K7qBase_A3.jic"},
        {"missing image folder", {"/F"}, [](ProgramRun& run) { run.writeCfg(sample::cfgText("Img", "K7qBase_A3.jic")); },
         0, 0, "PrgSpi_LoadJIC: Folder Img not found. Fatal error!", "folder {folder}/Img"},
        {"device absent", {"/F", "/SURE"}, nullptr, -1, 0, "Cannot Open Selected Device",
         "no board with vendor 0x1172 device 0x5680 could be opened: InitPCIAccess returned -1"},
        {"window not mapped", {"/C"}, nullptr, 0, -3, "Cannot Map Memory",
         "BAR 0 could not be mapped: Mmap returned -3; mapping needs root or the udev rule for resource0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The library's results must be set in the RunSetup before ProgramRun is built from it;
        // changing them afterwards is not shown to reach the run.
        RunSetup setup;
        setup.library.initResult = c.initResult;
        setup.library.mmapResult = c.mmapResult;
        ProgramRun run(setup);
        // An earlier run's successful log is put in place first, so the three-line log checked
        // below proves the fatal start-up replaced it rather than appending to it.
        run.writeText("K7qBas_SPI.log", "Command: /F /SURE \r\n \r\n  Data FPGA OK\r\n  \r\n");
        if (c.setUp) c.setUp(run);
        run.keys().type("x");
        run.run(c.args);
        std::string hint = c.hint;
        // Only the first "{folder}" is replaced; 8 is its length. E.g. "image
        // {folder}/K7qBase_A3.jic" becomes "image <run folder>/K7qBase_A3.jic".
        if (const auto at = hint.find("{folder}"); at != std::string::npos) hint.replace(at, 8, run.folder().string());

        const auto log = run.logLines();
        // Exactly three lines: the command, a line holding a single blank, and "Job not started: "
        // with the message and the hint in parentheses.
        ASSERT_EQ(log.size(), 3u);
        EXPECT_EQ(log[0], "Command: " + buildCmdLine(c.args));
        EXPECT_EQ(log[1], " ");
        EXPECT_EQ(log[2], "Job not started: " + std::string(c.message) + " (" + hint + ")");
        // The line drops buildCmdLine's last character, the trailing blank the log's Command line
        // keeps: {"/C"} gives "K7qBas_SPI /C: ...". The log note joins the hint inside the same
        // parentheses after "; ", and the status is 2.
        EXPECT_EQ(run.program().outcome.line,
                  "K7qBas_SPI " + buildCmdLine(c.args).substr(0, buildCmdLine(c.args).size() - 1) + ": " +
                      c.message + " (" + hint + "; log " + run.path("K7qBas_SPI.log").string() + ")");
        EXPECT_EQ(run.program().outcome.status, 2);
    }
}

// Runs that neither check nor update keep an earlier log byte for byte, even when their start-up
// fails; the failure is still named on the line.
TEST(RunOutcome, RunsWithoutCheckOrUpdateLeaveTheLogAlone) {
    // The empty argument list is the status-screen run.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"/RESET"}, std::vector<std::string>{}}) {
        ProgramRun run;
        run.writeText("K7qBas_SPI.log", "earlier\r\n");
        // Without the configuration, both runs meet the same fatal start-up that rewrites the log
        // of a /C or /F run.
        std::filesystem::remove(run.path("K7qBas_SPI.cfg"));
        run.keys().type("x");
        run.run(args);
        EXPECT_EQ(run.fileText("K7qBas_SPI.log"), "earlier\r\n");
        EXPECT_THAT(run.program().outcome.line, HasSubstr(": K7qBas_SPI.cfg File not found. Fatal error! ("));
    }
}

// The endings that the safety code throws (a signal, another copy holding the
// board), and those of a message box, met with the job's log still open.
TEST(RunOutcome, AnEndingWithTheLogOpenWritesItsLastLine) {
    // Puts a program directly into a given stage and hands concludeRun an ending, so each ending
    // can be checked without driving a whole job.
    struct Case {
        const char* what;
        ProgramExit ending;
        // True when the verdict line is already in the log; the last line then reads "Run ended by
        // ..." rather than "Job not finished: ...".
        bool verdictLogged;
        const char* lastMessage;
        const char* logLine;  // empty: the log is left as it was
        const char* line;     // after "K7qBas_SPI /F /SURE: "
        int status;
    };
    // Statuses by ending: 4 for a signal, 3 for Home at a message, 2 for a refused entry.
    const Case cases[] = {
        {"SIGTERM while programming", {.how = "signal", .signal = SIGTERM}, false, "",
         "Job not finished: run ended by signal SIGTERM", "job not finished, run ended by signal SIGTERM", 4},
        {"held SIGHUP after the verdict", {.how = "signal", .signal = SIGHUP}, true, "", "Run ended by signal SIGHUP",
         "Data FPGA OK, then run ended by signal SIGHUP", 4},
        {"Home at a time-out", {.how = "home"}, false, "PrgSpi_Erase time out!",
         "Job not finished: run ended by Home at \"PrgSpi_Erase time out!\"",
         "job not finished, run ended by Home at \"PrgSpi_Erase time out!\"", 3},
        {"refused hexadecimal entry", {.how = "hex"}, false, "Too long hexa string!",
         "Job not finished: run ended by a refused entry: Too long hexa string!",
         "job not finished, run ended by a refused entry: Too long hexa string!", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramRun run;
        // The program folder becomes the current folder so the relative log name "K7qBas_SPI.log"
        // lands where logLines reads. CmdLine ends with a blank, as a real run's does, and the
        // line drops it.
        run.call([&](Program& p) {
            std::filesystem::current_path(p.programFolder);
            p.CmdLine = "/F /SURE ";
            p.outcome.stage = RunOutcome::Stage::Job;
            LogOpen(p.log, "K7qBas_SPI.log");
            LogPrint(p.log, "  Data FPGA OK");
            p.outcome.verdict = "Data FPGA OK";
            p.log.verdictLogged = c.verdictLogged;
            // The message Home was pressed at; the Home case quotes it in both the log and the
            // line.
            p.console.lastMessage = c.lastMessage;
            concludeRun(p, c.ending);
        });
        const auto log = run.logLines();
        // Two lines: the verdict written above and the one line concludeRun adds.
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log.back(), c.logLine);
        // concludeRun closes the log as well as writing to it.
        EXPECT_EQ(run.program().log.LogEnabled, 0) << "the log is closed";
        EXPECT_EQ(run.program().outcome.line, "K7qBas_SPI /F /SURE: " + std::string(c.line) + logNote(run));
        EXPECT_EQ(run.program().outcome.status, c.status);
    }
}

// A "busy" ending at the Device stage keeps the log, which belongs to the other copy, and its line
// has no log note; status 2.
TEST(RunOutcome, ACopyThatFindsTheBoardHeldLeavesTheLogAlone) {
    ProgramRun run;
    run.writeText("K7qBas_SPI.log", "the other copy's\r\n");
    run.call([](Program& p) {
        std::filesystem::current_path(p.programFolder);
        p.CmdLine = "/F /SURE ";
        // Stage Device: the run got as far as the board and found it held.
        p.outcome.stage = RunOutcome::Stage::Device;
        concludeRun(p, ProgramExit{.how = "busy"});
    });
    EXPECT_EQ(run.fileText("K7qBas_SPI.log"), "the other copy's\r\n");
    EXPECT_EQ(run.program().outcome.line, "K7qBas_SPI /F /SURE: not started, the board is held by another copy");
    EXPECT_EQ(run.program().outcome.status, 2);
}

// Unlike the busy ending, a signal at the Config stage of a /C run replaces the earlier log with
// the three-line "Job not started" form; the line carries the log note and status 4.
TEST(RunOutcome, ASignalBeforeTheJobBeganStillRewritesTheLog) {
    ProgramRun run;
    run.writeText("K7qBas_SPI.log", "  Data FPGA OK\r\n");
    run.call([](Program& p) {
        std::filesystem::current_path(p.programFolder);
        p.CmdLine = "/C ";
        p.outcome.stage = RunOutcome::Stage::Config;
        concludeRun(p, ProgramExit{.how = "signal", .signal = SIGINT});
    });
    EXPECT_EQ(run.logLines(),
              (std::vector<std::string>{"Command: /C ", " ", "Job not started: run ended by signal SIGINT"}));
    EXPECT_EQ(run.program().outcome.line,
              "K7qBas_SPI /C: not started, run ended by signal SIGINT" + logNote(run));
    EXPECT_EQ(run.program().outcome.status, 4);
}

TEST(RunOutcome, AFlashTimeOutIsLoggedAndHomeThereLeavesTheJobUnfinished) {
    RunSetup setup;
    // With busy never clearing, every wait for the flash times out; in this /F /SURE run the first
    // to do so is PrgSpi_WrSta.
    setup.board.faults.busyNeverClears = true;
    ProgramRun run(setup);
    // Home is the only key queued; it answers the first time-out message and ends the run as
    // "home".
    run.keys().push(std::string(KeyHome));
    EXPECT_EQ(run.run({"/F", "/SURE"}), "home");
    const auto log = run.logLines();
    ASSERT_GE(log.size(), 2u);
    // The time-out message is logged before the closing line, which quotes it; status 3.
    EXPECT_EQ(log[log.size() - 2], "PrgSpi_WrSta time out!");
    EXPECT_EQ(log.back(), "Job not finished: run ended by Home at \"PrgSpi_WrSta time out!\"");
    EXPECT_EQ(run.program().outcome.status, 3);
}

TEST(RunOutcome, TimeOutsGoOnlyToAnOpenLog) {
    RunSetup setup;
    setup.board.faults.busyNeverClears = true;
    ProgramRun run(setup);
    // One carriage return for each of the three time-out messages below, so no wait blocks.
    run.keys().type("\r\r\r");
    run.call([](Program& p) {
        std::filesystem::current_path(p.programFolder);
        // Opens the device so the PrgSpi calls have a window to act on.
        InitPcieDllAccess(p.console, p.device);
        LogOpen(p.log, "K7qBas_Prg.log");
        PrgSpi_WrSta(p.console, p.device.window, 0x00);
        PrgSpi_Erase(p.console, p.device.window, 0x10000);
        // An empty name closes the log, so the time-out of the page write below is shown but not
        // logged.
        LogOpen(p.log, "");
        std::vector<int> page(260, 0xFF);
        PrgSpi_WrPg(p.console, p.device.window, 0, page);
    });
    EXPECT_EQ(run.logLines("K7qBas_Prg.log"),
              (std::vector<std::string>{"PrgSpi_WrSta time out!", "PrgSpi_Erase time out!"}));
    EXPECT_TRUE(run.sawText("PrgSpi_WrPg time out!")) << "still shown with no log open";
}

// Every log file of the run: a file that cannot be created is said on the
// message line at once, the job goes on without waiting for a key, and the
// viewer shows nothing under that name.
TEST(UnwritableLog, IsSaidAtOnceAndNeverShownInTheViewer) {
    // Four log names and the .txt file, each checked with its own fresh run.
    for (const char* name : {"K7qBas_SPI.log", "K7qBas_Chk.log", "K7qBas_Prg.log", "K7qBas_All.log", "K7qBas_Tst.txt"}) {
        SCOPED_TRACE(name);
        ProgramRun run;
        std::filesystem::create_directory(run.path(name));  // no file can be made there, root or not
        // One key only, for the viewer's refusal; the failed LogOpen must not take any.
        run.keys().type("\r");
        const std::string reason = "a directory, not a regular file";
        // The message LogOpen shows at once, naming the file and why it was not written.
        const std::string message = " Log " + std::string(name) + " not written: " + reason;
        run.call([&](Program& p) {
            std::filesystem::current_path(p.programFolder);
            LogOpen(p.log, name);
            LogPrint(p.log, "a line");
            LogOpen(p.log, "");
            // The viewer is asked for the same name after the log is closed.
            ViewTxtFile(p.console, name);
        });
        EXPECT_EQ(run.how(), "returned");
        // keysTaken counts the keys read; one means LogOpen and LogPrint went on without waiting.
        ASSERT_EQ(run.keysTaken(), 1) << "only the viewer's refusal waits";
        EXPECT_TRUE(run.sawText(message));
        // The screen as it stood when the first key was read, its row 24 trimmed: the viewer's
        // refusal names the file and repeats the reason.
        EXPECT_EQ(rowTrimmed(run.screenAtKey(1), 24), "   " + std::string(name) + " not shown, not written: " + reason);
        EXPECT_FALSE(run.sawText("File: ")) << "the viewer never opened";
    }
}

// Whatever is there under a log's name that is no regular file is refused
// at the opening, without blocking (a FIFO would wait for a reader for good)
// and without a line reaching it; a link to a device is refused as a link.
TEST(UnwritableLog, AFifoOrADeviceIsRefusedWithoutWaiting) {
    // Each case makes something at the log's name that is no regular file, and the message text
    // LogOpen is expected to show for it.
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> make;
        const char* said;
    };
    const std::vector<Case> cases = {
        {"FIFO", [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         " not written: a FIFO, not a regular file"},
        {"link to a device", [](const std::filesystem::path& at) { std::filesystem::create_symlink("/dev/null", at); },
         " is a symbolic link: not written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramRun run;
        c.make(run.path("K7qBas_Tst.txt"));
        run.call([](Program& p) {
            std::filesystem::current_path(p.programFolder);
            LogOpen(p.log, "K7qBas_Tst.txt");
            LogPrint(p.log, "first");
            LogOpen(p.log, "");
        });
        EXPECT_EQ(run.how(), "returned");
        // No key was read: the refusal neither waited for a key nor blocked on the FIFO.
        EXPECT_EQ(run.keysTaken(), 0);
        EXPECT_TRUE(run.sawText(std::string(" Log K7qBas_Tst.txt") + c.said));
    }
}

// The directory at the log's name makes the log unwritable, yet the check still runs and fails;
// its line says the log was NOT written and its status is 1.
TEST(UnwritableLog, ACheckGoesOnAndItsLineSaysTheLogIsMissing) {
    ProgramRun run;
    std::filesystem::create_directory(run.path("K7qBas_SPI.log"));
    // Three carriage returns for whatever waits during the check.
    run.keys().type("\r\r\r");
    EXPECT_EQ(run.run({"/C"}), "exit");
    EXPECT_TRUE(run.sawText(" Check Flash Content Failed!")) << "the check ran";
    EXPECT_THAT(run.program().outcome.line, HasSubstr("NOT written: a directory, not a regular file)"));
    EXPECT_EQ(run.program().outcome.status, 1);
}

// A name refused once is tried again at each opening: once the directory is removed, the same name
// opens, is written and can be viewed.
TEST(UnwritableLog, AFileThatBecomesWritableCountsAgain) {
    ProgramRun run;
    std::filesystem::create_directory(run.path("K7qBas_Chk.log"));
    // Escape to leave the viewer.
    run.keys().type("\x1b");
    run.call([&](Program& p) {
        std::filesystem::current_path(p.programFolder);
        LogOpen(p.log, "K7qBas_Chk.log");
        LogOpen(p.log, "");
        // The run's own path names the same file as the relative name, since the current folder is
        // the program folder.
        std::filesystem::remove(run.path("K7qBas_Chk.log"));
        LogOpen(p.log, "K7qBas_Chk.log");
        LogPrint(p.log, "now written");
        LogOpen(p.log, "");
        ViewTxtFile(p.console, "K7qBas_Chk.log");
    });
    EXPECT_TRUE(run.sawText("File: K7qBas_Chk.log"));
    EXPECT_TRUE(run.sawText("now written"));
}

}  // namespace
}  // namespace k7q::test
