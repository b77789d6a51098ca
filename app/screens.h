#pragma once
// Screen pieces shown around the jobs (the service menu shows them too).

#include "update/program.h"

namespace k7q {

// White TitleText + ":" over a rule one longer than that line.
void showHeading(Program& p);
void ShowWarning(Console& console);
void ShowBoardStatus(Program& p);
// Waits for any key; leaves the colours for the caller's clear.
void ShowUpdateFailure(Console& console);

}  // namespace k7q
