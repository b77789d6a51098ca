// K7qBas_SPI.cfg with any content: either the run goes on with a JIC file
// name, or it ends through the fatal message (every key wait gets Esc).

#include <filesystem>
#include <string>

#include "app/cfg_file.h"
#include "console/clock.h"
#include "console/keyboard.h"
#include "console/program_exit.h"
#include "tests/fuzz/fuzz_support.h"
#include "update/program.h"

using namespace k7q;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path& folder = fuzz::scratchFolder();
    fuzz::writeFile(folder / CfgFileName, fuzz::bytesOf(data, size));
    const std::filesystem::path before = std::filesystem::current_path();

    // One run's state for all inputs: a Program carries a 2 MB image, and
    // making one per input would make the run crawl. The keyboard stays
    // empty, so every key wait gets Esc.
    static VirtualClock clock;
    static ScriptedKeyboard keys(clock);
    static Program p(keys, clock);
    p.programFolder = folder;
    p.FpgaPath = "stale path";
    p.FpgaFileName = "stale.jic";
    p.RbfID = -1;
    bool returned = false;
    try {
        ReadCfgFile(p);
        returned = true;
    } catch (const ProgramExit& exit) {
        fuzz::require(exit.how == "exit", "a fatal configuration ends the program with \"exit\"");
    }

    fuzz::require(std::filesystem::current_path() == before, "the current folder is restored");
    if (returned) {
        fuzz::require(p.FpgaFileName.find(".jic") != std::string::npos, "an accepted file name holds .jic");
        fuzz::require(p.RbfID >= 0 && p.RbfID <= 0xFF, "RbfID is one byte");
        for (const std::string* value : {&p.FpgaPath, &p.FpgaFileName})
            fuzz::require(value->find_first_of("\r\n") == std::string::npos, "a value stays within its line");
    }
    return 0;
}
