#pragma once
// The access library served in-process from a simulated board, so that a
// whole run binds, opens and maps "the board" without dlopen. Options make
// the library fail in each of the ways the program must survive.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/pcie_dll.h"
#include "sim/board.h"

namespace k7q::test {

struct SimLibraryOptions {
    bool loadFails = false;                       // the library cannot be loaded
    std::vector<std::string> missingEntryPoints{};  // looked up as null
    int initResult = 0;                           // what InitPCIAccess returns
    int mmapResult = 0;                           // what Mmap returns
    bool mmapLeavesNull = false;                  // Mmap succeeds but sets no base
    bool withAccessors = true;                    // export WindowAccessors
    bool accessorsRefused = false;                // WindowAccessors refuses every base
    // A chassis: boards behind the one given to the library, which is board
    // 0 at 0000:01:00.0, the next ones on the next buses. With any, the
    // library also counts, names and opens boards by index.
    std::vector<sim::Board*> moreBoards{};
    // Boards another copy holds: opening them answers PCIACCESS_BOARD_IN_USE.
    std::vector<int> heldElsewhere{};
};

class InProcessLibrary {
public:
    explicit InProcessLibrary(sim::Board& board, SimLibraryOptions options = {});
    ~InProcessLibrary();
    InProcessLibrary(const InProcessLibrary&) = delete;
    InProcessLibrary& operator=(const InProcessLibrary&) = delete;

    LibraryLoader loader();
    // Library calls in order: entry point names, plus "load" and "unload".
    const std::vector<std::string>& calls() const { return calls_; }
    // The 256 configuration-space bytes the library hands out.
    std::vector<unsigned char> configSpace;
    // Sees every byte access the program makes through the window, after the
    // board took it (a bus analyser on the board's register window).
    std::function<void(const sim::Access&)> spy;

private:
    sim::Board& board_;
    SimLibraryOptions options_;
    std::vector<std::string> calls_;
    std::vector<sim::Board*> boards_;  // the chassis by index
    // The library that was loaded when this one was: it is again once this
    // one is unloaded, so a second copy may run inside the first.
    struct Previous;
    std::shared_ptr<Previous> previous_;
};

}  // namespace k7q::test
