#pragma once
// The screen model drawn on a real terminal through ncurses. curses.h stays
// out of this header: its macros (clear, move, refresh) collide with ours.

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "console/clock.h"
#include "console/console.h"
#include "console/screen.h"

struct screen;  // ncurses' SCREEN

namespace k7q {

// One ncurses screen, with the modes the program needs: raw (Ctrl+C is a key
// like any other, nothing may cut a flash update short), no echo, keypad,
// non-blocking reads, a short Esc delay. Ended (endwin) once, by end() or the
// destructor.
class CursesSession {
public:
    // out: the terminal, or /dev/null when only keys are wanted; in: where
    // keys come from. termName: TERM, tried first; an unset or unknown type
    // falls back to xterm-256color. Null when no type could be opened.
    static std::unique_ptr<CursesSession> open(std::FILE* out, std::FILE* in, const char* termName,
                                               int escDelayMs = 25);
    // Whether that terminal type can place the cursor; one that cannot
    // (TERM=dumb) gets the plain transcript instead of a drawn screen.
    static bool canDraw(const char* termName);
    ~CursesSession();
    CursesSession(const CursesSession&) = delete;
    CursesSession& operator=(const CursesSession&) = delete;

    ::screen* screen() const { return sp_; }
    const std::string& termName() const { return termName_; }
    int outFd() const { return outFd_; }
    // Makes this the screen the ncurses calls without a screen argument act on.
    void select() const;
    // Cursor shown, terminal modes back as they were. Harmless twice.
    void end();
    bool ended() const { return ended_; }
    // What puts the terminal back in plain text mode, from terminfo.
    std::string resetSequence() const;

private:
    CursesSession(::screen* sp, std::string termName, int outFd) : sp_(sp), termName_(std::move(termName)), outFd_(outFd) {}
    ::screen* sp_;
    std::string termName_;
    int outFd_;
    bool ended_ = false;
};

// A change waits for a busy tick at most this long after the last draw, plus
// one tick (512 board reads, a millisecond or two): within 100 ms in all.
inline constexpr int RedrawIntervalMs = 50;

class Terminal final : public Display {
public:
    // signals: after a hang-up (SIGHUP) the terminal is gone and nothing is
    // drawn any more.
    Terminal(CursesSession& session, const Clock& clock, const SignalSource* signals = nullptr);

    // Only cells that changed since the last draw go out; the cursor follows
    // the model. A terminal smaller than the screen gets a note instead.
    void draw(const Screen& screen) override;
    // Draws when RedrawIntervalMs passed since the last draw, so output that
    // comes without key waits still moves.
    void drawIfDue(const Screen& screen) override;
    // Whether the terminal shows the whole screen now. While it does not, a
    // person cannot see what a key would answer.
    bool fits();

private:
    struct Look {
        unsigned int attr = 0;
        short pair = 0;
        bool blank = false;  // text in its own background colour
    };
    void setUpColours();
    bool followSize();  // false while the terminal is too small
    void showTooSmall();

    CursesSession& session_;
    const Clock& clock_;
    const SignalSource* signals_;
    std::array<Look, 256> looks_{};  // by fg + 16 * bg
    std::array<Cell, ScreenRows * ScreenCols> shadow_{};
    bool shadowValid_ = false;
    std::uint64_t drawnVersion_ = 0;
    int cursorShown_ = -1;  // unknown at first
    int rows_ = 0;
    int columns_ = 0;
    bool tooSmallShown_ = false;
    std::int64_t lastDrawMs_ = 0;
};

// Keeps the terminal moving while output comes without key waits.
class RedrawObserver final : public ScreenObserver {
public:
    RedrawObserver(Terminal& terminal, const Screen& screen) : terminal_(terminal), screen_(screen) {}
    void printed(std::string_view) override { terminal_.drawIfDue(screen_); }
    void lineBreak() override { terminal_.drawIfDue(screen_); }
    void moved(int, int) override { terminal_.drawIfDue(screen_); }
    void cleared() override { terminal_.drawIfDue(screen_); }

private:
    Terminal& terminal_;
    const Screen& screen_;
};

}  // namespace k7q
