#pragma once
// The record of one run that /OUTCOME= asks for: one JSON object, written
// when the run ends, whatever the ending.

#include <filesystem>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/program_exit.h"
#include "update/program.h"

namespace k7q {

// One field of a run's record: its name ("image.path" for the field "path"
// of the object "image") and its value, a JSON scalar. The /OUTCOME= record
// and the history's row are both made from this list, so that a field added
// here is in both.
struct RecordField {
    std::string name;
    nlohmann::ordered_json value;
};
using RunRecord = std::vector<RecordField>;

// What one job came to: the whole run's, or one service-menu job's.
struct JobFacts {
    std::string job;
    nlohmann::ordered_json verdict;  // "ok", "errors", ..., "running" while it runs
    nlohmann::ordered_json errors;
    nlohmann::ordered_json message;
    nlohmann::ordered_json log;  // the log's path, null when it wrote none
    std::chrono::system_clock::time_point started{};
    nlohmann::ordered_json seconds;
    nlohmann::ordered_json status;
    int runningIdBefore = -1;
};

// Every field present, null where the run does not know it.
RunRecord jobRecord(const Program& p, const JobFacts& facts);
// The whole run, from its outcome as concludeRun left it.
JobFacts runFacts(const Program& p, const ProgramExit& ending);
RunRecord runRecord(const Program& p, const ProgramExit& ending);
// Sets a field's value, adding the field at the end when absent.
void setField(RunRecord& record, std::string_view name, nlohmann::ordered_json value);
// The record as JSON: "image.path" becomes "path" inside "image".
nlohmann::ordered_json recordJson(const RunRecord& record);

// The verdict of a run that ended so, as the record words it.
std::string runVerdict(const Program& p, const ProgramExit& ending);
// "0xA3", or null for a negative value.
nlohmann::ordered_json rbfIdText(int id);
// The record's wording of a moment: 2024-05-01T10:22:33Z.
std::string utcText(std::chrono::system_clock::time_point when);
// Seconds since then, to a tenth.
double secondsSince(std::chrono::steady_clock::time_point then);
// This workstation's name as the record gives it, null when it has none.
nlohmann::ordered_json hostName();

// Written to a temporary file beside target and renamed over it, so that a
// reader finds the old record, none or the whole new one; the temporary
// leftovers of dead writers for the same target are removed first. Empty
// when written, else why not.
std::string writeRecord(const RunRecord& record, const std::filesystem::path& target);

// The temporary a writer with that process id uses for target, held (flock)
// while it is written: ".run.json.1234.tmp" beside it.
std::filesystem::path temporaryFor(const std::filesystem::path& target, long pid);

// Removes the temporaries for target whose writer is dead (no such process)
// and that nobody holds.
void removeDeadTemporaries(const std::filesystem::path& target);

}  // namespace k7q
