#pragma once
// A console and a simulated board wired together for the SPI tests, and
// readers of the register trace as a bus analyser would show it.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "console/console.h"
#include "device/board_registers.h"
#include "sim/board.h"
#include "spi/spi_xfer.h"
#include "tests/support/sim_window.h"

namespace k7q::test {

// Calls back on every draw, i.e. whenever the program is about to wait for
// a person: the moment to look at what the person sees.
class WatchingDisplay final : public Display {
public:
    std::function<void(const Screen&)> onDraw;
    void draw(const Screen& screen) override {
        if (onDraw) onDraw(screen);
    }
};

struct SpiRig {
    explicit SpiRig(sim::BoardConfig config = {}) : board(std::move(config)), window(simWindow(board)) {}

    VirtualClock clock;
    ScriptedKeyboard keys{clock};
    WatchingDisplay display;
    Console console{keys, clock, &display};
    sim::Board board;
    DeviceWindow window;
};

// "sel 15", "wr A5", "rd": one entry per access to the FPGA register port.
inline std::vector<std::string> portOps(const std::vector<sim::Access>& trace) {
    std::vector<std::string> ops;
    for (const sim::Access& a : trace) {
        char text[16];
        if (a.offset == FpgaPortSelect && a.write) {
            std::snprintf(text, sizeof text, "sel %02X", a.value);
        } else if (a.offset == FpgaPortData) {
            if (a.write) {
                std::snprintf(text, sizeof text, "wr %02X", a.value);
            } else {
                std::snprintf(text, sizeof text, "rd");
            }
        } else {
            std::snprintf(text, sizeof text, "?%05X", a.offset);
        }
        ops.emplace_back(text);
    }
    return ops;
}

// Bytes shifted out to the flash: data writes while the data function is selected.
inline std::vector<int> bytesSent(const std::vector<sim::Access>& trace) {
    std::vector<int> bytes;
    int selected = -1;
    for (const sim::Access& a : trace) {
        if (!a.write) continue;
        if (a.offset == FpgaPortSelect) selected = a.value;
        if (a.offset == FpgaPortData && selected == SpiDatSel) bytes.push_back(a.value);
    }
    return bytes;
}

// Codes written to the control function: 0xA5 begins, 0x01 ends a command.
inline std::vector<int> controlCodes(const std::vector<sim::Access>& trace) {
    std::vector<int> codes;
    int selected = -1;
    for (const sim::Access& a : trace) {
        if (!a.write) continue;
        if (a.offset == FpgaPortSelect) selected = a.value;
        if (a.offset == FpgaPortData && selected == SpiCtlSel) codes.push_back(a.value);
    }
    return codes;
}

}  // namespace k7q::test
