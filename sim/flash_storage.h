#pragma once
// Where the simulated flash keeps its bytes: in memory, or in a raw file
// mapped shared, so that every program and erase is in the file the moment
// it happens and a killed process loses nothing.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace k7q::sim {

class FlashStorage {
public:
    // Empty path: memory only. Otherwise the file is created 0xFF-filled when
    // missing and grown with 0xFF when shorter than size; a longer file keeps
    // its tail untouched (only the first size bytes are the chip). Throws
    // std::system_error when the file cannot be opened or mapped.
    FlashStorage(const std::filesystem::path& file, std::size_t size);
    ~FlashStorage();
    FlashStorage(const FlashStorage&) = delete;
    FlashStorage& operator=(const FlashStorage&) = delete;

    std::span<std::uint8_t> bytes() { return {data_, size_}; }
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

private:
    std::vector<std::uint8_t> memory_;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;
};

}  // namespace k7q::sim
