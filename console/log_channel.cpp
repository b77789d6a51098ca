#include "console/log_channel.h"

#include <optional>
#include <system_error>

#include "console/console_helpers.h"
#include "files/file_mode.h"

namespace k7q {

namespace {

constexpr int UnwrittenNoteMs = 1500;

// The operator learns at once that the record of this job is missing, and
// the viewer and the run's last line know it too.
void reportUnwritten(LogChannel& log, const std::string& reason) {
    log.unwritten[log.LogFileName] = reason;
    log.LogFileNum.close();
    // Shown, not asked about: nobody may have to answer before the job goes on.
    if (log.console != nullptr)
        ErrNote(*log.console, fitMessage(" Log ", log.LogFileName, notWrittenAfter(reason, " not written: ")),
                UnwrittenNoteMs);
}

void openEmpty(LogChannel& log, std::string_view name) {
    // A log that exists under another letter case is the one the operator
    // knows by that name: rewrite it rather than leave a stale twin beside it.
    const std::optional<std::filesystem::path> existing = resolveFile(name);
    const std::filesystem::path path = existing ? *existing : std::filesystem::path(std::string(name));
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    log.path = ec ? path : absolute;
    log.LogFileName = std::string(name);
    log.lastName = log.LogFileName;
    log.verdictLogged = false;
    ++log.opens;
    log.written.clear();
    makeWithSharedMode(path);
    log.LogFileNum = RegularFile::openToWrite(path);
    if (!log.LogFileNum.isOpen()) {
        reportUnwritten(log, log.LogFileNum.error());
    } else if (!log.LogFileNum.lockNow()) {
        // Another copy is writing it: its record stays whole.
        reportUnwritten(log, "held by another copy");
    } else if (!log.LogFileNum.empty()) {
        reportUnwritten(log, log.LogFileNum.error());
    } else {
        log.unwritten.erase(log.LogFileName);
    }
}

}  // namespace

std::string boardLogName(std::string_view name, int board) {
    std::string file(name);
    if (board == 0 || file.empty()) return file;
    const std::size_t dot = file.rfind('.');
    // Appended to the dash, not "-" + ...: g++ 12 takes that for an
    // overlapping copy (-Wrestrict) and stops a Release build.
    return file.insert(dot == std::string::npos ? file.size() : dot, std::string("-").append(std::to_string(board)));
}

void LogOpen(LogChannel& log, std::string_view job) {
    const std::string name = boardLogName(job, log.board);
    if (name.empty()) {
        log.LogFileNum.close();
        log.LogFileName.clear();
        log.LogEnabled = 0;
        return;
    }
    // Set first: the report of a file that cannot be created may end the run
    // (Home), and that ending must see the channel as this job's.
    const bool sameFile = !log.LogFileName.empty() && log.LogFileName == name;
    log.LogEnabled = 1;
    if (sameFile) return;
    log.LogFileNum.close();
    // A file that could not be created still counts as open; its lines are lost.
    openEmpty(log, name);
}

void LogPrint(LogChannel& log, std::string_view text) {
    if (log.LogEnabled != 1 || !log.LogFileNum.isOpen()) return;
    // Each line reaches the file at once, so a run that is cut short still
    // leaves what it did.
    std::string line(text);
    line += "\r\n";
    if (!log.LogFileNum.write(line)) {
        reportUnwritten(log, log.LogFileNum.error());
        return;
    }
    log.written += line;
}

}  // namespace k7q
