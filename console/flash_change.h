#pragma once
// A stretch in which a job changes the flash. The signals that end the
// program (SIGHUP, SIGTERM, SIGINT, SIGQUIT) wait for the end of such a
// stretch, because a flash left half-written keeps the board from starting.
//
// beginFlashChange is called where protection is lifted (status 0x00), and
// may be called again inside a stretch; endFlashChange once the job's
// verdict is logged (or the command is done), on every way out of the job.

#include "console/console.h"

namespace k7q {

void beginFlashChange(Console& console);
// Ends the stretch. A signal that came during it ends the program now.
void endFlashChange(Console& console);

}  // namespace k7q
