#pragma once
// The state of one run. Filled at start-up, read by the jobs; two runs in one
// process never share anything.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/log_channel.h"
#include "device/pcie_dll.h"

namespace k7q {

inline constexpr int JicImageSize = 0x200101;  // indices 0 .. 0x200100

struct Program {
    Program(Keyboard& keyboard, Clock& clock, Display* display = nullptr)
        : console(keyboard, clock, display), JicImage(JicImageSize, 0) {}

    Console console;
    LogChannel log;
    Device device;

    std::string TitleText;
    std::string CmdLine;
    std::filesystem::path programFolder;

    // Image selection.
    std::string FpgaPath;
    std::string FpgaFileName;
    std::string FpgaFileDate;
    int RbfID = 0;

    // The image and the mirror table.
    std::vector<std::uint8_t> JicImage;
    int JicStart = 0;
    int JicLen = 0;
    std::array<std::int32_t, 256> BitRev{};
};

}  // namespace k7q
