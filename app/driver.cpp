#include "app/driver.h"

#include <filesystem>

#include "app/cfg_file.h"
#include "app/exit_program.h"
#include "app/run_history.h"
#include "app/run_outcome.h"
#include "app/screens.h"
#include "app/service_menu.h"
#include "app/switches.h"
#include "console/console_helpers.h"
#include "console/flash_change.h"
#include "console/program_exit.h"
#include "console/text_viewer.h"
#include "device/board_registers.h"
#include "update/chk_flash.h"
#include "update/jic_loader.h"
#include "update/prg_flash.h"

namespace k7q {
namespace {

// Everything runProgram does; it sees every ending that leaves it.
void runJobs(Program& p, std::span<const std::string> args);

bool has(const Program& p, std::string_view searchText) { return p.CmdLine.find(searchText) != std::string::npos; }

void openJobLog(Program& p) {
    LogOpen(p.log, SpiLogName);
    LogPrint(p.log, "Command: " + p.CmdLine);
    LogPrint(p.log, " ");
}

// What the job came to, for the line after the run and the exit status.
void setResult(Program& p, std::string text, int status) {
    p.outcome.result = std::move(text);
    p.outcome.resultStatus = status;
}

[[noreturn]] void endWithCursor(Program& p) {
    p.console.screen.showCursor(true);
    p.console.screen.clear();
    ExitProgram(p);
}

// The job the switches ask for, as dispatch will choose it.
std::string jobAsked(const Program& p) {
    if (has(p, "/C ")) return "check";
    if (has(p, "/F ")) return "update";
    if (has(p, "/RESET")) return "reset";
    if (has(p, "/MENU")) return "menu";
    return "none";
}

// The image named by /IMAGE= in place of the configuration file's: the same
// rules for its name, its folder and name shown where the configured ones are.
void selectImage(Program& p, const std::string& given) {
    const std::filesystem::path path = (p.startFolder / given).lexically_normal();
    p.FpgaPath = path.parent_path().string();
    p.FpgaFileName = path.filename().string();
    if (p.FpgaFileName.find(".jic") == std::string::npos) {
        ErrAlert(p.console, "No Valid JIC file name - Abort ");
        ExitProgram(p);
    }
    p.RbfID = rbfIdOf(p.FpgaFileName);
}

void startUp(Program& p, std::span<const std::string> args) {
    // JicImage is zero-filled and BitRev allocated by Program itself.
    p.console.defaultBackground = Black;
    Screen& screen = p.console.screen;
    screen.showCursor(false);
    screen.clear();
    const Switches switches = readSwitches(args);
    p.CmdLine = buildCmdLine(switches.matched);
    p.outcome.job = jobAsked(p);
    std::error_code ec;
    // Paths on the command line are the shell's, taken before the program's folder becomes current.
    if (p.startFolder.empty()) p.startFolder = std::filesystem::current_path(ec);
    std::filesystem::current_path(p.programFolder, ec);
    p.outcome.stage = RunOutcome::Stage::Switches;
    if (has(p, "/ERRORLEVEL") && !switches.unknown.empty()) {
        // A script that asks for the outcome gets no other run than the one it named.
        p.console.lastMessage = unknownSwitchText(switches.unknown) + " (K7qBas_SPI --help lists them)";
        throw ProgramExit{"fatal"};
    }
    // A value that cannot be used is found before the board is touched, not
    // after a job that a script would then count as failed.
    if (const std::string problem = valueSwitchProblem(switches, p.startFolder); !problem.empty()) {
        p.console.lastMessage = problem + " (K7qBas_SPI --help lists the switches)";
        throw ProgramExit{"fatal"};
    }
    p.TitleText = std::string(TitleTextValue);
    p.outcome.stage = RunOutcome::Stage::Config;
    if (switches.image) {
        selectImage(p, *switches.image);
    } else {
        ReadCfgFile(p);
    }
    p.outcome.stage = RunOutcome::Stage::Image;
    p.trustedKeys = loadTrustedKeys(p.trustedKeysFolder, p.user);
    LoadFpgaFile(p);
    InitBitRev(p.BitRev);
    p.outcome.stage = RunOutcome::Stage::Device;
    p.device.boardChoice = switches.board;
    InitPcieDllAccess(p.console, p.device);
    p.log.board = p.device.boardIndex;
    XtBusRelease(p.console, p.device.window);
    // Only a run that asks for its record reads the board for it.
    if (switches.outcome) p.outcome.runningIdBefore = ReadFpgaID(p.device.window);
    screen.clear();
    p.outcome.stage = RunOutcome::Stage::Job;
}

// The verdict, and that programming was skipped when it was.
std::string updateResult(const Program& p) {
    if (!p.outcome.skipped) return p.outcome.verdict;
    return p.outcome.verdict + ", programming skipped: the board already runs RbfID 0x" + hexText(p.RbfID, 2);
}

[[noreturn]] void checkJob(Program& p) {
    const int conditional = has(p, "/COND") ? 1 : 0;
    openJobLog(p);
    int errors = 0;
    errors += ChkFlash(p, conditional, 1, 1);
    LogOpen(p.log, "");
    p.outcome.errors = errors;
    setResult(p, p.outcome.verdict, errors != 0 ? 1 : 0);
    if (errors != 0) {
        ViewTxtFile(p.console, SpiLogName);
        p.console.screen.clear();
    } else {
        pauseMs(p.console, 2000);
    }
    endWithCursor(p);
}

// Returns only after a successful update.
void updateJob(Program& p) {
    const int conditional = has(p, "/COND") ? 1 : 0;
    openJobLog(p);
    Screen& screen = p.console.screen;
    showHeading(p);
    screen.newLine();
    screen.newLine();
    ShowWarning(p.console);
    screen.newLine();
    screen.newLine();
    ShowBoardStatus(p);
    beginJob(p, "update");
    screen.newLine();
    screen.newLine();

    std::string answer = "Y";
    if (!has(p, "/SURE")) {
        screen.setForeground(Yellow);
        // Only a line ended by Enter is an answer; input that ran out is not.
        bool entered = false;
        const std::string line = lineInput(p.console, " Reflash - Do you want to continue [Y to continue] ", entered);
        answer = entered ? confirmationAnswer(line) : std::string();
        screen.setForeground(LightGrey);
    }
    if (answer != "Y") {
        LogPrint(p.log, " ");
        LogPrint(p.log, "User Abort");
        LogPrint(p.log, " ");
        LogOpen(p.log, "");
        setResult(p, "User Abort", 3);
        endWithCursor(p);
    }

    int errors = PrgFlash(p, conditional, 1, 1);
    // The verification is never conditional and follows a failed programming too.
    errors += ChkFlash(p, 0, 1, 1);
    endFlashChange(p.console);  // the verdict is logged: a held signal ends the run here
    LogOpen(p.log, "");
    p.outcome.errors = errors;
    setResult(p, updateResult(p), errors != 0 ? 1 : 0);
    if (errors != 0) {
        ViewTxtFile(p.console, SpiLogName);
        ShowUpdateFailure(p.console);
        screen.clear();
        screen.showCursor(true);
        ExitProgram(p);
    }
    pauseMs(p.console, 2000);
}

void resetJob(Program& p) {
    Screen& screen = p.console.screen;
    screen.printLine("XT Bus Reset");
    XtBusReset(p.console, p.device.window, 500);
    screen.newLine();
    screen.showCursor(true);
}

[[noreturn]] void noSwitchScreen(Program& p) {
    Screen& screen = p.console.screen;
    showHeading(p);
    screen.newLine();
    ShowWarning(p.console);
    screen.newLine();
    ShowBoardStatus(p);
    screen.newLine();
    screen.printLine(" K7qBas_SPI /C      -> To Check current K7qBase FPGA code");
    screen.printLine(" K7qBas_SPI /F      -> To Reflash K7qBase with selected FPGA + Verify");
    screen.printLine(" K7qBas_SPI /RESET  -> XT Bus Reset (Apply new FPGA)");
    screen.newLine();
    if (upperKey(WaitKey(p.console)) == "M") {
        p.outcome.job = "menu";
        ServiceMenu(p);
    }
    endWithCursor(p);
}

}  // namespace

std::string buildCmdLine(std::span<const std::string> args) {
    std::string line;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) line += ' ';
        line += args[i];
    }
    for (char& c : line)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return line + ' ';
}

std::string confirmationAnswer(std::string_view line) {
    const auto first = line.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    line.remove_prefix(first);
    return std::string(line.substr(0, line.find(',')));
}

void runProgram(Program& p, std::span<const std::string> args) {
    p.args.assign(args.begin(), args.end());
    p.outcome.started = std::chrono::system_clock::now();
    p.outcome.startedSteady = std::chrono::steady_clock::now();
    // Beside the logs; kept for the run only.
    HistoryJournal history(p.programFolder / HistoryFileName);
    p.journal = &history;
    try {
        runJobs(p, args);
    } catch (const ProgramExit& ending) {
        // Every ending passes here, the service menu's too, with the job's
        // log perhaps still open.
        concludeRun(p, ending);
        p.journal = nullptr;
        throw;
    } catch (...) {
        p.journal = nullptr;
        throw;
    }
    p.journal = nullptr;
}

namespace {

void runJobs(Program& p, std::span<const std::string> args) {
    startUp(p, args);
    // The run's own job is a row of the history from here (the update's once
    // its screen read what the board runs); the menu's jobs are rows of their own.
    if (p.outcome.job == "check" || p.outcome.job == "reset") beginJob(p, p.outcome.job);

    if (has(p, "/C ")) checkJob(p);

    int jobDone = 0;
    if (has(p, "/F ")) {
        updateJob(p);
        jobDone = 1;
    }
    if (has(p, "/RESET")) {
        if (jobDone == 0) p.outcome.errors = 0;
        resetJob(p);
        jobDone = 1;
        setResult(p, p.outcome.result.empty() ? "XT Bus Reset done" : p.outcome.result + ", then XT Bus Reset",
                  p.outcome.resultStatus);
    }
    if (jobDone == 1) endWithCursor(p);

    if (has(p, "/MENU")) {
        ServiceMenu(p);
        endWithCursor(p);
    }
    noSwitchScreen(p);
}

}  // namespace

}  // namespace k7q
