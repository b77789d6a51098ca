#pragma once
// Serial NOR flash operations, busy polls and the accepted chips.

#include <span>

#include "console/console.h"
#include "device/device_window.h"

namespace k7q {

inline constexpr int FlashPageSize = 256;
inline constexpr int FlashSectorMask = 0x7F0000;
inline constexpr int FlashAddressMask = 0xFFFFFF;
inline constexpr int FlashStatusUnprotect = 0x00;
inline constexpr int FlashStatusProtect = 0x1C;
inline constexpr int BusyLimitWrite = 100000;
inline constexpr int BusyLimitErase = 400000;
inline constexpr int WrPgDumpAddress = 0x7F1000;

void PrgSpi_RdId(const DeviceWindow& window, int& manufacturer, int& memoryType, int& capacity);
void PrgSpi_WrEn(const DeviceWindow& window);
void PrgSpi_RdSta(const DeviceWindow& window, int& status);
void PrgSpi_WrSta(Console& console, const DeviceWindow& window, int value);
// Reads count bytes into buffer[0 .. count-1]; count above 63 is cut and
// written back. The buffer has at least four elements.
void PrgSpi_Rd(const DeviceWindow& window, int address, int& count, std::span<int> buffer);
void PrgSpi_WrByte(Console& console, const DeviceWindow& window, int address, int value);
// Programs buffer[0 .. 255] at address; buffer has at least 260 elements and
// is left rearranged.
void PrgSpi_WrPg(Console& console, const DeviceWindow& window, int address, std::span<int> buffer);
void PrgSpi_Erase(Console& console, const DeviceWindow& window, int address);
// accepted = 1 for one of the accepted chips, else 0.
void PrgSpi_ChkId(int manufacturer, int memoryType, int capacity, int& accepted);

}  // namespace k7q
