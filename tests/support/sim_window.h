#pragma once
// A device window straight onto an in-process simulated board.

#include "device/device_window.h"
#include "sim/board.h"

namespace k7q::test {

inline DeviceWindow simWindow(sim::Board& board) {
    return DeviceWindow(
        &board, [](void* b, unsigned int offset) -> unsigned char { return static_cast<sim::Board*>(b)->read8(offset); },
        [](void* b, unsigned int offset, unsigned char value) { static_cast<sim::Board*>(b)->write8(offset, value); });
}

}  // namespace k7q::test
