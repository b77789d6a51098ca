#pragma once
// Scrolling viewer for log files: 23 rows by 76 columns, left with Esc.

#include <span>
#include <string>
#include <string_view>

#include "console/console.h"

namespace k7q {

inline constexpr int TxtLinesMax = 10000;

// The log of that name as the channel names it for the run's board.
void ViewTxtFile(Console& console, std::string_view name);
// lines[i - 1] is line i; the array's upper bound is lines.size().
void ViewTxtArray(Console& console, std::string_view title, std::span<const std::string> lines, int count);

}  // namespace k7q
