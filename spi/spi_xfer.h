#pragma once
// One SPI command through the FPGA's SPI master on the register port.

#include <span>

#include "device/device_window.h"

namespace k7q {

inline constexpr int SpiCtlSel = 0x15;
inline constexpr int SpiDatSel = 0x14;
inline constexpr int SpiBegin = 0xA5;  // under SpiCtlSel: select the flash
inline constexpr int SpiEnd = 0x01;    // under SpiCtlSel: deselect it
inline constexpr int SpiCmdMax = 60;
inline constexpr int SpiRespMax = 63;

// Sends cmdCount bytes of buffer (low 8 bits each), then reads respCount bytes
// into buffer from element 0. Counts above the limits are cut and written
// back. keepSelected != 0 leaves the flash selected for a continuation call.
void PrgSpi_Xfer(const DeviceWindow& window, int& cmdCount, int& respCount, int keepSelected,
                 std::span<int> buffer);

}  // namespace k7q
