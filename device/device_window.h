#pragma once
// The board's register window: every access is one 8-bit load or store at an
// offset, made exactly once and in program order.

#include <cstdint>

namespace k7q {

using WindowRead8Fn = unsigned char (*)(void* barBase, unsigned int offset);
using WindowWrite8Fn = void (*)(void* barBase, unsigned int offset, unsigned char value);

class DeviceWindow {
public:
    DeviceWindow() = default;
    // With the library's accessor pair every access goes through it; without,
    // through volatile loads and stores at the mapped base (a plain access may
    // be merged or widened by the compiler, and device memory forbids that).
    DeviceWindow(void* base, WindowRead8Fn read, WindowWrite8Fn write)
        : base_(base), read_(read), write_(write) {}

    std::uint8_t read8(std::uint32_t offset) const {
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
    void* base_ = nullptr;
    WindowRead8Fn read_ = nullptr;
    WindowWrite8Fn write_ = nullptr;
};

}  // namespace k7q
