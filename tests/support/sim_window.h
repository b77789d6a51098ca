#pragma once
// A device window straight onto an in-process simulated board.

#include "device/device_window.h"
#include "sim/board.h"

namespace k7q::test {

// console: ticked as the program's own window ticks it (busyTick).
inline DeviceWindow simWindow(sim::Board& board, Console* console = nullptr) {
    return DeviceWindow(
        &board, [](void* b, unsigned int offset) -> unsigned char { return static_cast<sim::Board*>(b)->read8(offset); },
        [](void* b, unsigned int offset, unsigned char value) { static_cast<sim::Board*>(b)->write8(offset, value); },
        console);
}

}  // namespace k7q::test
