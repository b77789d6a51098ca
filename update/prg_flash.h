#pragma once

#include <span>

#include "update/program.h"

namespace k7q {

// Returns the error count: 1 when no accepted flash was found, else 0.
int PrgFlash(Program& p, int conditional, int show, int log);
void PrgSpi_WrImage(Program& p, std::span<const std::uint8_t> image, int count, int index, int address,
                    int reverse, int noErase);

}  // namespace k7q
