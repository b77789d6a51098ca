#pragma once
// Settings of the simulated access library: `key = value` lines, `#` starts a
// remark. Unknown keys and bad values are reported and otherwise ignored, so
// any text gives a usable board.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board.h"

namespace k7q::sim {

inline constexpr const char* SimSettingsFile = "K7qSim.ini";
inline constexpr const char* DefaultFlashFile = "K7qSim_flash.bin";

struct SimSettings {
    BoardConfig board;
    bool devicePresent = true;
    bool mmapFails = false;      // Mmap reports failure
    bool mmapLeavesNull = false;  // Mmap reports success but hands out no base
    std::vector<std::string> problems;  // one line per ignored key or value
    std::string unreadable;  // why the file is there but cannot be read (then no device)
};

// folder is where relative flash file names point (the library's folder).
SimSettings parseSimSettings(std::string_view text, const std::filesystem::path& folder);
// A missing file gives the defaults; one that is there but cannot be read
// (a FIFO, a folder) gives no device.
SimSettings loadSimSettings(const std::filesystem::path& folder);

}  // namespace k7q::sim
