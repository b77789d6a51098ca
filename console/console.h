#pragma once
// The console of one run: the screen model, the keyboard, the clock and,
// on a workstation, the display that shows the model to a person.

#include <array>
#include <string>
#include <string_view>

#include "console/clock.h"
#include "console/keyboard.h"
#include "console/screen.h"

namespace k7q {

// Shows the screen model to a person (the ncurses terminal). Tests have none.
class Display {
public:
    virtual ~Display() = default;
    virtual void draw(const Screen& screen) = 0;
};

// What a message box remembers of the row it covered.
struct MsgSlot {
    int fg = 0;
    int bg = 0;
    int row = 0;
    int column = 0;
};

struct Console {
    Console(Keyboard& keyboard, Clock& clock, Display* display = nullptr)
        : keyboard(keyboard), clock(clock), display(display) {}

    Screen screen;
    Keyboard& keyboard;
    Clock& clock;
    Display* display;
    std::array<MsgSlot, ScreenRows + 1> msgSlots{};  // rows 0 to 25
    int defaultBackground = Black;
    bool changingFlash = false;  // see flash_change.h
};

// Draws the model on the display, if there is one.
void present(Console& console);

// Non-blocking key read (draws first, since a person is about to act).
std::string readKey(Console& console);

// A pause of ms milliseconds. From 100 ms on it is taken in 50 ms steps and
// ends early when a key is waiting; the key stays waiting. Shorter pauses run
// their full length.
void pauseMs(Console& console, int ms);

// A pause that no key shortens (the timed message box, the reset pulse).
void sleepExactMs(Console& console, int ms);

// Prints prompt + "? " and reads a typed line with echo and Backspace, ended
// by Enter; the line break after Enter is printed too.
std::string lineInput(Console& console, std::string_view prompt);

}  // namespace k7q
