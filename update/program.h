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
#include "console/program_exit.h"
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
    // Read at start-up when a record is asked for, else the first the run's
    // screens read; runningIdSeen is the last they read.
    int runningIdBefore = -1;
    int runningIdSeen = -1;
    std::chrono::system_clock::time_point started{};
    std::chrono::steady_clock::time_point startedSteady{};
};

struct Program;

// How a job of the run ended, as its row in the history says.
struct JobEnd {
    std::string verdict;  // "ok", "errors", "user abort", ...
    int errors = -1;      // -1 when the job counts none
    std::string message;
    int status = 0;  // as the run's status
};

// Where each job is recorded as it begins and as it ends: the run's history
// (app/run_history.*). Called outside any flash-change stretch only.
struct JobJournal {
    virtual ~JobJournal() = default;
    virtual void begin(Program& p, std::string_view job) = 0;
    virtual void end(Program& p, const JobEnd& ending) = 0;
    // The run ends so: a job still open ends with it, and a run that failed
    // before its job began is recorded too.
    virtual void conclude(Program& p, const ProgramExit& ending) = 0;
    // Why some of the run's history could not be written; empty when all was.
    virtual std::string failure() const = 0;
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
    // None where no history is kept (tests of single procedures).
    JobJournal* journal = nullptr;
};

inline void beginJob(Program& p, std::string_view job) {
    if (p.journal != nullptr) p.journal->begin(p, job);
}
inline void endJob(Program& p, const JobEnd& ending) {
    if (p.journal != nullptr) p.journal->end(p, ending);
}
// A job that counts errors: "ok" with none, else "errors".
inline void endCountedJob(Program& p, int errors, std::string message = {}) {
    endJob(p, {errors == 0 ? "ok" : "errors", errors, std::move(message), errors == 0 ? 0 : 1});
}

// The running RbfID as a screen read it.
inline void noteRunningId(Program& p, int id) {
    p.outcome.runningIdSeen = id;
    if (p.outcome.runningIdBefore < 0) p.outcome.runningIdBefore = id;
}

// A job is about to change the flash (detail names the command inside the
// entry, if any): the run's last word must not call an older check current.
inline void noteFlashChange(Program& p, std::string_view detail = {}) {
    p.outcome.flashChangedBy = (p.outcome.menuEntry.empty() ? std::string("/F") : p.outcome.menuEntry) + std::string(detail);
    p.outcome.checkedSinceChange = false;
}

}  // namespace k7q
