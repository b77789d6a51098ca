// A small program on the real console I/O, for the tests that run it in a
// pseudo-terminal or with redirected input and output:
//   view FILE   the text viewer on FILE
//   keys        each key's token in hex, one line each, until q
//   pattern     every colour pair and a row of PC glyphs, until a key
//   count       a counter moving without key waits, until a key

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "console/console.h"
#include "console/console_helpers.h"
#include "console/program_exit.h"
#include "console/text_viewer.h"
#include "terminal/console_io.h"

namespace {

using namespace k7q;

std::string hex(std::string_view token) {
    std::string text;
    char digits[4];
    for (const char c : token) {
        std::snprintf(digits, sizeof digits, " %02X", static_cast<unsigned char>(c));
        text += digits;
    }
    return text;
}

void showKeys(Console& console) {
    console.screen.printLine("Keys: pid " + std::to_string(::getpid()));
    for (int n = 1;; ++n) {
        const std::string key = WaitKey(console);
        console.screen.printLine(std::to_string(n) + ":" + hex(key));
        if (key == "q" || console.keyboard.closed()) return;
    }
}

void showPattern(Console& console) {
    Screen& screen = console.screen;
    for (int bg = 0; bg < 16; ++bg) {
        for (int fg = 0; fg < 16; ++fg) {
            screen.locate(bg + 1, fg * 4 + 1);
            screen.setColours(fg, bg);
            screen.print(std::string(1, static_cast<char>('A' + fg)));
        }
    }
    screen.setColours(LightGrey, Black);
    screen.locate(18, 1);
    screen.print("\xC9\xCD\xBB\xB0\xB1\xB2\xDB \x82\x9B\xE1\xF1\xFB\x7F\x01|");
    screen.locate(25, 79);  // column 80 would wrap and scroll the screen
    screen.setColours(Yellow, Red);
    screen.print("Z");
    screen.setColours(LightGrey, Black);
    screen.locate(20, 10);
    screen.showCursor(true);
    WaitKey(console);
}

void count(Console& console) {
    Screen& screen = console.screen;
    screen.locate(5, 1);
    screen.print("Counting");
    for (int n = 0; n < 100000 && !console.keyboard.keyWaiting(); ++n) {
        screen.locate(6, 1);
        screen.print("Count: " + std::to_string(n));
        console.clock.sleepMs(5);
    }
    console.keyboard.read();
    screen.locate(7, 1);
    screen.print("Done");
    WaitKey(console);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    ConsoleIo io;
    Console console(io.keyboard(), io.clock(), io.display());
    io.attach(console.screen);
    console.signals = &io.signals();
    console.screen.showCursor(false);
    console.screen.clear();
    try {
        if (mode == "view" && argc > 2) {
            ViewTxtFile(console, argv[2]);
        } else if (mode == "keys") {
            showKeys(console);
        } else if (mode == "pattern") {
            showPattern(console);
        } else if (mode == "count") {
            count(console);
        }
    } catch (const ProgramExit& exit) {
        // Ended by a signal: the status a shell shows for one.
        if (exit.how == "signal") {
            io.restore();
            return 128 + exit.signal;
        }
    }
    io.restore();
    return 0;
}
