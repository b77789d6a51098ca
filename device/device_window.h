#pragma once
// The board's register window: every access is one 8-bit load or store at an
// offset, made exactly once and in program order.

#include <cstdint>

#include "console/console.h"

namespace k7q {

using WindowRead8Fn = unsigned char (*)(void* barBase, unsigned int offset);
using WindowWrite8Fn = void (*)(void* barBase, unsigned int offset, unsigned char value);

class DeviceWindow {
public:
    DeviceWindow() = default;
    // With the library's accessor pair every access goes through it; without,
    // through volatile loads and stores at the mapped base (a plain access may
    // be merged or widened by the compiler, and device memory forbids that).
    // console: ticked every AccessesPerTick reads (busyTick), so that the
    // display and the signals keep moving while the board keeps the program
    // busy. Reads suffice: every loop on the board reads (busy polls, data),
    // and between two reads come at most a few hundred writes.
    DeviceWindow(void* base, WindowRead8Fn read, WindowWrite8Fn write, Console* console = nullptr)
        : base_(base), read_(read), write_(write), console_(console) {}

    std::uint8_t read8(std::uint32_t offset) const {
        tick();
        if (read_) return read_(base_, offset);
        return static_cast<volatile std::uint8_t*>(base_)[offset];
    }
    void write8(std::uint32_t offset, std::uint8_t value) const {
        if (write_) {
            write_(base_, offset, value);
            return;
        }
        static_cast<volatile std::uint8_t*>(base_)[offset] = value;
    }
    bool mapped() const { return base_ != nullptr; }

private:
    void tick() const {
        if (console_ != nullptr && --readsToTick_ <= 0) {
            readsToTick_ = AccessesPerTick;
            busyTick(*console_);
        }
    }

    void* base_ = nullptr;
    WindowRead8Fn read_ = nullptr;
    WindowWrite8Fn write_ = nullptr;
    Console* console_ = nullptr;
    mutable int readsToTick_ = AccessesPerTick;
};

}  // namespace k7q
