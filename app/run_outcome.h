#pragma once
// How a run ended, said where it outlives the screen: the last line of the
// open log, a fresh K7qBas_SPI.log for a job that never started, the line on
// standard error and the exit status.

#include <string>

#include "console/program_exit.h"
#include "update/program.h"

namespace k7q {

// Called once with the ending that leaves runProgram: closes an open log
// with a line saying how the run ended, writes a fresh K7qBas_SPI.log when a
// /C or /F run ended before its job began (unless another copy holds the
// board), and fills p.outcome.line and p.outcome.status. Never waits for a
// key and never throws ProgramExit.
void concludeRun(Program& p, const ProgramExit& ending);

// "SIGTERM" and its kin; "signal n" for others.
std::string signalName(int signal);

}  // namespace k7q
