#pragma once
// Ending the program is the one exception in the control flow: main catches
// it to restore the terminal and return 0; the test harness catches it to see
// how the run ended.

#include <string>

namespace k7q {

struct ProgramExit {
    // How the run ended, for the test harness and nothing else:
    // "exit" (ExitProgram), "home" (Home on a message box), "hex" (refused
    // hexadecimal entry), "fatal" (a start-up failure that ends without release).
    std::string how;
};

}  // namespace k7q
