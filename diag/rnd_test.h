#pragma once
// The flash self-test: erase sectors, program pages with pseudo-random bytes,
// read them back against the same sequence.

#include <cstdint>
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

private:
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
