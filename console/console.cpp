#include "console/console.h"

#include <csignal>

#include "console/program_exit.h"

namespace k7q {
namespace {

// Longest stretch of sleep between two looks at the signals.
constexpr int SignalLookMs = 50;

bool hungUp(const Console& console) { return console.signals != nullptr && console.signals->pending() == SIGHUP; }

// After a hang-up the terminal is gone: nothing is drawn any more.
void drawIfDue(Console& console) {
    if (console.display != nullptr && !hungUp(console)) console.display->drawIfDue(console.screen);
}

}  // namespace

int heldSignal(Console& console) {
    const int signal = console.signals != nullptr ? console.signals->pending() : 0;
    if (signal != 0 && !console.changingFlash) throw ProgramExit{.how = "signal", .signal = signal};
    return signal;
}

bool inputClosed(Console& console) { return heldSignal(console) != 0 || console.keyboard.closed(); }

void busyTick(Console& console) {
    heldSignal(console);
    drawIfDue(console);
}

void present(Console& console) {
    heldSignal(console);
    if (console.display != nullptr && !hungUp(console)) console.display->draw(console.screen);
}

std::string readKey(Console& console) {
    present(console);
    // A held signal is no key: the flash is done first, and then the run
    // ends (after a hang-up nobody is there to press one).
    if (heldSignal(console) != 0) return {};
    return console.keyboard.read();
}

std::string pressedKey(Console& console) {
    present(console);
    if (heldSignal(console) != 0 || console.keyboard.closed()) return {};
    std::string key = console.keyboard.read();
    // The read that found the input at its end gives Esc and closes it.
    if (key == "\x1b" && console.keyboard.closed()) return {};
    return key;
}

void pauseMs(Console& console, int ms) {
    present(console);
    if (ms < 100) {
        console.clock.sleepMs(ms);
        return;
    }
    for (int left = ms; left > 0; left -= 50) {
        if (heldSignal(console) != 0 || console.keyboard.keyWaiting()) return;
        console.clock.sleepMs(left < 50 ? left : 50);
        drawIfDue(console);
    }
}

void sleepExactMs(Console& console, int ms) {
    present(console);
    // In steps, so that a signal ends the run promptly outside a flash change.
    for (int left = ms; left > 0; left -= SignalLookMs) {
        console.clock.sleepMs(left < SignalLookMs ? left : SignalLookMs);
        heldSignal(console);
    }
}

std::string lineInput(Console& console, std::string_view prompt) {
    bool entered = false;
    return lineInput(console, prompt, entered);
}

std::string lineInput(Console& console, std::string_view prompt, bool& entered) {
    Screen& screen = console.screen;
    screen.print(prompt);
    screen.print("? ");
    std::string line;
    entered = false;
    for (;;) {
        std::string key;
        while ((key = readKey(console)).empty()) {
            if (inputClosed(console)) break;  // a held signal: nobody is typing
            console.clock.sleepMs(10);
        }
        if (key.empty()) break;
        if (key.size() != 1) continue;  // extended keys have no place in a typed line
        const char c = key[0];
        if (c == '\r' || c == '\n') {
            entered = true;
            break;
        }
        if (c == '\x1b' && inputClosed(console)) break;  // input ended: take what was typed
        if (c == '\b' || c == '\x7f') {
            if (line.empty()) continue;
            line.pop_back();
            int row = screen.row();
            int column = screen.column();
            if (column > 1) {
                --column;
            } else if (row > 1) {
                --row;
                column = ScreenCols;
            }
            screen.locate(row, column);
            screen.print(" ");
            screen.locate(row, column);
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x20) continue;
        line.push_back(c);
        screen.print(key);
    }
    screen.newLine();
    return line;
}

}  // namespace k7q
