#pragma once
// The run's jobs in the workstation's history (K7qBas_SPI.history beside the
// logs): a row added as a job begins ("running") and completed as it ends,
// made from the same fields as the /OUTCOME= record. A history that cannot
// be written changes nothing of the run but its closing line's note.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/run_record.h"
#include "history/run_history.h"
#include "update/program.h"

namespace k7q {

class HistoryJournal final : public JobJournal {
public:
    explicit HistoryJournal(std::filesystem::path file) : file_(std::move(file)) {}

    void begin(Program& p, std::string_view job) override;
    void end(Program& p, const JobEnd& ending) override;
    void conclude(Program& p, const ProgramExit& ending) override;
    std::string failure() const override { return failure_; }

private:
    bool ready();
    void write(const Program& p);
    void note(const std::string& reason);

    std::filesystem::path file_;
    std::optional<RunHistory> db_;
    std::optional<std::int64_t> row_;
    bool open_ = false;     // a job began and has not ended
    bool runJob_ = false;   // the open job is the run's own, not a menu job
    bool anyJob_ = false;
    bool cutMarked_ = false;
    JobFacts facts_;
    std::chrono::steady_clock::time_point steady_{};
    int logOpens_ = 0;
    std::string failure_;
};

// The row's columns: the record's fields by name, and the log's text.
HistoryRow historyRow(const RunRecord& record, const std::optional<std::string>& logText);

}  // namespace k7q
