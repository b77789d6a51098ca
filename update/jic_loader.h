#pragma once
// Loads the JIC file, locates the configuration data and patches its header.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "files/regular_file.h"

namespace k7q {

inline constexpr int JicModeFile = 1;

// Shown the file's bytes as read, before anything in them is looked at or
// patched: the part that fits the image buffer, and the file standing where
// that part ends (at its end when it all fit). It may end the program.
using ImageBytesCheck = std::function<void(std::span<const std::uint8_t> loaded, RegularFile& rest)>;

// Ends the program (after its message) when the file is missing or not a
// usable JIC file.
void PrgSpi_LoadJIC(Console& console, std::string_view fileName, int mode, std::vector<std::uint8_t>& image,
                    int& length, int& start, std::string& date, const ImageBytesCheck& check = {});
// CRC-16/MODBUS of image[start + 33] .. image[start + count - 1].
std::uint16_t PrgSpi_JicCrc(std::span<const std::uint8_t> image, int count, int start);
void InitBitRev(std::array<std::int32_t, 256>& bitRev);

}  // namespace k7q
