#pragma once

#include <span>

#include "update/program.h"

namespace k7q {

inline constexpr int CmpReportLimit = 999;
inline constexpr int CmpReadSize = 62;

// Returns the error count: 0 match or skipped, 1 no accepted flash, else the
// number of mismatching bytes.
int ChkFlash(Program& p, int conditional, int show, int log);
void PrgSpi_CmpImage(Program& p, std::span<const std::uint8_t> image, int count, int index, int address,
                     int reverse, int& errors, int show, int log);

}  // namespace k7q
