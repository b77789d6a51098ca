#pragma once
// The one log channel of a run: at most one open file, lines ended CR LF.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "files/regular_file.h"

namespace k7q {

struct Console;

struct LogChannel {
    std::string LogFileName;  // empty while closed
    // Held (locked) by this run from its opening to its closing, so that no
    // other copy rewrites it meanwhile.
    RegularFile LogFileNum;
    int LogEnabled = 0;

    // Where a file that cannot be written is reported; none in tests of the
    // channel alone.
    Console* console = nullptr;
    // The last file opened, by its name and full path, kept after the close
    // for the run's last line.
    std::string lastName;
    std::filesystem::path path;
    // The open file holds its job's verdict: a later ending is not the job's.
    bool verdictLogged = false;
    // Log files this run could not write, by their name, with the reason;
    // the viewer shows none of them.
    std::map<std::string, std::string> unwritten;
    // The board the run works on: on any but board 0 each log's name carries
    // "-N" before its extension, so that copies on two boards keep apart.
    int board = 0;
    // Logs opened so far, and what the last one holds as written (CR LF
    // kept), for the run's history.
    int opens = 0;
    std::string written;
};

// The file a log of that name is for the channel's board: K7qBas_SPI-1.log.
std::string boardLogName(std::string_view name, int board);

// A non-empty name opens (or switches to) that file, as boardLogName names it
// for the channel's board, emptying it; the same name again keeps it open; an
// empty name closes the channel. A file that cannot be created, is no regular
// file or is held by another copy is left as it is, reported on the message
// line without a wait, and the job goes on.
void LogOpen(LogChannel& log, std::string_view name);
// One line to the open file; dropped while the channel is closed. A write
// that fails is reported once and the file is written no more.
void LogPrint(LogChannel& log, std::string_view text);

}  // namespace k7q
