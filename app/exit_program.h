#pragma once

#include "update/program.h"

namespace k7q {

// Releases what was bound of the device and the library, then ends the run.
[[noreturn]] void ExitProgram(Program& p);

}  // namespace k7q
