#include "app/run_outcome.h"

#include <csignal>
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/cfg_file.h"
#include "app/driver.h"
#include "app/run_record.h"
#include "app/switches.h"
#include "console/console_helpers.h"
#include "console/log_channel.h"
#include "files/regular_file.h"

namespace k7q {
namespace {

namespace fs = std::filesystem;
using Stage = RunOutcome::Stage;

constexpr std::string_view FlashOkVerdict = "Data FPGA OK";

bool has(const Program& p, std::string_view searchText) { return p.CmdLine.find(searchText) != std::string::npos; }

// The run as the operator typed it, switches upper-cased.
std::string runName(const Program& p) {
    const std::string args = trimBlanks(p.CmdLine);
    return args.empty() ? "K7qBas_SPI" : "K7qBas_SPI " + args;
}

fs::path inProgramFolder(const Program& p, const fs::path& relative) {
    return (p.programFolder / relative).lexically_normal();
}

// What is under a name the run could not read, when something is: the
// fatal message says "not found" of a FIFO or a folder too.
std::string whatIsThere(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return {};
    const RegularFile file = RegularFile::openToRead(path);
    return file.isOpen() ? std::string() : ": " + file.error();
}

// What the operator needs to mend a start-up failure.
std::string startUpHint(const Program& p) {
    switch (p.outcome.stage) {
    case Stage::Config:
        if (readSwitches(p.args).image && p.console.lastMessage.starts_with("No Valid JIC file name"))
            return "file name \"" + p.FpgaFileName + "\" given by /IMAGE= has no \".jic\" in lower case";
        if (p.console.lastMessage.starts_with("No Valid JIC file name"))
            return "file name \"" + p.FpgaFileName + "\" in " + inProgramFolder(p, CfgFileName).string() +
                   " has no \".jic\" in lower case";
        return "configuration file " + inProgramFolder(p, CfgFileName).string() +
               whatIsThere(inProgramFolder(p, CfgFileName));
    case Stage::Image:
        if (p.console.lastMessage.starts_with(" PrgSpi_LoadJIC: Trusted keys"))
            return "trusted keys " + p.trustedKeys.folder.string();
        if (p.console.lastMessage.starts_with(" PrgSpi_LoadJIC: Folder"))
            return "folder " + inProgramFolder(p, p.FpgaPath).string();
        return "image " + inProgramFolder(p, fs::path(p.FpgaPath) / p.FpgaFileName).string() +
               whatIsThere(inProgramFolder(p, fs::path(p.FpgaPath) / p.FpgaFileName));
    case Stage::Device:
        return p.device.failure;
    case Stage::Switches:
    case Stage::Job:
        break;
    }
    return {};
}

// How the run ended, as "by ..." (or the fatal message at start-up).
std::string endedBy(const Program& p, const ProgramExit& ending) {
    const std::string message = trimBlanks(p.console.lastMessage);
    if (ending.how == "signal") return "by signal " + signalName(ending.signal);
    if (ending.how == "home") return "by Home at \"" + message + "\"";
    if (ending.how == "hex") return "by a refused entry: Too long hexa string!";
    return message.empty() ? std::string("by the program's end") : "by \"" + message + "\"";
}

struct FlashState {
    std::string text;  // empty when the run neither changed nor checked the flash
    int status = 0;
    bool isVerdict = false;  // text is the last check's verdict
};

// The flash as the run leaves it: a checked image only when the last change
// was followed by a check that found no error.
FlashState flashState(const RunOutcome& outcome) {
    if (!outcome.flashChangedBy.empty() && !outcome.checkedSinceChange) {
        const char* since = outcome.verdict.empty() ? " and not checked since" : " after the last check";
        return {"flash changed by " + outcome.flashChangedBy + since + ": run /C", 1};
    }
    if (outcome.verdict.empty()) return {};
    return {outcome.verdict, outcome.verdict == FlashOkVerdict ? 0 : 1, true};
}

// A link refused reads as the message said it.
std::string unwrittenNote(const std::string& name, const std::string& reason) {
    return name + notWrittenAfter(reason, " NOT written: ");
}

// The logs of this run, with those it could not write.
std::string logNote(const Program& p) {
    const LogChannel& log = p.log;
    std::string note;
    if (!log.lastName.empty()) {
        const auto failed = log.unwritten.find(log.lastName);
        const std::string path = log.path.string();
        note = "log " + (failed == log.unwritten.end() ? path : unwrittenNote(path, failed->second));
    }
    for (const auto& [name, reason] : log.unwritten) {
        if (name == log.lastName) continue;
        note += (note.empty() ? "" : "; ") + unwrittenNote(name, reason);
    }
    return note;
}

// The board the operator chose, once the run knows which one it is.
std::string boardNote(const Program& p) {
    const Device& d = p.device;
    if (!d.boardChoice || d.boardIndex < 0 || (p.outcome.stage != Stage::Job && d.pciAddress.empty())) return {};
    return "board " + std::to_string(d.boardIndex) + (d.pciAddress.empty() ? "" : " at " + d.pciAddress);
}

std::string joined(const std::string& first, const std::string& second) {
    return first.empty() ? second : second.empty() ? first : first + "; " + second;
}

// On a workstation that requires signatures: the image's name by content and
// who signed it, once the signature was found good.
std::string signatureNote(const Program& p) {
    const ImageSignature& s = p.signature;
    if (!s.checked || !s.refusal.empty() || s.keyId.empty()) return {};
    return "image sha256 " + p.imageSha256 + " signed by key " + s.keyId + ", trusted comment \"" +
           s.trustedComment + "\"";
}

std::string withNotes(std::string text, const std::string& first, const std::string& second) {
    std::string notes = first;
    if (!second.empty()) notes += (notes.empty() ? "" : "; ") + second;
    return notes.empty() ? text : text + " (" + notes + ")";
}

// The run's line, status and message, before the record is written.
void settleOutcome(Program& p, const ProgramExit& ending);

}  // namespace

std::string signalName(int signal) {
    switch (signal) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGTERM: return "SIGTERM";
    default: return "signal " + std::to_string(signal);
    }
}

void concludeRun(Program& p, const ProgramExit& ending) {
    settleOutcome(p, ending);
    // The history's note changes nothing else: not the verdict, not the status.
    std::string historyNote;
    if (p.journal != nullptr) {
        p.journal->conclude(p, ending);
        const std::string failure = p.journal->failure();
        if (!failure.empty()) historyNote = "history not written: " + failure;
    }
    if (!historyNote.empty()) p.outcome.line += " (" + historyNote + ")";
    const std::optional<std::string> target = readSwitches(p.args).outcome;
    // A path refused before the run began takes no record either.
    if (!target || !outcomeProblem(*target, p.startFolder).empty()) return;
    // Relative to the folder the program was started in, as /IMAGE= is.
    const fs::path path = (p.startFolder / *target).lexically_normal();
    RunRecord record = runRecord(p, ending);
    if (!historyNote.empty()) setField(record, "history", historyNote);
    const std::string failure = writeRecord(record, path);
    if (failure.empty()) return;
    p.outcome.line += " (record " + path.string() + " NOT written: " + failure + ")";
    if (p.outcome.status == 0) p.outcome.status = 2;
}

namespace {

void settleOutcome(Program& p, const ProgramExit& ending) {
    RunOutcome& outcome = p.outcome;
    LogChannel& log = p.log;
    // Nothing here may wait for a key: a log that cannot be written now is
    // said on standard error instead.
    log.console = nullptr;

    const bool startedJob = outcome.stage == Stage::Job;
    const bool busy = ending.how == "busy";
    std::string text;

    const bool logOpen = log.LogEnabled == 1;
    if (logOpen) {
        // A job's log still open: its last line says how the run ended.
        const std::string ended = endedBy(p, ending);
        LogPrint(log, log.verdictLogged ? "Run ended " + ended : "Job not finished: run ended " + ended);
        LogOpen(log, "");
    }

    if (outcome.stage == Stage::Switches && ending.how == "fatal") {
        // Refused before start-up: the run it names never began.
        outcome.message = trimBlanks(p.console.lastMessage);
        if (has(p, "/C ") || has(p, "/F ")) {
            LogOpen(log, SpiLogName);
            LogPrint(log, "Command: " + p.CmdLine);
            LogPrint(log, " ");
            LogPrint(log, "Job not started: " + outcome.message);
            LogOpen(log, "");
        }
        outcome.line = "K7qBas_SPI: " + outcome.message;
        outcome.status = 2;
        return;
    }

    if (!startedJob) {
        // The fatal message as the operator saw it, else how the run ended.
        std::string reason = trimBlanks(p.console.lastMessage);
        if (ending.how == "signal" || reason.empty()) reason = "run ended " + endedBy(p, ending);
        if (busy && trimBlanks(p.console.lastMessage).empty()) reason = "the board is held by another copy";
        text = ending.how == "signal" || busy ? "not started, " + reason : reason;
        // What to mend belongs to a failure, not to a signal or a held board.
        const std::string hint = busy || ending.how == "signal" ? std::string() : startUpHint(p);
        // No earlier verdict may stand as this run's; the log of a copy that
        // holds the board is that copy's.
        // A board chosen by an address that is not there has no log.
        if (!busy && (has(p, "/C ") || has(p, "/F ")) && p.device.boardIndex >= 0) {
            log.board = p.device.boardIndex;
            LogOpen(log, SpiLogName);
            LogPrint(log, "Command: " + p.CmdLine);
            LogPrint(log, " ");
            LogPrint(log, withNotes("Job not started: " + reason, hint, ""));
            LogOpen(log, "");
        }
        outcome.message = text;
        outcome.line = runName(p) + ": " +
                       withNotes(text, hint, joined(boardNote(p), busy ? "" : joined(signatureNote(p), logNote(p))));
        outcome.status = ending.how == "signal" ? 4 : 2;
        return;
    }

    if (ending.how == "exit" && !outcome.result.empty()) {
        text = outcome.result;
        outcome.status = outcome.resultStatus;
    } else if (ending.how == "exit") {
        // The status screen and the service menu leave no result of their
        // own: what they say is the state they left the flash in.
        const FlashState state = flashState(outcome);
        text = has(p, "/MENU") ? "service menu closed" : "status screen closed";
        if (state.text.empty()) {
            if (!has(p, "/MENU")) text += ", no job run";
        } else {
            text += (state.isVerdict ? ", last verdict " : ", ") + state.text;
        }
        outcome.status = state.status;
    } else {
        const std::string state = flashState(outcome).text;
        const std::string lead = logOpen && !log.verdictLogged ? std::string("job not finished, run ended ")
                                 : !state.empty()              ? state + ", then run ended "
                                                               : std::string("run ended ");
        text = lead + endedBy(p, ending);
        if (ending.how == "signal") {
            outcome.status = 4;
        } else if (ending.how == "home") {
            outcome.status = 3;
        } else {
            outcome.status = 2;
        }
    }
    outcome.message = text;
    // Without /ERRORLEVEL an unknown argument is matched as ever; the line
    // says what the matching made of it.
    outcome.line = runName(p) + ": " + withNotes(text, joined(boardNote(p), joined(signatureNote(p), logNote(p))),
                                                 unknownArgumentsNote(readSwitches(p.args).unknown));
}

}  // namespace

}  // namespace k7q
