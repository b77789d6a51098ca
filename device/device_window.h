#pragma once
// The board's register window: every access is one 8-bit load or store at an
// offset, made exactly once and in program order.

#include <cstddef>
#include <cstdint>
#include <span>

#include "console/console.h"

namespace k7q {

using WindowRead8Fn = unsigned char (*)(void* context, unsigned int offset);
using WindowWrite8Fn = void (*)(void* context, unsigned int offset, unsigned char value);

class DeviceWindow {
public:
    DeviceWindow() = default;
    // With the library's accessor pair every access is a call of it with its
    // context; without, a volatile load or store at the mapped base, the
    // context (a plain access may be merged or widened by the compiler, and
    // device memory forbids that), made by a pair of our own so that an
    // access never asks which it is.
    // console: ticked every AccessesPerTick reads (busyTick), so that the
    // display and the signals keep moving while the board keeps the program
    // busy. Reads suffice: every loop on the board reads (busy polls, data),
    // and between two reads come at most a few hundred writes.
    DeviceWindow(void* context, WindowRead8Fn read, WindowWrite8Fn write, Console* console = nullptr)
        : context_(context),
          read_(read != nullptr ? read : volatileRead8),
          write_(write != nullptr ? write : volatileWrite8),
          console_(console) {}

    std::uint8_t read8(std::uint32_t offset) const {
        if (--readsToTick_ <= 0) tick();
        return read_(context_, offset);
    }
    void write8(std::uint32_t offset, std::uint8_t value) const { write_(context_, offset, value); }

    // The same accesses and ticks as a read8 per element, in order, for the
    // loops that move many bytes through one register: the accessor and the
    // base stay in registers, and the tick counter is looked at once per run
    // of reads between two ticks instead of once per read.
    void read8Each(std::uint32_t offset, std::span<int> bytes) const {
        int* out = bytes.data();
        std::size_t left = bytes.size();
        while (left > 0) {
            if (readsToTick_ <= 1) {
                // This read is the one a tick comes before.
                tick();
                *out++ = read_(context_, offset);
                --left;
                continue;
            }
            const std::size_t run = left < static_cast<std::size_t>(readsToTick_ - 1)
                                        ? left
                                        : static_cast<std::size_t>(readsToTick_ - 1);
            readsToTick_ -= static_cast<int>(run);
            const WindowRead8Fn read = read_;
            void* const context = context_;
#pragma GCC unroll 4
            for (std::size_t i = 0; i < run; ++i) out[i] = read(context, offset);
            out += run;
            left -= run;
        }
    }
    // Writes the low 8 bits of each element, in order.
    void write8Each(std::uint32_t offset, std::span<const int> bytes) const {
        const WindowWrite8Fn write = write_;
        void* const context = context_;
#pragma GCC unroll 4
        for (const int b : bytes) write(context, offset, static_cast<std::uint8_t>(b));
    }

    bool mapped() const { return context_ != nullptr; }

private:
    static unsigned char volatileRead8(void* base, unsigned int offset) {
        return static_cast<volatile std::uint8_t*>(base)[offset];
    }
    static void volatileWrite8(void* base, unsigned int offset, unsigned char value) {
        static_cast<volatile std::uint8_t*>(base)[offset] = value;
    }

    // Once every AccessesPerTick reads, with or without a console, so that
    // the hot path looks at the counter only.
    void tick() const {
        readsToTick_ = AccessesPerTick;
        if (console_ != nullptr) busyTick(*console_);
    }

    void* context_ = nullptr;
    WindowRead8Fn read_ = volatileRead8;
    WindowWrite8Fn write_ = volatileWrite8;
    Console* console_ = nullptr;
    mutable int readsToTick_ = AccessesPerTick;
};

}  // namespace k7q
