#pragma once
// The state of one run. Filled at start-up, read by the jobs; two runs in one
// process never share anything.

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "console/log_channel.h"
#include "device/pcie_dll.h"
#include "update/image_signature.h"
#include "update/trusted_keys.h"

namespace k7q {

inline constexpr int JicImageSize = 0x200101;  // indices 0 .. 0x200100

// What the run came to: the line written after the terminal is restored and
// the exit status that /ERRORLEVEL asks for.
struct RunOutcome {
    enum class Stage { Switches, Config, Image, Device, Job };
    Stage stage = Stage::Config;
    // The last verdict ChkFlash reached (or its refusal of the flash).
    std::string verdict;
    // The service-menu entry that is running, by its name on the menu.
    std::string menuEntry;
    // What last changed the flash (a menu entry, or "/F"), empty while
    // nothing has, and whether a check reached its verdict since: the flash
    // holds a checked image only when that verdict is "Data FPGA OK".
    std::string flashChangedBy;
    bool checkedSinceChange = false;
    // What the job came to, set by the driver before a normal ending.
    std::string result;
    int resultStatus = 0;
    // Set when the run ends.
    std::string line;
    int status = 0;  // 0 success, 1 errors found, 2 not started or refused, 3 user abort, 4 signal
    // The line's own text, without the run's name and the notes.
    std::string message;

    // For the run's record.
    std::string job = "none";  // check, update, reset, menu, none
    int errors = -1;           // the job's error total; -1 when the run kept none
    bool skipped = false;      // a conditional procedure found the image's RbfID running
    int runningIdBefore = -1;  // read once at start-up when a record is asked for
    std::chrono::system_clock::time_point started{};
    std::chrono::steady_clock::time_point startedSteady{};
};

struct Program {
    Program(Keyboard& keyboard, Clock& clock, Display* display = nullptr)
        : console(keyboard, clock, display), JicImage(JicImageSize, 0) {}

    Console console;
    LogChannel& log = console.log;
    Device device;

    std::string TitleText;
    std::string CmdLine;
    std::filesystem::path programFolder;
    // The arguments as typed, and the folder the program was started in
    // (relative paths on the command line are taken from there); an empty
    // startFolder is taken as the current folder at start-up.
    std::vector<std::string> args;
    std::filesystem::path startFolder;

    // Image selection.
    std::string FpgaPath;
    std::string FpgaFileName;
    std::string FpgaFileDate;
    int RbfID = 0;
    // The image file's SHA-256 (lowercase hex), empty until it is loaded.
    std::string imageSha256;
    // Where the workstation keeps the keys that sign images (an empty path:
    // none), who runs the program, the keys and what they made of the image.
    std::filesystem::path trustedKeysFolder;
    uid_t user = ::geteuid();
    TrustedKeys trustedKeys;
    ImageSignature signature;

    // The image and the mirror table.
    std::vector<std::uint8_t> JicImage;
    int JicStart = 0;
    int JicLen = 0;
    std::array<std::int32_t, 256> BitRev{};

    RunOutcome outcome;
};

// A job is about to change the flash (detail names the command inside the
// entry, if any): the run's last word must not call an older check current.
inline void noteFlashChange(Program& p, std::string_view detail = {}) {
    p.outcome.flashChangedBy = (p.outcome.menuEntry.empty() ? std::string("/F") : p.outcome.menuEntry) + std::string(detail);
    p.outcome.checkedSinceChange = false;
}

}  // namespace k7q
