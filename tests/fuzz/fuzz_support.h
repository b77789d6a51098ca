#pragma once
// What the fuzz targets share: a scratch folder for the files they write, and
// a check that stops the run so that the fuzzer (or the driver) keeps the
// input that broke an invariant.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace k7q::fuzz {

// A fresh folder under the temporary folder for the life of the process.
const std::filesystem::path& scratchFolder();

void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Prints what broke and aborts.
void require(bool holds, std::string_view what);

inline std::span<const std::uint8_t> bytesOf(const std::uint8_t* data, std::size_t size) {
    return {data, size};
}

}  // namespace k7q::fuzz
