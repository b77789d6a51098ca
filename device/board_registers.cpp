/*
 * Short register sequences on the board window: selecting and reading the FPGA's configuration ID,
 * pulsing or releasing the XT bus reset with a settle time, and writing a fixed table of values
 * into the board register block.
 */
#include "device/board_registers.h"

#include <array>
#include <utility>

namespace k7q {
namespace {

constexpr std::array<std::pair<std::uint32_t, std::uint8_t>, 14> BoardRegValues = {{
    {0x1C000, 0x04}, {0x1C001, 0x15}, {0x1C002, 0x17},
    {0x1C004, 0x04}, {0x1C005, 0x12}, {0x1C006, 0x13}, {0x1C007, 0x13},
    {0x1C008, 0x04}, {0x1C009, 0x16}, {0x1C00A, 0x37},
    {0x1C00C, 0x04}, {0x1C00D, 0x12}, {0x1C00E, 0x13}, {0x1C00F, 0x63},
}};

constexpr std::uint8_t XtResetOn = 0xFF;
constexpr std::uint8_t XtResetOff = 0x00;
constexpr int XtPulseMs = 10;
constexpr int XtReleaseSettleMs = 750;

}  // namespace

int ReadFpgaID(const DeviceWindow& window) {
    // The select is written before the data port is read, because the read returns whatever the
    // select chose.
    window.write8(FpgaPortSelect, RbfIdSel);
    return window.read8(FpgaPortData);
}

void XtBusReset(Console& console, const DeviceWindow& window, int settleMs) {
    window.write8(XtBusResetReg, XtResetOn);
    sleepExactMs(console, XtPulseMs);
    window.write8(XtBusResetReg, XtResetOff);
    pauseMs(console, settleMs);
}

void XtBusRelease(Console& console, const DeviceWindow& window) {
    window.write8(XtBusResetReg, XtResetOff);
    pauseMs(console, XtReleaseSettleMs);
}

void InitBoardRegs(const DeviceWindow& window) {
    // The table is written in order, one byte per entry.
    for (const auto& [offset, value] : BoardRegValues) window.write8(offset, value);
}

}  // namespace k7q
