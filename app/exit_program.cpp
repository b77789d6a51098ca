/*
 * Closes the device access, then throws ProgramExit, so it never returns.
 */
#include "app/exit_program.h"

#include "console/program_exit.h"

namespace k7q {

void ExitProgram(Program& p) {
    ClosePcieDllAccess(p.device);
    throw ProgramExit{"exit"};
}

}  // namespace k7q
