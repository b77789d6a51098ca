#pragma once
// A Program wired to an in-process simulated board, with a log folder of its
// own, for the flash programming and verification procedures.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "console/clock.h"
#include "console/keyboard.h"
#include "sim/board.h"
#include "tests/support/program_run.h"
#include "tests/support/sim_window.h"
#include "tests/support/temp_folder.h"
#include "update/program.h"

namespace k7q::test {

inline sim::BoardConfig boardWithChip(std::uint8_t manufacturer, std::uint8_t memoryType, std::uint8_t capacity) {
    sim::BoardConfig config = pollingBoard();
    config.jedec = {manufacturer, memoryType, capacity};
    return config;
}

class UpdateFixture : public ::testing::Test {
protected:
    explicit UpdateFixture(sim::BoardConfig config = pollingBoard()) : board(config) {}

    void SetUp() override {
        p.device.window = simWindow(board);
        for (int i = 0; i < 256; ++i) p.BitRev[static_cast<std::size_t>(i)] = mirrored(static_cast<std::uint8_t>(i));
        p.FpgaFileName = "K7qBase_A3.jic";
        p.FpgaFileDate = "2026-12-01 09:30";
        p.RbfID = 0xA3;
    }

    // Configuration data of len bytes at index start: a pattern with no
    // long runs, first bytes 0x01 and 0x6A.
    void setImage(int start, int len) {
        p.JicStart = start;
        p.JicLen = len;
        for (int k = 0; k < len; ++k)
            p.JicImage[static_cast<std::size_t>(start + k)] = static_cast<std::uint8_t>((k * 37 + 11) ^ (k >> 8));
        if (len > 0) p.JicImage[static_cast<std::size_t>(start)] = 0x01;
        if (len > 1) p.JicImage[static_cast<std::size_t>(start + 1)] = 0x6A;
    }

    // What the flash must hold at address k for the image to be in place.
    std::uint8_t expectedFlash(int k) const {
        return mirrored(p.JicImage[static_cast<std::size_t>(p.JicStart + k)]);
    }

    void fillFlash(std::uint8_t value) {
        for (auto& b : board.flashForTest()) b = value;
    }

    std::string row(int r) const { return p.console.screen.rowText(r); }

    sim::Board board;
    VirtualClock clock;
    ScriptedKeyboard keys{clock};
    Program p{keys, clock};
    TempFolder temp{"k7q_update"};
    CurrentFolder current{temp.path()};  // logs land in the current folder
    const std::filesystem::path& folder = temp.path();
};

}  // namespace k7q::test
