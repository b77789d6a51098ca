#pragma once
// Ending the program is the one exception in the control flow: main catches
// it to restore the terminal and return; the test harness catches it to see
// how the run ended.

#include <string>

namespace k7q {

struct ProgramExit {
    // How the run ended: "exit" (ExitProgram), "home" (Home on a message
    // box), "hex" (refused hexadecimal entry), "fatal" (a start-up failure
    // that ends without release), "signal" (SIGHUP, SIGTERM, SIGINT or
    // SIGQUIT; see signal), "busy" (another copy holds the board).
    std::string how;
    int signal = 0;  // the signal's number, for "signal"
};

}  // namespace k7q
