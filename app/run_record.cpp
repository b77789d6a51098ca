#include "app/run_record.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "app/switches.h"
#include "app/usage.h"
#include "console/console_helpers.h"

namespace k7q {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Stage = RunOutcome::Stage;

json hostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return nullptr;
    return std::string(name);
}

json userName() {
    const passwd* entry = ::getpwuid(::geteuid());
    if (entry == nullptr || entry->pw_name == nullptr) return nullptr;
    return std::string(entry->pw_name);
}

std::string utcText(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Who signed the image, "unsigned" where no signature is required, null
// while the image is not loaded or its signature was refused.
json signature(const Program& p, bool loaded) {
    const ImageSignature& s = p.signature;
    if (!loaded) return nullptr;
    if (!s.checked) return "unsigned";
    if (!s.refusal.empty()) return nullptr;
    return {{"key_id", s.keyId}, {"trusted_comment", s.trustedComment}};
}

json image(const Program& p) {
    if (p.FpgaFileName.empty()) return nullptr;
    // Where the run looked for it: FpgaPath relative to the program's folder.
    const fs::path path = (p.programFolder / p.FpgaPath / p.FpgaFileName).lexically_normal();
    std::error_code ec;
    const auto bytes = fs::file_size(path, ec);
    const bool loaded = p.outcome.stage == Stage::Device || p.outcome.stage == Stage::Job;
    return {
        {"path", path.string()},
        {"bytes", ec ? json(nullptr) : json(bytes)},
        {"rbf_id", "0x" + hexText(p.RbfID, 2)},
        {"date", loaded && !p.FpgaFileDate.empty() ? json(p.FpgaFileDate) : json(nullptr)},
        {"sha256", loaded && !p.imageSha256.empty() ? json(p.imageSha256) : json(nullptr)},
        {"signature", signature(p, loaded)},
    };
}

std::string verdict(const Program& p, const ProgramExit& ending) {
    const RunOutcome& outcome = p.outcome;
    if (ending.how == "signal") return "signal";
    switch (outcome.status) {
    case 0: return outcome.skipped ? "skipped" : "ok";
    case 1: return "errors";
    case 3: return "user abort";
    // The command line refused, or an entry refused during the job.
    default: return outcome.stage == Stage::Switches || outcome.stage == Stage::Job ? "refused" : "not started";
    }
}

json logPath(const Program& p) {
    const LogChannel& log = p.log;
    if (log.lastName.empty() || log.unwritten.contains(log.lastName)) return nullptr;
    return log.path.string();
}

}  // namespace

json runRecord(const Program& p, const ProgramExit& ending) {
    const RunOutcome& outcome = p.outcome;
    const Switches switches = readSwitches(p.args);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - outcome.startedSteady).count();
    return {
        {"program", "K7qBas_SPI"},
        {"version", std::string(ProgramVersion)},
        {"command", commandAsTyped(p.args)},
        {"host", hostName()},
        {"user", userName()},
        {"board", p.device.pciAddress.empty() ? json(nullptr) : json(p.device.pciAddress)},
        {"job", outcome.job},
        {"image", image(p)},
        {"running_id_before",
         outcome.runningIdBefore < 0 ? json(nullptr) : json("0x" + hexText(outcome.runningIdBefore, 2))},
        {"verdict", verdict(p, ending)},
        {"errors", outcome.errors < 0 ? json(nullptr) : json(outcome.errors)},
        {"message", outcome.message},
        {"log", logPath(p)},
        {"started", utcText(outcome.started)},
        {"seconds", std::round(seconds * 10) / 10},
        {"status", outcome.status},
    };
}

std::string writeRecord(const json& record, const fs::path& target) {
    if (target.filename().empty()) return "no file name";
    // Arguments and file names need not be UTF-8; such bytes become U+FFFD
    // rather than cost the record.
    const std::string text = record.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    removeDeadTemporaries(target);
    const fs::path temporary = temporaryFor(target, ::getpid());
    // Held while it is written: a later run removes it only once nobody holds it.
    int fd = -1;
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        // Our own process id in the name: whatever is there is a dead writer's.
        if (fd < 0 && errno == EEXIST) ::unlink(temporary.c_str());
    }
    if (fd < 0) return std::strerror(errno);
    int error = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    std::size_t written = 0;
    while (error == 0 && written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // Made the writer's alone; a record is as readable as any file made here.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (error == 0 && ::fchmod(fd, 0666 & ~mask) != 0) error = errno;
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) ::unlink(temporary.c_str());
    // Closed last, so that the hold lasts until the name is gone.
    if (::close(fd) != 0 && error == 0) error = errno;
    return error != 0 ? std::strerror(error) : std::string();
}

fs::path temporaryFor(const fs::path& target, long pid) {
    return target.parent_path() /
           std::string(".").append(target.filename().string()).append(".").append(std::to_string(pid)).append(".tmp");
}

void removeDeadTemporaries(const fs::path& target) {
    const std::string prefix = std::string(".").append(target.filename().string()).append(".");
    std::error_code ec;
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
        const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const long pid = std::stol(digits);
        // A writer that still lives may be about to take its hold.
        if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlink(it->path().c_str());
        ::close(fd);
    }
}

}  // namespace k7q
