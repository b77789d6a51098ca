/*
 * Helpers the fuzz targets share. One scratch folder is made on first use and kept for the
 * process, bytes are written to a file in binary, and a broken invariant is printed to stderr
 * before the run aborts, so the fuzzer keeps the input.
 */
#include "tests/fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/temp_folder.h"

namespace k7q::fuzz {

const std::filesystem::path& scratchFolder() {
    static const test::TempFolder folder("k7q_fuzz");
    return folder.path();
}

void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // The stream is tested after close, so a failure while flushing also counts as a failed write.
    require(static_cast<bool>(out), "the input could not be written to a file");
}

void require(bool holds, std::string_view what) {
    if (holds) return;
    std::fprintf(stderr, "k7q fuzz: invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

}  // namespace k7q::fuzz
