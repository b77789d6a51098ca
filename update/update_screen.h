#pragma once
// Pieces PrgFlash and ChkFlash share: their title bar, the lines that are
// both shown and logged, the file information block, the flash check.

#include <string>
#include <string_view>

#include "update/program.h"

namespace k7q {

// Printed with a line feed when show is 1, logged with "  " when log is 1.
void showLine(Program& p, int show, int log, std::string_view text);
// In light red when show is 1, logged with "> " when log is 1.
void showError(Program& p, int show, int log, std::string_view text);
// Row 1 in white on red: " " + title, padded to 80 columns.
void drawTitleBar(Console& console, std::string_view title);
// Path, file name, date, running identifier; returns the identifier.
int showImageInfo(Program& p, int show, int log);
// A conditional run is skipped when the board already runs the image's
// configuration: says so, pauses a second (a key ends it) and returns true.
bool skippedAsSame(Program& p, int conditional, int running, int show, int log, std::string_view procedure);
// Reads the flash identification; when it is not one of the accepted chips,
// reports it and returns false.
bool acceptedFlash(Program& p, int show, int log);

}  // namespace k7q
