#include "console/log_channel.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "console/console_helpers.h"

namespace k7q {

namespace {

std::string reasonOf(int error) { return error != 0 ? std::strerror(error) : "write error"; }

// The operator learns at once that the record of this job is missing, and
// the viewer and the run's last line know it too.
void reportUnwritten(LogChannel& log, const std::string& reason) {
    log.unwritten[log.LogFileName] = reason;
    if (log.LogFileNum.is_open()) log.LogFileNum.close();
    if (log.console != nullptr)
        ErrAlert(*log.console, " Log file " + log.LogFileName + " cannot be written: " + reason);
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
    errno = 0;
    log.LogFileNum = std::ofstream(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (log.LogFileNum.is_open()) {
        log.unwritten.erase(log.LogFileName);
    } else {
        reportUnwritten(log, reasonOf(errno));
    }
}

}  // namespace

std::string boardLogName(std::string_view name, int board) {
    std::string file(name);
    if (board == 0 || file.empty()) return file;
    const std::size_t dot = file.rfind('.');
    return file.insert(dot == std::string::npos ? file.size() : dot, "-" + std::to_string(board));
}

void LogOpen(LogChannel& log, std::string_view job) {
    const std::string name = boardLogName(job, log.board);
    if (name.empty()) {
        if (log.LogFileNum.is_open()) log.LogFileNum.close();
        log.LogFileName.clear();
        log.LogEnabled = 0;
        return;
    }
    // Set first: the report of a file that cannot be created may end the run
    // (Home), and that ending must see the channel as this job's.
    const bool sameFile = !log.LogFileName.empty() && log.LogFileName == name;
    log.LogEnabled = 1;
    if (sameFile) return;
    if (log.LogFileNum.is_open()) log.LogFileNum.close();
    // A file that could not be created still counts as open; its lines are lost.
    openEmpty(log, name);
}

void LogPrint(LogChannel& log, std::string_view text) {
    if (log.LogEnabled != 1 || !log.LogFileNum.is_open()) return;
    errno = 0;
    log.LogFileNum << text << "\r\n";
    // Each line reaches the disk at once, so a run that is cut short still
    // leaves what it did.
    log.LogFileNum.flush();
    if (!log.LogFileNum) reportUnwritten(log, reasonOf(errno));
}

}  // namespace k7q
