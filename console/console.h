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

// Shows the screen model to a person: on a workstation the terminal
// (terminal/). Tests have none.
class Display {
public:
    virtual ~Display() = default;
    virtual void draw(const Screen& screen) = 0;
    // Called often while the program is busy without key waits: draws when
    // the last draw is old enough that a person would see the screen lag.
    virtual void drawIfDue(const Screen&) {}
};

// The signals that end the program (SIGHUP, SIGTERM, SIGINT, SIGQUIT) as a
// run sees them: the process's handler on a workstation, a test's own
// source in-process.
class SignalSource {
public:
    virtual ~SignalSource() = default;
    // The first ending signal that came, 0 while none has.
    virtual int pending() const = 0;
};

// A source a test raises by hand.
class RaisedSignal final : public SignalSource {
public:
    void raise(int signal) {
        if (signal_ == 0) signal_ = signal;
    }
    int pending() const override { return signal_; }

private:
    int signal_ = 0;
};

// Board reads between two busy ticks: often enough that a signal or a
// redraw waits a fraction of a millisecond on the board, rarely enough that
// the clock read costs nothing against the accesses.
inline constexpr int AccessesPerTick = 512;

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
    const SignalSource* signals = nullptr;  // none: no signal ever comes
};

// The pending ending signal, 0 when none. Outside a flash change it ends the
// program now (throws ProgramExit "signal"); inside one it is held and
// returned, so that the caller waits for nobody.
int heldSignal(Console& console);

// No key will come any more: the keyboard is closed, or a held signal (the
// operator hung up, or the run is to end once the flash is done).
bool inputClosed(Console& console);

// Called by the device window every AccessesPerTick reads: acts on a
// signal and keeps the display moving while the board keeps the program busy.
void busyTick(Console& console);

// Draws the model on the display, if there is one (and not after a hang-up:
// the terminal is gone).
void present(Console& console);

// Non-blocking key read (draws first, since a person is about to act). A
// held signal gives no key; a closed keyboard gives Esc.
std::string readKey(Console& console);

// A key the operator pressed, for a job that only looks whether one came:
// neither a held signal nor the end of input is a key press.
std::string pressedKey(Console& console);

// A pause of ms milliseconds. From 100 ms on it is taken in 50 ms steps and
// ends early when a key is waiting; the key stays waiting. Shorter pauses run
// their full length.
void pauseMs(Console& console, int ms);

// A pause that no key shortens (the timed message box, the reset pulse).
void sleepExactMs(Console& console, int ms);

// Prints prompt + "? " and reads a typed line with echo and Backspace, ended
// by Enter; the line break after Enter is printed too. Input that ends
// without Enter gives what was typed.
std::string lineInput(Console& console, std::string_view prompt);
// The same; entered says whether Enter ended the line, for answers that only
// count when given.
std::string lineInput(Console& console, std::string_view prompt, bool& entered);

}  // namespace k7q
