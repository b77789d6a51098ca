#pragma once
// The whole program after main: start-up, the switches, one job, the exit.

#include <span>
#include <string>
#include <string_view>

#include "update/program.h"

namespace k7q {

inline constexpr std::string_view TitleTextValue = "K7Q Base Reflash (1.5)";
inline constexpr std::string_view SpiLogName = "K7qBas_SPI.log";

// p.programFolder and p.device.loader are set by the caller. Ends by throwing
// ProgramExit, whatever the outcome.
void runProgram(Program& p, std::span<const std::string> args);

// The arguments joined by blanks, letters a-z upper-cased, one blank appended.
std::string buildCmdLine(std::span<const std::string> args);
// Leading blanks skipped, the answer ends at a comma or the end of the line.
std::string confirmationAnswer(std::string_view line);

}  // namespace k7q
