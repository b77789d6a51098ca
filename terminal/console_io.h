#pragma once
// What main needs to talk to the operator: the ncurses terminal when standard
// output is a terminal, a plain transcript otherwise; keys from the terminal
// or from standard input. Restores the terminal when destroyed (and so on
// every ending the process sees: the ending signals SIGHUP, SIGTERM, SIGINT
// and SIGQUIT are only noted, the run acts on them through signals() and
// ends by ProgramExit; one the process inherited as ignored stays ignored).
// SIGPIPE is ignored from then on.

#include <memory>

#include "console/clock.h"
#include "console/console.h"
#include "console/keyboard.h"

namespace k7q {

class ConsoleIo {
public:
    ConsoleIo();
    ~ConsoleIo();
    ConsoleIo(const ConsoleIo&) = delete;
    ConsoleIo& operator=(const ConsoleIo&) = delete;

    Keyboard& keyboard();
    Clock& clock();
    Display* display();  // the terminal, or the transcript
    // The ending signal that came (Console::signals).
    const SignalSource& signals() const;
    // Follows the screen: the transcript's text, the periodic redraw while
    // output keeps coming.
    void attach(Screen& screen);
    // Terminal restore; called on every ending (also by the destructor, so
    // calling it twice is harmless). Does not read the attached screen, which
    // may already be gone.
    void restore();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace k7q
