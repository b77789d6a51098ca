#include "console/console.h"

namespace k7q {

void present(Console& console) {
    if (console.display) console.display->draw(console.screen);
}

std::string readKey(Console& console) {
    present(console);
    return console.keyboard.read();
}

void pauseMs(Console& console, int ms) {
    present(console);
    if (ms < 100) {
        console.clock.sleepMs(ms);
        return;
    }
    for (int left = ms; left > 0; left -= 50) {
        if (console.keyboard.keyWaiting()) return;
        console.clock.sleepMs(left < 50 ? left : 50);
    }
}

void sleepExactMs(Console& console, int ms) {
    present(console);
    console.clock.sleepMs(ms);
}

std::string lineInput(Console& console, std::string_view prompt) {
    Screen& screen = console.screen;
    screen.print(prompt);
    screen.print("? ");
    std::string line;
    for (;;) {
        std::string key;
        while ((key = readKey(console)).empty()) console.clock.sleepMs(10);
        if (key.size() != 1) continue;  // extended keys have no place in a typed line
        const char c = key[0];
        if (c == '\r' || c == '\n') break;
        if (c == '\x1b' && console.keyboard.closed()) break;  // input ended: take what was typed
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
