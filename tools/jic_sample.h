#pragma once
// Sample JIC images for tests and demos: a container header, the configuration
// data behind its marker, the closing run of 0xFF bytes and a trailer. Only
// the parts the loader relies on are modelled.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace k7q::sample {

struct JicLayout {
    // File index of the marker's 0xFF (0x6A follows); no marker when empty.
    std::optional<int> markerIndex = 100;
    // Bytes from the data's start (marker index - 31) up to the closing run.
    int dataLength = 8192;
    // 0xFF bytes that close the data (1,025 or more end it).
    int endRun = 2048;
    int trailing = 512;
    // Pads or cuts the trailer so the file has exactly this many bytes.
    std::optional<std::size_t> fileSize{};
    // Header byte at start + 41 as the file holds it; bit 3 clear shows the patch.
    std::uint8_t optionByte = 0x22;
    // Scatter 0xFF runs of up to 1,024 bytes through the data (they do not end it).
    bool innerRuns = true;
    std::uint32_t seed = 1;
};

struct Jic {
    std::vector<std::uint8_t> bytes;
    int start = 0;       // index of the data's first byte
    int runStart = 0;    // index of the closing run's first byte
};

Jic makeJic(const JicLayout& layout);
// "K7qBase_" + two upper-case hex digits + ".jic".
std::string jicFileName(int rbfId);
// Returns false when the file cannot be written.
bool writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
bool writeText(const std::filesystem::path& path, const std::string& text);
// A configuration file naming folder and image, lines ended CR LF.
std::string cfgText(const std::string& folder, const std::string& fileName);

}  // namespace k7q::sample
