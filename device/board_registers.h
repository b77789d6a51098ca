#pragma once
// The board registers the program uses besides the SPI master.

#include <cstdint>

#include "console/console.h"
#include "device/device_window.h"

namespace k7q {

inline constexpr std::uint32_t FpgaPortOfs = 0x350;
inline constexpr std::uint32_t FpgaPortData = 0x1B000 + FpgaPortOfs;
inline constexpr std::uint32_t FpgaPortSelect = 0x1B001 + FpgaPortOfs;
inline constexpr std::uint32_t XtBusResetReg = 0x1B2A4;
inline constexpr std::uint32_t BoardRegBlock = 0x1C000;
inline constexpr std::uint8_t RbfIdSel = 3;

// The RbfID of the configuration the FPGA runs; leaves select code 3.
int ReadFpgaID(const DeviceWindow& window);
// 0xFF, 10 ms, 0x00, then settleMs that a key ends early.
void XtBusReset(Console& console, const DeviceWindow& window, int settleMs);
// 0x00 to the reset register, then 750 ms that a key ends early.
void XtBusRelease(Console& console, const DeviceWindow& window);
void InitBoardRegs(const DeviceWindow& window);

}  // namespace k7q
