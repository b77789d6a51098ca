/*
 * Gives tests a Spi helper that turns flash operations into the register traffic a sim::Board
 * sees. Each helper builds an opcode, an optional big-endian 24-bit address and any data, then
 * hands them to xfer, which frames the bytes with writes to Select and moves every byte through
 * Data. chip builds a default config that differs only in its capacity byte.
 */
#pragma once
// Drives a simulated board the way the program's SPI engine does: select
// codes and single-byte accesses on the FPGA register port.

#include <cstdint>
#include <vector>

#include "sim/board.h"

namespace k7q::simtest {

inline constexpr std::uint32_t Data = 0x1B350;
inline constexpr std::uint32_t Select = 0x1B351;

struct Spi {
    sim::Board& board;

    void select(std::uint8_t code) { board.write8(Select, code); }

    // Writes 0xA5 under code 0x15 and the command under 0x14, then reads. The first read after the
    // command is dropped and the last read is taken under 0x15, so responses = 3 (as in id) gives
    // one dummy read, two reads and a final read. keep skips the closing 0x01.
    std::vector<std::uint8_t> xfer(const std::vector<std::uint8_t>& command, int responses, bool keep = false) {
        select(0x15);
        board.write8(Data, 0xA5);
        select(0x14);
        for (const std::uint8_t c : command) board.write8(Data, c);
        select(0x14);
        std::vector<std::uint8_t> out;
        if (responses > 0) {
            board.read8(Data);
            for (int k = 0; k < responses - 1; ++k) out.push_back(board.read8(Data));
            select(0x15);
            out.push_back(board.read8(Data));
        }
        if (!keep) {
            select(0x15);
            board.write8(Data, 0x01);
        }
        return out;
    }

    std::uint8_t status() { return xfer({0x05}, 1)[0]; }
    void writeEnable() { xfer({0x06}, 0); }
    // Keeps only the low 24 bits, high byte first: op 0x02 at 0x7ED000 gives 02 7E D0 00.
    static std::vector<std::uint8_t> withAddress(std::uint8_t op, std::uint32_t a) {
        return {op, static_cast<std::uint8_t>(a >> 16), static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)};
    }
    void program(std::uint32_t address, const std::vector<std::uint8_t>& data, bool enable = true) {
        if (enable) writeEnable();
        std::vector<std::uint8_t> cmd = withAddress(0x02, address);
        cmd.insert(cmd.end(), data.begin(), data.end());
        xfer(cmd, 0);
    }
    void erase(std::uint32_t address, bool enable = true) {
        if (enable) writeEnable();
        xfer(withAddress(0xD8, address), 0);
    }
    void writeStatus(std::uint8_t value, bool enable = true) {
        if (enable) writeEnable();
        xfer({0x01, value}, 0);
    }
    std::vector<std::uint8_t> read(std::uint32_t address, int count) { return xfer(withAddress(0x03, address), count); }
    std::vector<std::uint8_t> id() { return xfer({0x9F}, 3); }
};

inline sim::BoardConfig chip(std::uint8_t capacity) {
    sim::BoardConfig c;
    c.jedec.capacity = capacity;
    return c;
}

}  // namespace k7q::simtest
