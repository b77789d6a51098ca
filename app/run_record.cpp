/*
 * Builds the run's record as an ordered list of named fields from the Program's state, and writes
 * it as JSON. jobRecord fixes the field order, with addImage filling the dotted "image." fields
 * between the identity fields and the outcome fields; runFacts supplies the outcome fields for the
 * run as a whole. recordJson folds each dotted name into a nested object. writeRecord puts the
 * text in a per-process temporary beside the target, holds it under flock, then renames it over
 * the target. removeDeadTemporaries runs first and clears temporaries left by writers that no
 * longer exist.
 */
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
#include <cstdint>

#include "app/switches.h"
#include "app/usage.h"
#include "console/console_helpers.h"

namespace k7q {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Stage = RunOutcome::Stage;

// Null when the effective uid has no passwd entry, as in a container without one.
json userName() {
    const passwd* entry = ::getpwuid(::geteuid());
    if (entry == nullptr || entry->pw_name == nullptr) return nullptr;
    return std::string(entry->pw_name);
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

// With no image named, the same six fields are still pushed, all null, so the record keeps its
// shape and recordJson turns the whole "image" group into null.
void addImage(RunRecord& record, const Program& p) {
    if (p.FpgaFileName.empty()) {
        for (const char* name : {"image.path", "image.bytes", "image.rbf_id", "image.date", "image.sha256", "image.signature"})
            record.push_back({name, nullptr});
        return;
    }
    // Where the run looked for it: FpgaPath relative to the program's folder.
    const fs::path path = (p.programFolder / p.FpgaPath / p.FpgaFileName).lexically_normal();
    std::error_code ec;
    const auto bytes = fs::file_size(path, ec);
    // Only once the stage is Device or Job do date, hash and signature count; path, size and
    // rbf_id are given at any stage, and a missing file gives null bytes.
    const bool loaded = p.outcome.stage == Stage::Device || p.outcome.stage == Stage::Job;
    record.push_back({"image.path", path.string()});
    record.push_back({"image.bytes", ec ? json(nullptr) : json(bytes)});
    record.push_back({"image.rbf_id", "0x" + hexText(p.RbfID, 2)});
    record.push_back({"image.date", loaded && !p.FpgaFileDate.empty() ? json(p.FpgaFileDate) : json(nullptr)});
    record.push_back({"image.sha256", loaded && !p.imageSha256.empty() ? json(p.imageSha256) : json(nullptr)});
    record.push_back({"image.signature", signature(p, loaded)});
}

}  // namespace

// A signal ending wins over any status. Otherwise the status picks the verdict: 2 at Stage::Config
// gives "not started", 2 at Stage::Job gives "refused", and 0 gives "skipped" or "ok" depending on
// outcome.skipped.
std::string runVerdict(const Program& p, const ProgramExit& ending) {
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

namespace {

// Null both when no log was named and when the last named log could not be written.
json logPath(const Program& p) {
    const LogChannel& log = p.log;
    if (log.lastName.empty() || log.unwritten.contains(log.lastName)) return nullptr;
    return log.path.string();
}

}  // namespace

std::string utcText(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    // The format always gives 20 characters, so 32 leaves room for the terminating zero.
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Rounded to tenths: 12.345 s becomes 123.45, rounds to 123, and returns 12.3.
double secondsSince(std::chrono::steady_clock::time_point then) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - then).count();
    return std::round(seconds * 10) / 10;
}

json hostName() {
    char name[256] = {};
    // The buffer starts zeroed and one byte is held back, so a truncated name still ends in a
    // zero; an empty name counts as unknown.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return nullptr;
    return std::string(name);
}

// A negative id stands for an RbfID not known, written as null.
json rbfIdText(int id) { return id < 0 ? json(nullptr) : json("0x" + hexText(id, 2)); }

JobFacts runFacts(const Program& p, const ProgramExit& ending) {
    const RunOutcome& outcome = p.outcome;
    return {
        .job = outcome.job,
        .verdict = runVerdict(p, ending),
        .errors = outcome.errors < 0 ? json(nullptr) : json(outcome.errors),
        .message = outcome.message,
        .log = logPath(p),
        .started = outcome.started,
        .seconds = secondsSince(outcome.startedSteady),
        .status = outcome.status,
        .runningIdBefore = outcome.runningIdBefore,
    };
}

// The "history" field is present from the start as null, so that setField replaces it in place and
// the field's position stays fixed.
RunRecord jobRecord(const Program& p, const JobFacts& facts) {
    RunRecord record{
        {"program", "K7qBas_SPI"},
        {"version", std::string(ProgramVersion)},
        {"command", commandAsTyped(p.args)},
        {"host", hostName()},
        {"user", userName()},
        {"pid", static_cast<std::int64_t>(::getpid())},
        {"board", p.device.pciAddress.empty() ? json(nullptr) : json(p.device.pciAddress)},
        {"job", facts.job},
    };
    addImage(record, p);
    const RunRecord rest{
        {"running_id_before", rbfIdText(facts.runningIdBefore)},
        {"verdict", facts.verdict},
        {"errors", facts.errors},
        {"message", facts.message},
        {"log", facts.log},
        {"started", utcText(facts.started)},
        {"seconds", facts.seconds},
        {"status", facts.status},
        {"history", nullptr},
    };
    record.insert(record.end(), rest.begin(), rest.end());
    return record;
}

RunRecord runRecord(const Program& p, const ProgramExit& ending) { return jobRecord(p, runFacts(p, ending)); }

// Only the first field with the name is replaced; a name not found is appended at the end.
void setField(RunRecord& record, std::string_view name, json value) {
    for (RecordField& field : record) {
        if (field.name == name) {
            field.value = std::move(value);
            return;
        }
    }
    record.push_back({std::string(name), std::move(value)});
}

// A dotted name such as "image.path" lands in object["image"]["path"]; ordered_json keeps the
// fields in record order.
json recordJson(const RunRecord& record) {
    json object = json::object();
    for (const RecordField& field : record) {
        const std::size_t dot = field.name.find('.');
        if (dot == std::string::npos) {
            object[field.name] = field.value;
            continue;
        }
        json& group = object[field.name.substr(0, dot)];
        // A group with no field known is null, as a field the run does not know.
        if (!group.is_object()) group = json::object();
        group[field.name.substr(dot + 1)] = field.value;
    }
    // An object whose every field is null: the run had none.
    for (auto& [name, value] : object.items()) {
        if (!value.is_object()) continue;
        bool known = false;
        for (const auto& [key, inner] : value.items()) known = known || !inner.is_null();
        if (!known) value = nullptr;
    }
    return object;
}

// Returns an empty string on success, otherwise the reason the write failed.
std::string writeRecord(const RunRecord& fields, const fs::path& target) {
    const json record = recordJson(fields);
    // A target such as "out/" names a folder, not a file.
    if (target.filename().empty()) return "no file name";
    // Arguments and file names need not be UTF-8; such bytes become U+FFFD
    // rather than cost the record.
    const std::string text = record.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    removeDeadTemporaries(target);
    const fs::path temporary = temporaryFor(target, ::getpid());
    // Held while it is written: a later run removes it only once nobody holds it.
    int fd = -1;
    // At most two tries: if a file with this pid's name exists, it is unlinked and the exclusive
    // create is tried once more.
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        // Our own process id in the name: whatever is there is a dead writer's.
        if (fd < 0 && errno == EEXIST) ::unlink(temporary.c_str());
    }
    if (fd < 0) return std::strerror(errno);
    // A temporary someone else already holds ends the write with that error.
    int error = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    std::size_t written = 0;
    while (error == 0 && written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns zero bytes is taken as a full disk, so the loop cannot spin.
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
    // rename replaces the target in one step, so readers see either the old record or the whole
    // new one.
    if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
    // Any failure removes the temporary; the target is left as it was.
    if (error != 0) ::unlink(temporary.c_str());
    // Closed last, so that the hold lasts until the name is gone.
    if (::close(fd) != 0 && error == 0) error = errno;
    return error != 0 ? std::strerror(error) : std::string();
}

// For "out.json" and pid 4242 this gives ".out.json.4242.tmp" in the target's own folder, so the
// rename never crosses folders.
fs::path temporaryFor(const fs::path& target, long pid) {
    return target.parent_path() /
           std::string(".").append(target.filename().string()).append(".").append(std::to_string(pid)).append(".tmp");
}

void removeDeadTemporaries(const fs::path& target) {
    const std::string prefix = std::string(".").append(target.filename().string()).append(".");
    std::error_code ec;
    // A bare file name is searched for in the current folder.
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
        // Drops the prefix and the four characters of ".tmp", leaving the pid text.
        const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - 4);
        // At most nine digits, so stol cannot overflow.
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const long pid = std::stol(digits);
        // A writer that still lives may be about to take its hold.
        if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        // A lock taken here means no live writer holds the file, and folders or FIFOs with a
        // matching name are left alone.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlink(it->path().c_str());
        ::close(fd);
    }
}

}  // namespace k7q
