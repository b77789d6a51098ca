#pragma once
// Full-screen hexadecimal view of the configuration flash, 256 bytes at a
// time, with single-byte writes and saving and loading of binary files.

#include "update/program.h"

namespace k7q {

inline constexpr int DumpViewLast = 0x7FFF00;    // last full screen of 8 MB
inline constexpr int DumpEndView = 0x7F0000;     // End: the last 64 KB sector
inline constexpr int DumpAddressEnd = 0x800000;  // the editor's range is 0 .. 0x7FFFFF

// Returns when the operator leaves with Q or Esc; the screen is not cleared.
void FlashDump(Program& p);

}  // namespace k7q
