#pragma once
// What the flash self-tests write, worked out here by the generator's
// definition and not by the program: xorshift32 over seed * 2654435761 XOR
// 0x6D2B79F5, each byte the state's top 8 bits, one stream over the tested
// sectors in order.

#include <cstddef>
#include <cstdint>
#include <string>

namespace k7q::test {

class TestPattern {
public:
    explicit TestPattern(int seed) : state_(static_cast<std::uint32_t>(seed) * 2654435761U ^ 0x6D2B79F5U) {
        if (state_ == 0) state_ = 1;
    }
    std::uint8_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return static_cast<std::uint8_t>(state_ >> 24);
    }

private:
    std::uint32_t state_;
};

// True when flash (a flash file's bytes) starts with a whole-sector test's
// stream over sectors 0 .. sectors - 1, of whichever seed the test took from
// its clock.
inline bool holdsTestPattern(const std::string& flash, int sectors) {
    const std::size_t length = static_cast<std::size_t>(sectors) << 16;
    if (flash.size() < length) return false;
    for (int seed = 0; seed <= 0x7FFF; ++seed) {
        TestPattern probe(seed);
        bool starts = true;
        for (std::size_t k = 0; k < 16 && starts; ++k) starts = probe.next() == static_cast<std::uint8_t>(flash[k]);
        if (!starts) continue;
        TestPattern pattern(seed);
        for (std::size_t k = 0; k < length; ++k)
            if (pattern.next() != static_cast<std::uint8_t>(flash[k])) return false;
        return true;
    }
    return false;
}

}  // namespace k7q::test
