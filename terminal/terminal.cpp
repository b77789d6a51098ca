#define NCURSES_NOMACROS 1
#define NCURSES_WIDECHAR 1
#include "terminal/terminal.h"

#include <curses.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <string_view>

#include "terminal/transcript.h"

namespace k7q {
namespace {

constexpr const char* FallbackTerm = "xterm-256color";

// PC palette order (blue first) to curses order (red first).
constexpr std::array<short, 8> CursesBase = {COLOR_BLACK, COLOR_BLUE, COLOR_GREEN, COLOR_CYAN,
                                             COLOR_RED, COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

std::string capability(const char* name) {
    const char* value = tigetstr(name);
    if (value == nullptr || value == reinterpret_cast<const char*>(-1)) return {};
    return value;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// ncurses keeps its parameter-string cache (a tsearch tree) and the set-up
// block of every screen until the process ends; a sanitized build would
// otherwise fail every run that opened a terminal.
extern "C" const char* __lsan_default_suppressions() { return "leak:tsearch\nleak:new_prescr\n"; }
#endif

std::unique_ptr<CursesSession> CursesSession::open(std::FILE* out, std::FILE* in, const char* termName,
                                                   int escDelayMs) {
    std::string candidates[2] = {termName != nullptr ? termName : "", FallbackTerm};
    for (const std::string& name : candidates) {
        if (name.empty()) continue;
        SCREEN* sp = newterm(name.c_str(), out, in);
        if (sp == nullptr) continue;
        std::unique_ptr<CursesSession> session(new CursesSession(sp, name, fileno(out)));
        set_term(sp);
        raw();
        noecho();
        nonl();
        intrflush(stdscr, FALSE);
        keypad(stdscr, TRUE);
        meta(stdscr, TRUE);  // all eight bits of typed characters
        nodelay(stdscr, TRUE);
        set_escdelay_sp(sp, escDelayMs);
        return session;
    }
    return nullptr;
}

bool CursesSession::canDraw(const char* termName) {
    std::FILE* nowhere = std::fopen("/dev/null", "r+");
    if (nowhere == nullptr) return false;
    bool addressable = false;
    if (auto probe = open(nowhere, nowhere, termName)) {
        addressable = !capability("cup").empty();
        probe->ended_ = true;  // never drawn: nothing to undo
    }
    std::fclose(nowhere);
    return addressable;
}

CursesSession::~CursesSession() {
    end();
    delscreen(sp_);
}

void CursesSession::select() const { set_term(sp_); }

void CursesSession::end() {
    if (ended_) return;
    ended_ = true;
    select();
    curs_set(1);
    endwin();
}

std::string CursesSession::resetSequence() const {
    select();
    return capability("sgr0") + capability("cnorm") + capability("rmkx") + capability("rmcup");
}

Terminal::Terminal(CursesSession& session, const Clock& clock, const SignalSource* signals)
    : session_(session), clock_(clock), signals_(signals) {
    session_.select();
    setUpColours();
}

void Terminal::setUpColours() {
    for (int fg = 0; fg < 16; ++fg) {
        for (int bg = 0; bg < 16; ++bg) {
            // Without colours: reverse stands for any background, bold for bright.
            looks_[static_cast<std::size_t>(fg + 16 * bg)] =
                Look{(bg != Black ? A_REVERSE : 0u) | (fg >= 8 ? A_BOLD : 0u), 0, false};
        }
    }
    if (!has_colors() || start_color() == ERR) return;
    // Sixteen colours where the terminal has them; with eight, bright
    // foregrounds through bold and backgrounds dimmed. Text in its own
    // background colour is invisible anyway and is drawn as a blank, so n
    // colours need n * (n - 1) pairs: pair 0 stays unused, as it means the
    // terminal's own default colours, which may be anything.
    const int n = COLORS >= 16 && COLOR_PAIRS > 16 * 15 ? 16 : 8;
    if (COLOR_PAIRS <= n * (n - 1)) return;
    std::array<short, 256> pairOf{};
    short next = 1;
    for (int b = 0; b < n; ++b) {
        for (int f = 0; f < n; ++f) {
            if (f == b) continue;
            pairOf[static_cast<std::size_t>(f + n * b)] = next;
            init_pair(next++, static_cast<short>(CursesBase[f & 7] + (f & 8)),
                      static_cast<short>(CursesBase[b & 7] + (b & 8)));
        }
    }
    for (int fg = 0; fg < 16; ++fg) {
        for (int bg = 0; bg < 16; ++bg) {
            const int b = bg % n;
            const bool invisible = fg % n == b;
            const int f = invisible ? (b == LightGrey ? Black : LightGrey) : fg % n;
            const unsigned int bold = n == 8 && fg >= 8 && !invisible ? A_BOLD : 0u;
            looks_[static_cast<std::size_t>(fg + 16 * bg)] =
                Look{bold, pairOf[static_cast<std::size_t>(f + n * b)], invisible};
        }
    }
}

bool Terminal::followSize() {
    int rows = 0;
    int columns = 0;
    getmaxyx(stdscr, rows, columns);
    // ncurses hears of a resize only inside a key read; a long job without one
    // must still see it, so ask the terminal directly.
    winsize size{};
    if (::ioctl(session_.outFd(), TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0 &&
        (size.ws_row != rows || size.ws_col != columns)) {
        resize_term(size.ws_row, size.ws_col);
        getmaxyx(stdscr, rows, columns);
    }
    if (rows != rows_ || columns != columns_) {
        rows_ = rows;
        columns_ = columns;
        shadowValid_ = false;
        tooSmallShown_ = false;
        clearok(stdscr, TRUE);
    }
    return rows_ >= ScreenRows && columns_ >= ScreenCols;
}

void Terminal::showTooSmall() {
    if (tooSmallShown_) return;
    tooSmallShown_ = true;
    // Each part starts a row of its own; the way out must be seen too.
    const std::string parts[] = {
        "K7qBas_SPI needs a terminal of " + std::to_string(ScreenCols) + " x " + std::to_string(ScreenRows) +
            "; this one is " + std::to_string(columns_) + " x " + std::to_string(rows_) + ";",
        "enlarge it to go on, or press Ctrl+C to leave",
    };
    werase(stdscr);
    wattrset(stdscr, A_NORMAL);
    // Wrapped by hand at blanks: a narrow terminal still gets all of it, as far as rows last.
    const std::size_t width = static_cast<std::size_t>(columns_ > 0 ? columns_ : 1);
    int row = 0;
    for (const std::string& part : parts) {
        std::string_view left = part;
        while (!left.empty() && row < rows_) {
            std::size_t take = std::min(width, left.size());
            if (take < left.size()) {
                const auto blank = left.substr(0, take + 1).rfind(' ');
                if (blank != std::string_view::npos && blank > 0) take = blank;
            }
            mvwaddnstr(stdscr, row++, 0, left.data(), static_cast<int>(take));
            left.remove_prefix(take);
            while (!left.empty() && left.front() == ' ') left.remove_prefix(1);
        }
    }
    curs_set(0);
    cursorShown_ = 0;
    wrefresh(stdscr);
}

bool Terminal::fits() {
    if (session_.ended()) return false;
    session_.select();
    return followSize();
}

void Terminal::draw(const Screen& screen) {
    if (session_.ended()) return;  // drawing now would take the terminal back
    if (signals_ != nullptr && signals_->pending() == SIGHUP) return;  // the terminal is gone
    session_.select();
    lastDrawMs_ = clock_.nowMs();
    if (!followSize()) {
        showTooSmall();
        return;
    }
    if (shadowValid_ && screen.version() == drawnVersion_) return;
    for (int r = 1; r <= ScreenRows; ++r) {
        for (int c = 1; c <= ScreenCols; ++c) {
            const Cell& cell = screen.cell(r, c);
            Cell& shown = shadow_[static_cast<std::size_t>((r - 1) * ScreenCols + (c - 1))];
            if (shadowValid_ && shown == cell) continue;
            shown = cell;
            const Look& look = looks_[static_cast<std::size_t>((cell.fg & 15) + 16 * (cell.bg & 15))];
            const wchar_t glyph[2] = {look.blank ? L' ' : static_cast<wchar_t>(cp437Glyph(cell.ch)), L'\0'};
            cchar_t cc{};
            setcchar(&cc, glyph, look.attr, look.pair, nullptr);
            mvwadd_wch(stdscr, r - 1, c - 1, &cc);  // the bottom-right cell reports ERR yet is drawn
        }
    }
    shadowValid_ = true;
    drawnVersion_ = screen.version();
    const int show = screen.cursorVisible() ? 1 : 0;
    if (show != cursorShown_) {
        curs_set(show);
        cursorShown_ = show;
    }
    wmove(stdscr, screen.row() - 1, screen.column() - 1);
    wrefresh(stdscr);
}

void Terminal::drawIfDue(const Screen& screen) {
    if (clock_.nowMs() - lastDrawMs_ >= RedrawIntervalMs) draw(screen);
}

}  // namespace k7q
