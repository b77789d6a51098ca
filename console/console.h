#pragma once
// The console of one run: the screen model, the keyboard, the clock and,
// on a workstation, the display that shows the model to a person.

#include <array>
#include <string>
#include <string_view>

#include "console/clock.h"
#include "console/keyboard.h"
#include "console/log_channel.h"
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
        : keyboard(keyboard), clock(clock), display(display) {
        log.console = this;
    }
    // The log channel reports through this console: it stays where it is.
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    Screen screen;
    Keyboard& keyboard;
    Clock& clock;
    Display* display;
    std::array<MsgSlot, ScreenRows + 1> msgSlots{};  // rows 0 to 25
    int defaultBackground = Black;
    bool changingFlash = false;  // see flash_change.h
    // The run's log channel: the console's messages reach the open log (a
    // flash time-out), and the viewer shows no log the run could not write.
    LogChannel log;
    // The last message the operator was shown before a fatal ending, for the
    // line that outlives the screen.
    std::string lastMessage;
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
