#include "spi/spi_xfer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "device/board_registers.h"

namespace k7q {

namespace {

// A count is also cut to the buffer the caller gave, so that no count can
// reach past it; a negative count means nothing to do.
int clampCount(int count, int limit, std::size_t bufferSize) {
    const int room = static_cast<int>(std::min<std::size_t>(bufferSize, static_cast<std::size_t>(limit)));
    return std::clamp(count, 0, room);
}

}  // namespace

void PrgSpi_Xfer(const DeviceWindow& window, int& cmdCount, int& respCount, int keepSelected,
                 std::span<int> buffer) {
    cmdCount = clampCount(cmdCount, SpiCmdMax, buffer.size());
    respCount = clampCount(respCount, SpiRespMax, buffer.size());

    window.write8(FpgaPortSelect, SpiCtlSel);
    window.write8(FpgaPortData, SpiBegin);
    window.write8(FpgaPortSelect, SpiDatSel);
    window.write8Each(FpgaPortData, buffer.first(static_cast<std::size_t>(cmdCount)));
    window.write8(FpgaPortSelect, SpiDatSel);

    if (respCount != 0) {
        // Each data read returns the byte of the previous transfer, so the
        // first carries nothing and the last comes from the control side
        // without clocking one more byte out of the flash.
        window.read8(FpgaPortData);
        const int last = respCount - 1;
        window.read8Each(FpgaPortData, buffer.first(static_cast<std::size_t>(last)));
        window.write8(FpgaPortSelect, SpiCtlSel);
        buffer[last] = window.read8(FpgaPortData);
    }

    if (keepSelected == 0) {
        window.write8(FpgaPortSelect, SpiCtlSel);
        window.write8(FpgaPortData, SpiEnd);
    }
}

}  // namespace k7q
