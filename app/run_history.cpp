#include "app/run_history.h"

namespace k7q {
namespace {

using json = nlohmann::ordered_json;

// A log that outgrows this (a check that finds a whole image wrong logs a line
// per byte) keeps its head and its tail, so that 10,000 rows stay bounded.
constexpr std::size_t LogKeptBytes = 64 * 1024;

std::string keptLog(const std::string& log) {
    if (log.size() <= LogKeptBytes) return log;
    const std::size_t half = LogKeptBytes / 2;
    std::size_t head = log.rfind("\r\n", half);
    head = head == std::string::npos ? half : head + 2;
    std::size_t tail = log.find("\r\n", log.size() - half);
    tail = tail == std::string::npos ? log.size() - half : tail + 2;
    return log.substr(0, head) + "... " + std::to_string(tail - head) + " bytes of this log not kept ...\r\n" +
           log.substr(tail);
}

json fieldOf(const RunRecord& record, std::string_view name) {
    for (const RecordField& field : record)
        if (field.name == name) return field.value;
    return nullptr;
}

}  // namespace

HistoryRow historyRow(const RunRecord& record, const std::optional<std::string>& logText) {
    HistoryRow row;
    for (const RecordField& field : record) row.emplace_back(field.name, field.value);
    row.emplace_back(std::string(LogTextColumn), logText ? json(*logText) : json(nullptr));
    return row;
}

bool HistoryJournal::ready() {
    if (!db_ || !db_->isOpen()) {
        db_ = RunHistory::openToWrite(file_);
        if (!db_->isOpen()) note(db_->error());
    }
    return db_->isOpen();
}

void HistoryJournal::note(const std::string& reason) {
    if (failure_.empty()) failure_ = reason.empty() ? "no reason given" : reason;
}

void HistoryJournal::begin(Program& p, std::string_view job) {
    // Nothing may hold up a flash change; the jobs begin outside one.
    if (p.console.changingFlash) return;
    open_ = true;
    anyJob_ = true;
    runJob_ = !job.starts_with("menu");
    facts_ = JobFacts{
        .job = std::string(job),
        .verdict = std::string(RunningVerdict),
        .errors = nullptr,
        .message = nullptr,
        .log = nullptr,
        .started = std::chrono::system_clock::now(),
        .seconds = nullptr,
        .status = nullptr,
        .runningIdBefore = runJob_ ? p.outcome.runningIdBefore : p.outcome.runningIdSeen,
    };
    steady_ = std::chrono::steady_clock::now();
    // The run's own job owns every log of the run, the update's opened before its row.
    logOpens_ = runJob_ ? 0 : p.log.opens;
    row_.reset();
    if (!ready()) return;
    const RunRecord record = jobRecord(p, facts_);
    std::optional<std::pair<std::string, std::string>> cut;
    const json host = fieldOf(record, "host");
    const json board = fieldOf(record, "board");
    // This run holds the board: a row of it still "running" was cut.
    if (!cutMarked_ && host.is_string())
        cut.emplace(host.get<std::string>(), board.is_string() ? board.get<std::string>() : std::string());
    row_ = db_->add(historyRow(record, std::nullopt), cut);
    if (!row_) note(db_->error());
    cutMarked_ = cutMarked_ || (row_ && cut);
}

void HistoryJournal::end(Program& p, const JobEnd& ending) {
    if (!open_) return;
    open_ = false;
    facts_.verdict = ending.verdict;
    facts_.errors = ending.errors < 0 ? json(nullptr) : json(ending.errors);
    facts_.message = ending.message;
    facts_.status = ending.status;
    facts_.seconds = secondsSince(steady_);
    write(p);
}

void HistoryJournal::conclude(Program& p, const ProgramExit& ending) {
    if (open_) {
        open_ = false;
        if (runJob_) {
            const std::string job = facts_.job;
            facts_ = runFacts(p, ending);
            facts_.job = job;
        } else {
            // A menu job that the run's ending cut short ends as the run did.
            facts_.verdict = runVerdict(p, ending);
            facts_.message = p.outcome.message;
            facts_.status = p.outcome.status;
            facts_.seconds = secondsSince(steady_);
        }
        write(p);
        return;
    }
    // A job asked for that never began (refused, not started, or ended before
    // its row) is a run too; a menu that ran no job is none.
    const bool menuRan = p.outcome.job == "menu" && p.outcome.stage == RunOutcome::Stage::Job;
    if (anyJob_ || p.outcome.job == "none" || menuRan) return;
    facts_ = runFacts(p, ending);
    logOpens_ = 0;
    row_.reset();
    write(p);
}

void HistoryJournal::write(const Program& p) {
    const LogChannel& log = p.log;
    // The log this job wrote, as it was written.
    const bool wroteLog = log.opens > logOpens_ && !log.lastName.empty() && !log.unwritten.contains(log.lastName);
    facts_.log = wroteLog ? json(log.path.string()) : json(nullptr);
    const RunRecord record = jobRecord(p, facts_);
    const std::optional<std::string> text = wroteLog ? std::optional<std::string>(keptLog(log.written)) : std::nullopt;
    const HistoryRow row = historyRow(record, text);
    if (!ready()) return;
    // A row that could not be added when the job began is added whole now.
    const bool written = row_ ? db_->complete(*row_, row) : db_->add(row).has_value();
    if (!written) note(db_->error());
    row_.reset();
}

}  // namespace k7q
