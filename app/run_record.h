#pragma once
// The record of one run that /OUTCOME= asks for: one JSON object, written
// when the run ends, whatever the ending.

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "console/program_exit.h"
#include "update/program.h"

namespace k7q {

// Every field present, null where this run does not know it. Reads the run's
// outcome as concludeRun left it.
nlohmann::ordered_json runRecord(const Program& p, const ProgramExit& ending);

// Written to a temporary file beside target and renamed over it, so that a
// reader finds the old record, none or the whole new one; the temporary
// leftovers of dead writers for the same target are removed first. Empty
// when written, else why not.
std::string writeRecord(const nlohmann::ordered_json& record, const std::filesystem::path& target);

// The temporary a writer with that process id uses for target, held (flock)
// while it is written: ".run.json.1234.tmp" beside it.
std::filesystem::path temporaryFor(const std::filesystem::path& target, long pid);

// Removes the temporaries for target whose writer is dead (no such process)
// and that nobody holds.
void removeDeadTemporaries(const std::filesystem::path& target);

}  // namespace k7q
