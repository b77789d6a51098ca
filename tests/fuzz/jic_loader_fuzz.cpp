// The JIC loader on any file. The first three input bytes steer it towards
// its deeper paths, which random bytes almost never reach:
//   byte 0  bit 0: plant the data marker FF 6A at the offset in byte 1
//           bit 1: append a run of FF around the length that ends the data
//           bit 2: a small image buffer (length from byte 2), so the file
//                  gets truncated
//   byte 2  the length of the FF run / of the buffer
// The rest is the file.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "console/clock.h"
#include "console/console.h"
#include "console/keyboard.h"
#include "console/program_exit.h"
#include "tests/fuzz/fuzz_support.h"
#include "update/jic_loader.h"
#include "update/program.h"

using namespace k7q;

namespace {

constexpr std::uint8_t PlantMarker = 1;
constexpr std::uint8_t AppendErased = 2;
constexpr std::uint8_t SmallBuffer = 4;

// The header bytes the loader patches: the option bit and the check value.
constexpr int PatchedOffsets[] = {41, 73, 74};

// One buffer for all inputs, as a fresh 2 MB image per input would make the
// run crawl; what an input may have touched is cleared before the next.
std::vector<std::uint8_t>& sharedImage() {
    static std::vector<std::uint8_t> image(JicImageSize, 0);
    return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> file;
    std::uint8_t flags = 0;
    std::uint8_t length = 0;
    if (size >= 3) {
        flags = data[0];
        length = data[2];
        file.assign(data + 3, data + size);
        if (flags & PlantMarker) {
            const std::size_t at = data[1];
            if (file.size() < at + 2) file.resize(at + 2, 0);
            file[at] = 0xFF;
            file[at + 1] = 0x6A;
        }
        // 1024 pairs of FF need 1025 bytes; runs from 769 to 1789 bytes.
        if (flags & AppendErased) file.insert(file.end(), 769 + std::size_t{length} * 4, 0xFF);
    } else {
        file.assign(data, data + size);
    }

    const std::filesystem::path path = fuzz::scratchFolder() / "K7qBase_A3.jic";
    fuzz::writeFile(path, file);

    std::vector<std::uint8_t>& shared = sharedImage();
    std::vector<std::uint8_t> small;
    if (flags & SmallBuffer) small.assign(1024 + std::size_t{length} * 16, 0);
    std::vector<std::uint8_t>& image = (flags & SmallBuffer) ? small : shared;

    VirtualClock clock;
    ScriptedKeyboard keys(clock);
    Console console(keys, clock);
    int jicLen = -1;
    int jicStart = -1;
    std::string date;
    bool returned = false;
    try {
        PrgSpi_LoadJIC(console, path.string(), JicModeFile, image, jicLen, jicStart, date);
        returned = true;
    } catch (const ProgramExit& exit) {
        fuzz::require(exit.how == "exit", "a bad file ends the program with \"exit\"");
    }

    const std::size_t loaded = std::min(file.size(), image.size());
    if (returned) {
        fuzz::require(jicStart >= 0, "JicStart >= 0");
        fuzz::require(jicLen > 0, "JicLen > 0");
        const auto end = static_cast<std::size_t>(jicStart) + static_cast<std::size_t>(jicLen);
        fuzz::require(end <= image.size(), "JicStart + JicLen <= JicImage.size()");
        fuzz::require(end <= loaded, "the data lies within what was loaded");
    }
    // Apart from the patched header, the buffer holds the file and nothing else.
    const std::size_t touched = std::min(image.size(), file.size() + 1024);
    for (std::size_t i = 0; i < touched; ++i) {
        const bool patched =
            returned && std::any_of(std::begin(PatchedOffsets), std::end(PatchedOffsets),
                                    [&](int ofs) { return i == static_cast<std::size_t>(jicStart + ofs); });
        if (patched) continue;
        const std::uint8_t expected = i < loaded ? file[i] : 0;
        fuzz::require(image[i] == expected, "the image holds the file's bytes");
    }
    if (returned)
        fuzz::require((image[static_cast<std::size_t>(jicStart + 41)] & 0x08) != 0, "the header's option bit is set");
    std::fill(shared.begin(), shared.begin() + static_cast<std::ptrdiff_t>(std::min(shared.size(), touched)), 0);
    return 0;
}
