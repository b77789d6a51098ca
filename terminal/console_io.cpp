#include "terminal/console_io.h"

#include <fcntl.h>
#include <langinfo.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>

#include "terminal/key_decoder.h"
#include "terminal/terminal.h"
#include "terminal/transcript.h"

namespace k7q {
namespace {

// The ending signal that came, for the run to act on where it polls (key
// waits, pauses, draws, board accesses): the handler can reach nothing else,
// hence this one piece of process-wide state.
volatile std::sig_atomic_t endingSignal = 0;

constexpr int EndingSignals[] = {SIGHUP, SIGTERM, SIGINT, SIGQUIT};

extern "C" void noteEndingSignal(int signal) {
    if (endingSignal == 0) endingSignal = signal;
}

class ProcessSignals final : public SignalSource {
public:
    int pending() const override { return endingSignal; }
};

// ncursesw draws the PC glyphs only in a UTF-8 locale; nearly every terminal
// speaks UTF-8 today, so fall back to it when the environment names none.
void chooseUtf8Locale() {
    std::setlocale(LC_CTYPE, "");
    const char* codeset = nl_langinfo(CODESET);
    if (codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0) return;
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) std::setlocale(LC_CTYPE, "");
}

// Keys one by one, no echo, no signal keys: for a terminal keyboard whose
// screen goes to a file, where ncurses cannot set the modes.
bool makeRaw(int fd, termios& saved) {
    if (::tcgetattr(fd, &saved) != 0) return false;
    termios raw = saved;
    ::cfmakeraw(&raw);
    raw.c_oflag = saved.c_oflag;  // output untouched
    return ::tcsetattr(fd, TCSANOW, &raw) == 0;
}

// A standard stream started closed: the next file opened would take its
// number (our own key pipe would then read from itself), so give it /dev/null.
void fillClosedStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != fd) ::close(opened);
        }
    }
}

}  // namespace

struct ConsoleIo::Impl {
    SteadyClock clock;
    std::FILE* nullOut = nullptr;
    std::unique_ptr<InputPump> pump;
    std::unique_ptr<CursesSession> session;
    std::unique_ptr<Terminal> terminal;
    std::unique_ptr<Transcript> transcript;
    std::unique_ptr<Keyboard> keyboard;
    std::unique_ptr<ScreenObserver> redraw;
    ProcessSignals signals;
    bool stdinRaw = false;
    termios stdinModes{};
    bool haveShellModes = false;
    termios shellModes{};  // of the terminal, before ncurses changed them
    struct sigaction previous[std::size(EndingSignals)] = {};
    bool armed = false;
    bool restored = false;

    Impl();
    ~Impl();
    void arm();
    void disarm();
};

ConsoleIo::Impl::Impl() {
    // First: a signal that comes while the terminal is being set up is then
    // noted like any other, and the terminal restored before the run ends.
    arm();
    fillClosedStandardStreams();
    const bool inIsTerminal = ::isatty(STDIN_FILENO) == 1;
    const char* term = std::getenv("TERM");
    chooseUtf8Locale();
    const bool outIsTerminal = ::isatty(STDOUT_FILENO) == 1 && CursesSession::canDraw(term);

    if (outIsTerminal) haveShellModes = ::tcgetattr(STDOUT_FILENO, &shellModes) == 0;
    std::FILE* in = stdin;
    if (!inIsTerminal || !outIsTerminal) {
        pump = InputPump::open(STDIN_FILENO);
        if (pump) in = pump->readEnd();
    }
    if (outIsTerminal) {
        session = CursesSession::open(stdout, in, term);
        if (session) terminal = std::make_unique<Terminal>(*session, clock, &signals);
    } else {
        nullOut = std::fopen("/dev/null", "w");
        if (nullOut != nullptr && pump) session = CursesSession::open(nullOut, in, term);
        if (inIsTerminal && session) stdinRaw = makeRaw(STDIN_FILENO, stdinModes);
    }
    if (!terminal) transcript = std::make_unique<Transcript>(std::cout);
    if (session) {
        auto keys = std::make_unique<CursesKeyboard>(*session, pump.get());
        // A key typed while the screen cannot be seen whole answers a
        // question nobody read: it is dropped. Ctrl+C then ends the run as
        // SIGINT does (held during a flash change like the signal).
        if (terminal) keys->setGate([t = terminal.get()] { return t->fits(); }, [] { noteEndingSignal(SIGINT); });
        keyboard = std::move(keys);
    } else {
        std::cerr << "K7qBas_SPI: no terminal description for TERM=" << (term != nullptr ? term : "")
                  << " nor xterm-256color; keys cannot be read\n";
        keyboard = std::make_unique<ClosedKeyboard>();
    }
}

ConsoleIo::Impl::~Impl() {
    disarm();
    // The session reads from the pump's pipe: end it first.
    keyboard.reset();
    terminal.reset();
    session.reset();
    pump.reset();
    if (nullOut != nullptr) std::fclose(nullOut);
}

void ConsoleIo::Impl::arm() {
    endingSignal = 0;
    // A closed output (a pipe whose reader left, a vanished terminal) is
    // written to no more; it must not end a job that is changing the flash,
    // nor the run after it (the last lines go to standard error): ignored for
    // the rest of the process.
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action{};
    action.sa_handler = noteEndingSignal;
    sigemptyset(&action.sa_mask);
    // Restarted, so that no write of the display fails half-way for it.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(EndingSignals); ++i) {
        sigaction(EndingSignals[i], nullptr, &previous[i]);
        // Ignored by whoever started us (nohup, a background job): stays so.
        if (previous[i].sa_handler == SIG_IGN) continue;
        sigaction(EndingSignals[i], &action, nullptr);
    }
    armed = true;
}

void ConsoleIo::Impl::disarm() {
    if (!armed) return;
    armed = false;
    for (std::size_t i = 0; i < std::size(EndingSignals); ++i) sigaction(EndingSignals[i], &previous[i], nullptr);
}

ConsoleIo::ConsoleIo() : impl_(std::make_unique<Impl>()) {}

ConsoleIo::~ConsoleIo() { restore(); }

Keyboard& ConsoleIo::keyboard() { return *impl_->keyboard; }

Clock& ConsoleIo::clock() { return impl_->clock; }

const SignalSource& ConsoleIo::signals() const { return impl_->signals; }

Display* ConsoleIo::display() {
    if (impl_->terminal) return impl_->terminal.get();
    return impl_->transcript.get();
}

void ConsoleIo::attach(Screen& screen) {
    if (impl_->terminal) {
        impl_->redraw = std::make_unique<RedrawObserver>(*impl_->terminal, screen);
        screen.setObserver(impl_->redraw.get());
    } else {
        screen.setObserver(impl_->transcript.get());
    }
}

void ConsoleIo::restore() {
    Impl& io = *impl_;
    if (io.restored) return;
    io.restored = true;
    // The screen is not read here: main may restore after the run's state,
    // screen included, is gone. What was shown last was drawn at the last
    // key wait or pause; the terminal ignores draws from now on.
    if (io.transcript) io.transcript->finish();
    if (io.session) io.session->end();
    if (io.terminal && io.haveShellModes) ::tcsetattr(STDOUT_FILENO, TCSANOW, &io.shellModes);
    if (io.stdinRaw) ::tcsetattr(STDIN_FILENO, TCSANOW, &io.stdinModes);
    std::cout.flush();
    io.disarm();
}

}  // namespace k7q
