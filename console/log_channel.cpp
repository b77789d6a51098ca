#include "console/log_channel.h"

#include <filesystem>
#include <optional>

#include "console/console_helpers.h"

namespace k7q {

namespace {

void openEmpty(LogChannel& log, std::string_view name) {
    // A log that exists under another letter case is the one the operator
    // knows by that name: rewrite it rather than leave a stale twin beside it.
    const std::optional<std::filesystem::path> existing = resolveFile(name);
    const std::filesystem::path path = existing ? *existing : std::filesystem::path(std::string(name));
    log.LogFileNum = std::ofstream(path, std::ios::out | std::ios::trunc | std::ios::binary);
    log.LogFileName = std::string(name);
}

}  // namespace

void LogOpen(LogChannel& log, std::string_view name) {
    if (name.empty()) {
        if (log.LogFileNum.is_open()) log.LogFileNum.close();
        log.LogFileName.clear();
        log.LogEnabled = 0;
        return;
    }
    if (log.LogFileName.empty()) {
        openEmpty(log, name);
    } else if (log.LogFileName != name) {
        log.LogFileNum.close();
        openEmpty(log, name);
    }
    // A file that could not be created still counts as open; its lines are lost.
    log.LogEnabled = 1;
}

void LogPrint(LogChannel& log, std::string_view text) {
    if (log.LogEnabled != 1 || !log.LogFileNum.is_open()) return;
    log.LogFileNum << text << "\r\n";
    // Each line reaches the disk at once, so a run that is cut short still
    // leaves what it did.
    log.LogFileNum.flush();
}

}  // namespace k7q
