#pragma once
// Settings of the simulated access library: `key = value` lines, `#` starts a
// remark. Unknown keys and bad values are reported and otherwise ignored, so
// any text gives a usable board. A `[board]` line starts one more board of a
// simulated chassis: keys before the first one apply to every board.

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
    std::string pciAddress = "0000:01:00.0";  // domain:bus:device.function, lower case
    bool devicePresent = true;
    bool mmapFails = false;      // Mmap reports failure
    bool mmapLeavesNull = false;  // Mmap reports success but hands out no base
    std::vector<std::string> problems;  // one line per ignored key or value
};

// The boards the settings describe, in PCI address order; present or not.
struct SimChassis {
    std::vector<SimSettings> boards;
    std::vector<std::string> problems;  // one line per ignored key, value or section
    // Why the settings describe no usable chassis (two boards on one flash
    // file or one address); empty when they do.
    std::string refusal;
};

// folder is where relative flash file names point (the library's folder).
SimChassis parseSimChassis(std::string_view text, const std::filesystem::path& folder);
// A missing or unreadable file gives one board with the defaults.
SimChassis loadSimChassis(const std::filesystem::path& folder);

// The first board, with every problem of the text.
SimSettings parseSimSettings(std::string_view text, const std::filesystem::path& folder);
SimSettings loadSimSettings(const std::filesystem::path& folder);

}  // namespace k7q::sim
