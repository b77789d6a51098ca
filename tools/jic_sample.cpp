/*
 * Builds synthetic JIC byte images from a JicLayout, and helpers to name such a file, write bytes
 * or text to disk and compose the CR LF configuration text. makeJic fills the buffer with seeded
 * random bytes below 0xFF. It then lays in, in this order, optional short 0xFF runs in the data,
 * the marker, the option byte, the header check value and the closing 0xFF run. Every write goes
 * through a bounds-checked setter, so parts that a layout places outside the file are dropped
 * rather than failing.
 */
#include "tools/jic_sample.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>

namespace k7q::sample {
namespace {

constexpr int MarkerToStart = 31;
constexpr int HeaderFirst = 33;
constexpr int HeaderEnd = 73;  // check value lives here and at + 1
constexpr int OptionOfs = 41;

// This is the same CRC-16/MODBUS that the loader's PrgSpi_JicCrc computes over the same header
// span.
std::uint16_t crc16Modbus(const std::uint8_t* data, int count) {
    std::uint16_t crc = 0xFFFF;
    for (int i = 0; i < count; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

}  // namespace

Jic makeJic(const JicLayout& layout) {
    std::mt19937 rng(layout.seed);
    // Never 0xFF: no accidental marker, no accidental end run.
    std::uniform_int_distribution<int> plain(0, 0xFE);
    std::uniform_int_distribution<int> runLength(1, 1024);
    std::uniform_int_distribution<int> runChance(0, 2047);

    Jic jic;
    const int marker = layout.markerIndex.value_or(100);
    // With the default marker at 100, start is 69, and with 8192 data bytes the closing run begins
    // at 8261.
    jic.start = marker - MarkerToStart;
    jic.runStart = jic.start + layout.dataLength;
    const int dataEnd = jic.runStart;
    const int runEnd = dataEnd + layout.endRun;
    // A negative total from an odd layout gives an empty file, and fileSize, when set, replaces
    // the computed size.
    std::size_t size = static_cast<std::size_t>(std::max(runEnd + layout.trailing, 0));
    if (layout.fileSize) size = *layout.fileSize;

    jic.bytes.resize(size);
    for (auto& b : jic.bytes) b = static_cast<std::uint8_t>(plain(rng));

    auto at = [&](int index) -> std::uint8_t* {
        if (index < 0 || static_cast<std::size_t>(index) >= jic.bytes.size()) return nullptr;
        return &jic.bytes[static_cast<std::size_t>(index)];
    };
    auto set = [&](int index, std::uint8_t value) {
        if (auto* p = at(index)) *p = value;
    };

    // Short 0xFF runs inside the data, each followed by a plain byte, from
    // index 256 on (earlier ones could form a marker).
    const int headerDone = jic.start + HeaderEnd + 2;
    if (layout.innerRuns) {
        // A run of at most 1024 bytes forms at most 1023 adjacent 0xFF pairs, one short of the
        // loader's end test. Each run also stops before dataEnd - 1, so the byte ahead of the
        // closing run stays plain and cannot join it.
        for (int i = std::max(headerDone, 256); i < dataEnd - 1; ++i) {
            // Each candidate index starts a run with a chance of 1 in 2048.
            if (runChance(rng) != 0) continue;
            const int length = std::min(runLength(rng), dataEnd - 1 - i);
            for (int k = 0; k < length; ++k) set(i + k, 0xFF);
            i += length;  // the byte after the run stays plain
        }
    }

    if (layout.markerIndex) {
        set(marker, 0xFF);
        set(marker + 1, 0x6A);
    }
    set(jic.start + OptionOfs, layout.optionByte);
    // The check value is written only when start + 33 through start + 74 all lie in the file. It
    // covers start + 33 .. start + 72 and uses the option byte as the layout gives it.
    if (at(jic.start + HeaderFirst) && at(jic.start + HeaderEnd + 1)) {
        const std::uint16_t crc = crc16Modbus(at(jic.start + HeaderFirst), HeaderEnd - HeaderFirst);
        set(jic.start + HeaderEnd, static_cast<std::uint8_t>(crc & 0xFF));
        set(jic.start + HeaderEnd + 1, static_cast<std::uint8_t>(crc >> 8));
    }
    for (int i = dataEnd; i < runEnd; ++i) set(i, 0xFF);
    return jic;
}

std::string jicFileName(int rbfId) {
    char name[32];
    std::snprintf(name, sizeof name, "K7qBase_%02X.jic", rbfId & 0xFF);
    return name;
}

bool writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

bool writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

std::string cfgText(const std::string& folder, const std::string& fileName) {
    return "' K7Q base board: folder of the FPGA image (empty: the program's folder), then its file name\r\n\"" +
           folder + "\"\r\n\"" + fileName + "\"\r\n";
}

}  // namespace k7q::sample
