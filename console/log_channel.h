#pragma once
// The one log channel of a run: at most one open file, lines ended CR LF.

#include <fstream>
#include <string>
#include <string_view>

namespace k7q {

struct LogChannel {
    std::string LogFileName;  // empty while closed
    std::ofstream LogFileNum;
    int LogEnabled = 0;
};

// A non-empty name opens (or switches to) that file, emptying it; the same
// name again keeps it open; an empty name closes the channel.
void LogOpen(LogChannel& log, std::string_view name);
// One line to the open file; dropped while the channel is closed.
void LogPrint(LogChannel& log, std::string_view text);

}  // namespace k7q
