#pragma once
// The flash self-test: erase sectors, program pages with pseudo-random bytes,
// read them back against the same sequence.

#include <cstdint>
#include <span>
#include <vector>

#include "update/program.h"

namespace k7q {

inline constexpr int RndTestSectorSize = 0x10000;
inline constexpr int RndTestReadSize = 32;

// The test's pseudo-random sequence: values in [0, 1), the same sequence
// again after the same seed. xorshift32 over a state mixed from the seed;
// a value is the top 24 bits of the state over 2^24.
class TestRandom {
public:
    explicit TestRandom(int seed = 0) { reseed(seed); }
    void reseed(int seed);
    double next();
    // The next value as a byte, int(next() * 256) without the double: its
    // top 8 bits.
    int nextByte() {
        state_ = step(state_);
        return static_cast<int>(state_ >> 24);
    }
    // As many nextByte() calls as there are elements, the state kept in a
    // register: this is the test's inner loop.
    void fillBytes(std::span<std::uint8_t> bytes) {
        std::uint32_t s = state_;
#pragma GCC unroll 4
        for (std::uint8_t& b : bytes) {
            s = step(s);
            b = static_cast<std::uint8_t>(s >> 24);
        }
        state_ = s;
    }

private:
    static std::uint32_t step(std::uint32_t s) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }

    std::uint32_t state_ = 1;
};

// The sectors a test covers, in order: 0 .. sectors - 1, or with fast 1 only
// 0, sectors/2 - 1, sectors/2 and sectors - 1 (every sector when there are
// fewer than four).
std::vector<int> rndTestSectors(int fast, int sectors);

// Tests pages 0 .. lastPage of each chosen 64 KB sector and logs every byte
// that differs. failed: sectors with at least one mismatch, 0 from the start
// (a key during the write pass leaves it 0). A key ends the test early.
void PrgSpi_RndTest(Program& p, int fast, int sectors, int lastPage, int& failed);

}  // namespace k7q
