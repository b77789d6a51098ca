// The log viewer on any file, driven by keys taken from the input's tail and
// then Esc: it must come back, whatever the file and the keys.
//   last byte  bits 0-3: how many bytes before it are keys
//              bit 7: the file is the rest repeated 64 times, so a short
//                     input can pass the viewer's line limit
// Each key byte picks a key from what the viewer knows, plus a few it ignores.

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "console/clock.h"
#include "console/console.h"
#include "console/console_helpers.h"
#include "console/keyboard.h"
#include "console/program_exit.h"
#include "console/text_viewer.h"
#include "tests/fuzz/fuzz_support.h"

using namespace k7q;

namespace {

constexpr std::array<std::string_view, 16> Keys = {
    KeyUp, KeyDw, KeyLf, KeyRg, KeyPu, KeyPd, KeyHome, KeyEnd, KeyCtlUp, KeyCtlDw, KeyCtlPu, KeyCtlPd,
    "\xFF\x76",  // Ctrl+PgDn as the terminal sends it
    "\xFF\x3B", "a", "\r",
};
constexpr int Repeats = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> file;
    VirtualClock clock;
    ScriptedKeyboard keys(clock);
    if (size > 0) {
        const std::uint8_t control = data[size - 1];
        const std::size_t keyCount = std::min<std::size_t>(control & 0x0F, size - 1);
        const std::uint8_t* keyBytes = data + size - 1 - keyCount;
        for (std::size_t i = 0; i < keyCount; ++i) keys.push(std::string(Keys[keyBytes[i] % Keys.size()]));
        const int repeats = (control & 0x80) ? Repeats : 1;
        for (int r = 0; r < repeats; ++r) file.insert(file.end(), data, keyBytes);
    }
    keys.push(std::string(KeyEsc));

    const std::filesystem::path path = fuzz::scratchFolder() / "K7qBas_SPI.log";
    fuzz::writeFile(path, file);
    Console console(keys, clock);
    try {
        ViewTxtFile(console, path.string());
    } catch (const ProgramExit&) {
        fuzz::require(false, "the viewer comes back");
    }
    // Any byte makes a line, and a file with lines is shown until Esc.
    if (!file.empty()) fuzz::require(keys.remaining() == 0, "the viewer stays until Esc");
    return 0;
}
