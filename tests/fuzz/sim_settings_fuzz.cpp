// The simulated library's settings with any text: always a usable board, a
// chip of a size the simulator can hold, and one remark per ignored line.

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "sim/board.h"
#include "sim/sim_settings.h"
#include "tests/fuzz/fuzz_support.h"

using namespace k7q;

namespace {

bool saneChipSize(std::uint8_t capacity) {
    const std::size_t bytes = sim::chipSize(capacity);
    return bytes >= 0x10000 && bytes <= 0x10000000 && (bytes & (bytes - 1)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const sim::SimSettings s = sim::parseSimSettings(text, "/k7q-sim-folder");

    fuzz::require(saneChipSize(s.board.jedec.capacity), "the chip size is a power of two from 64 KB to 256 MB");
    if (s.board.faults.wrongId) fuzz::require(saneChipSize(s.board.faults.wrongId->capacity), "the wrong id's size too");
    fuzz::require(!s.board.flashFile.empty(), "the flash has a file");
    for (const int busy : {s.board.busy.writeStatus, s.board.busy.pageProgram, s.board.busy.byteProgram,
                           s.board.busy.sectorErase})
        fuzz::require(busy >= 0 && busy <= 100'000'000, "busy reads stay in range");

    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    fuzz::require(s.problems.size() <= lines, "at most one remark per line");
    for (const auto& problem : s.problems) fuzz::require(problem.starts_with("line "), "a remark names its line");
    return 0;
}
