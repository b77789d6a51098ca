#include "app/run_record.h"

#include <fcntl.h>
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

void addImage(RunRecord& record, const Program& p) {
    if (p.FpgaFileName.empty()) {
        for (const char* name : {"image.path", "image.bytes", "image.rbf_id", "image.date", "image.sha256"})
            record.push_back({name, nullptr});
        return;
    }
    // Where the run looked for it: FpgaPath relative to the program's folder.
    const fs::path path = (p.programFolder / p.FpgaPath / p.FpgaFileName).lexically_normal();
    std::error_code ec;
    const auto bytes = fs::file_size(path, ec);
    const bool loaded = p.outcome.stage == Stage::Device || p.outcome.stage == Stage::Job;
    record.push_back({"image.path", path.string()});
    record.push_back({"image.bytes", ec ? json(nullptr) : json(bytes)});
    record.push_back({"image.rbf_id", "0x" + hexText(p.RbfID, 2)});
    record.push_back({"image.date", loaded && !p.FpgaFileDate.empty() ? json(p.FpgaFileDate) : json(nullptr)});
    record.push_back({"image.sha256", loaded && !p.imageSha256.empty() ? json(p.imageSha256) : json(nullptr)});
}

}  // namespace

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
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

double secondsSince(std::chrono::steady_clock::time_point then) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - then).count();
    return std::round(seconds * 10) / 10;
}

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

void setField(RunRecord& record, std::string_view name, json value) {
    for (RecordField& field : record) {
        if (field.name == name) {
            field.value = std::move(value);
            return;
        }
    }
    record.push_back({std::string(name), std::move(value)});
}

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

std::string writeRecord(const RunRecord& fields, const fs::path& target) {
    const json record = recordJson(fields);
    if (target.filename().empty()) return "no file name";
    // Arguments and file names need not be UTF-8; such bytes become U+FFFD
    // rather than cost the record.
    const std::string text = record.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    // Hidden beside the target, so that the rename replaces it in one step.
    std::string temporary = (target.parent_path() / std::string(".").append(target.filename().string()).append(".XXXXXX")).string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return std::strerror(errno);
    std::size_t written = 0;
    int error = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // mkstemp makes it the writer's alone; a record is as readable as any file made here.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (error == 0 && ::fchmod(fd, 0666 & ~mask) != 0) error = errno;
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return std::strerror(error);
    }
    return {};
}

}  // namespace k7q
