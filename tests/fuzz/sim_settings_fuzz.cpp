// The simulated library's settings with any text: always a usable board, a
// chip of a size the simulator can hold, and one remark per ignored line; as
// a chassis, at least one board, in address order, each address well formed,
// and no two boards on one flash file or address unless refused.

#include <algorithm>
#include <cstdint>
#include <string>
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

    const sim::SimChassis chassis = sim::parseSimChassis(text, "/k7q-sim-folder");
    fuzz::require(!chassis.boards.empty(), "a chassis has a board");
    fuzz::require(chassis.problems.size() == s.problems.size(), "the chassis sees the same remarks");
    for (std::size_t i = 0; i < chassis.boards.size(); ++i) {
        const std::string& address = chassis.boards[i].pciAddress;
        fuzz::require(address.size() == 12 && address[4] == ':' && address[7] == ':' && address[10] == '.',
                      "an address is domain:bus:device.function");
        fuzz::require(saneChipSize(chassis.boards[i].board.jedec.capacity), "every board's chip size is sane");
        if (i > 0 && chassis.refusal.empty()) {
            fuzz::require(chassis.boards[i - 1].pciAddress < address, "boards stand in address order, none twice");
            for (std::size_t j = 0; j < i; ++j)
                fuzz::require(chassis.boards[j].board.flashFile != chassis.boards[i].board.flashFile,
                              "no two boards on one flash file");
        }
    }
    return 0;
}
