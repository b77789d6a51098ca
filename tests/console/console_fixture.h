#pragma once
// A console on virtual time with scripted keys, and a display that keeps what
// a person saw at the last draw (the message box is gone again by the time
// the call returns).

#include <string>

#include "console/clock.h"
#include "console/console.h"
#include "console/keyboard.h"
#include "console/screen.h"

namespace k7q::testing {

struct SeenDisplay final : Display {
    void draw(const Screen& screen) override {
        seen = screen;
        ++draws;
    }
    Screen seen;
    int draws = 0;
};

struct ConsoleFixture {
    VirtualClock clock;
    ScriptedKeyboard keys{clock};
    SeenDisplay display;
    Console console{keys, clock, &display};

    Screen& screen() { return console.screen; }
};

}  // namespace k7q::testing
