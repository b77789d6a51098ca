/*
 * Reads a JIC file into a fixed-size image buffer, finds where its FPGA configuration data starts
 * and ends, and patches the header before the data is written to flash. The caller's check sees
 * the raw bytes and the rest of the file before any scan. The marker 0xFF 0x6A must lie in the
 * first 256 bytes and at least 31 bytes in. The data ends 768 bytes into the first stretch of 1024
 * consecutive 0xFF pairs found from index 256. Any failure shows a message and ends the program by
 * throwing ProgramExit.
 */
#include "update/jic_loader.h"

#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <optional>

#include "console/console_helpers.h"
#include "console/program_exit.h"
#include "files/regular_file.h"

namespace k7q {
namespace {

constexpr int MarkerScanEnd = 256;  // the marker's 0xFF lies at 0 .. 255
constexpr int MarkerToStart = 31;
constexpr int EndScanFirst = 256;
constexpr int EndRunPairs = 1024;
constexpr int EndBackOff = 768;
constexpr int OptionOfs = 41;
constexpr std::uint8_t OptionBit = 0x08;
constexpr int CrcCount = 73;

[[noreturn]] void fatal(Console& console, std::string_view fileName, std::string_view what) {
    MsgBox(console, 24, LightRed, White,
           " PrgSpi_LoadJIC: File " + std::string(fileName) + " " + std::string(what) + ". Fatal error!", 0);
    // The device is not bound yet: nothing to release.
    throw ProgramExit{"exit"};
}

std::string localDate(const std::filesystem::path& path) {
    struct stat st {};
    // When the file's status or local time cannot be had, the date is left empty and the load goes
    // on.
    if (::stat(path.c_str(), &st) != 0) return {};
    std::tm local{};
    if (!::localtime_r(&st.st_mtime, &local)) return {};
    char text[32];
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local) == 0) return {};
    return text;
}

}  // namespace

void PrgSpi_LoadJIC(Console& console, std::string_view fileName, int mode, std::vector<std::uint8_t>& image,
                    int& length, int& start, std::string& date, const ImageBytesCheck& check) {
    (void)mode;  // only JIC files exist
    const auto path = resolveFile(fileName);
    if (!FileExists(fileName) || !path) fatal(console, fileName, "not found");

    date = localDate(*path);

    RegularFile in = RegularFile::openToRead(*path);
    const std::int64_t fileSize = in.size();
    if (!in.isOpen() || fileSize < 0) fatal(console, fileName, "cannot be read");
    const std::size_t capacity = image.size();
    std::size_t loaded = static_cast<std::size_t>(fileSize);
    // A file larger than the buffer is loaded only up to the buffer's size, after a notice.
    if (loaded > capacity) {
        MsgBox(console, 24, Blue, White, " PrgSpi_LoadJIC: Load truncated to " + std::to_string(capacity) + " Byte",
               1000);
        loaded = capacity;
    }
    const std::optional<std::size_t> read = in.readInto({image.data(), loaded});
    if (read != loaded) fatal(console, fileName, "cannot be read");
    if (check) check({image.data(), loaded}, in);

    // A pair test at the last buffer byte has no partner: it never matches.
    auto ffPair = [&](std::size_t i) { return image[i] == 0xFF && i + 1 < capacity && image[i + 1] == 0xFF; };

    int marker = -1;
    for (std::size_t i = 0; i < MarkerScanEnd && i + 1 < capacity; ++i) {
        if (image[i] == 0xFF && image[i + 1] == 0x6A) {
            marker = static_cast<int>(i);
            break;
        }
    }
    if (marker < 0) fatal(console, fileName, "has no FPGA data");
    // The header ahead of the marker would start before the file.
    if (marker < MarkerToStart) fatal(console, fileName, "has a bad header");

    int endIndex = 0;
    int run = 0;
    for (std::size_t r = EndScanFirst; r < loaded; ++r) {
        if (image[r] != 0xFF) {
            // No pair starts before the next 0xFF: on to it at once.
            run = 0;
            const void* next = std::memchr(&image[r], 0xFF, loaded - r);
            if (next == nullptr) break;
            // The index is one less than the 0xFF's because the loop's ++r steps onto it.
            r = static_cast<std::size_t>(static_cast<const std::uint8_t*>(next) - image.data()) - 1;
            continue;
        }
        run = ffPair(r) ? run + 1 : 0;
        if (run == EndRunPairs) {
            // A closing run that starts at R completes its 1024th pair at R + 1023, so the end is
            // R + 255 and 255 bytes of the run are kept.
            endIndex = static_cast<int>(r) - EndBackOff;
            break;
        }
    }
    if (endIndex == 0) fatal(console, fileName, "has no end of data");

    start = marker - MarkerToStart;
    length = endIndex - start;

    // Bit 3 of the option byte is set first, so the recomputed CRC over start + 33 .. start + 72
    // covers the patched byte, and the check value is stored low byte first.
    image[static_cast<std::size_t>(start + OptionOfs)] |= OptionBit;
    const std::uint16_t crc = PrgSpi_JicCrc(image, CrcCount, start);
    image[static_cast<std::size_t>(start + CrcCount)] = static_cast<std::uint8_t>(crc & 0xFF);
    image[static_cast<std::size_t>(start + CrcCount + 1)] = static_cast<std::uint8_t>(crc >> 8);
}

std::uint16_t PrgSpi_JicCrc(std::span<const std::uint8_t> image, int count, int start) {
    std::uint16_t crc = 0xFFFF;
    // Indices before the buffer are skipped and the loop stops at its end, so a short buffer gives
    // the CRC of only the bytes present.
    for (int i = start + 33; i <= start + count - 1; ++i) {
        if (i < 0) continue;
        if (static_cast<std::size_t>(i) >= image.size()) break;
        crc ^= image[static_cast<std::size_t>(i)];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

void InitBitRev(std::array<std::int32_t, 256>& bitRev) {
    // Each entry is its index with the bit order mirrored: 0x01 becomes 0x80 and 0x06 becomes
    // 0x60.
    for (int i = 0; i < 256; ++i) {
        std::int32_t mirrored = 0;
        for (int j = 0; j < 8; ++j)
            if (i & (1 << j)) mirrored |= 1 << (7 - j);
        bitRev[static_cast<std::size_t>(i)] = mirrored;
    }
}

}  // namespace k7q
