#pragma once
// --list: the boards in the workstation, one line each, answered before
// start-up like --help: no screen, configuration, image or log.

#include <cstdio>
#include <optional>
#include <span>
#include <string>

#include "device/pcie_dll.h"

namespace k7q {

// When an argument is exactly --list: binds the library through loader and
// prints one line per board, "0 0000:03:00.0 running RbfID 0xA3", or "in
// use" for a board another copy holds (that one is not touched at all);
// gives the exit status, 2 when no board is there or the library cannot be
// had (said on err). signing, when not empty, is a last line after the boards.
// Otherwise nothing.
std::optional<int> answerListRequest(std::span<const std::string> args, LibraryLoader loader, std::FILE* out,
                                     std::FILE* err, const std::string& signing = {});

// The listing itself: the lines, or why there are none.
struct BoardListing {
    std::string lines;
    std::string failure;  // empty when the lines stand
};
BoardListing listBoards(LibraryLoader loader);

}  // namespace k7q
