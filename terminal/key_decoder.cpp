#define NCURSES_NOMACROS 1
#define NCURSES_WIDECHAR 1
#include "terminal/key_decoder.h"

#include <curses.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "terminal/terminal.h"
#include "terminal/transcript.h"

namespace k7q {
namespace {

std::string extended(unsigned char code) { return std::string{'\xFF', static_cast<char>(code)}; }

// Modified keys by terminfo name, with their PC extended codes.
constexpr std::pair<const char*, unsigned char> NamedKeys[] = {
    {"kUP5", 0x8D}, {"kDN5", 0x91}, {"kPRV5", 0x84}, {"kNXT5", 0x76}, {"kHOM5", 0x77},
    {"kEND5", 0x75}, {"kLFT5", 0x73}, {"kRIT5", 0x74}, {"kf14", 0x55}, {"kf15", 0x56}, {"kf16", 0x57},
};

// What xterm and its kin send, for the types whose description lacks a key
// (screen-256color has no Ctrl keys; Home and End come in several forms).
constexpr std::pair<const char*, unsigned char> XtermKeys[] = {
    {"\x1b[A", 0x48}, {"\x1bOA", 0x48}, {"\x1b[B", 0x50}, {"\x1bOB", 0x50},
    {"\x1b[D", 0x4B}, {"\x1bOD", 0x4B}, {"\x1b[C", 0x4D}, {"\x1bOC", 0x4D},
    {"\x1b[5~", 0x49}, {"\x1b[6~", 0x51}, {"\x1b[2~", 0x52}, {"\x1b[3~", 0x53},
    {"\x1b[H", 0x47}, {"\x1bOH", 0x47}, {"\x1b[1~", 0x47}, {"\x1b[7~", 0x47},
    {"\x1b[F", 0x4F}, {"\x1bOF", 0x4F}, {"\x1b[4~", 0x4F}, {"\x1b[8~", 0x4F},
    {"\x1bOP", 0x3B}, {"\x1bOQ", 0x3C}, {"\x1bOR", 0x3D}, {"\x1bOS", 0x3E},
    {"\x1b[11~", 0x3B}, {"\x1b[12~", 0x3C}, {"\x1b[13~", 0x3D}, {"\x1b[14~", 0x3E},
    {"\x1b[15~", 0x3F}, {"\x1b[17~", 0x40}, {"\x1b[18~", 0x41}, {"\x1b[19~", 0x42},
    {"\x1b[20~", 0x43}, {"\x1b[21~", 0x44}, {"\x1b[23~", 0x85}, {"\x1b[24~", 0x86},
    {"\x1b[1;5A", 0x8D}, {"\x1b[1;5B", 0x91}, {"\x1b[1;5D", 0x73}, {"\x1b[1;5C", 0x74},
    {"\x1b[5;5~", 0x84}, {"\x1b[6;5~", 0x76}, {"\x1b[1;5H", 0x77}, {"\x1b[1;5F", 0x75},
    {"\x1b[1;2Q", 0x55}, {"\x1b[1;2R", 0x56}, {"\x1b[1;2S", 0x57},
    {"\x1bO2Q", 0x55}, {"\x1bO2R", 0x56}, {"\x1bO2S", 0x57},
    {"\x1b[12;2~", 0x55}, {"\x1b[13;2~", 0x56}, {"\x1b[14;2~", 0x57},
    // rxvt's Ctrl keys
    {"\x1bOa", 0x8D}, {"\x1bOb", 0x91}, {"\x1bOd", 0x73}, {"\x1bOc", 0x74},
    {"\x1b[5^", 0x84}, {"\x1b[6^", 0x76}, {"\x1b[7^", 0x77}, {"\x1b[8^", 0x75},
};

// Codes for the sequences added here: well clear of ncurses' own and of the
// ones it numbers for extended terminfo keys, and within its 16-bit tables.
constexpr int FirstOwnCode = 0x6000;

constexpr int Esc = 0x1B;
constexpr int LongestSequence = 32;

}  // namespace

KeyDecoder::KeyDecoder(const CursesSession& session, int escDelayMs)
    : session_(session), escDelayMs_(escDelayMs), nextCode_(FirstOwnCode) {
    session_.select();
    const std::pair<int, unsigned char> standard[] = {
        {KEY_UP, 0x48},   {KEY_DOWN, 0x50}, {KEY_LEFT, 0x4B}, {KEY_RIGHT, 0x4D}, {KEY_PPAGE, 0x49},
        {KEY_NPAGE, 0x51}, {KEY_HOME, 0x47}, {KEY_END, 0x4F},  {KEY_IC, 0x52},    {KEY_DC, 0x53},
        {KEY_A1, 0x47},   {KEY_A3, 0x49},   {KEY_C1, 0x4F},   {KEY_C3, 0x51},    {KEY_F(11), 0x85},
        {KEY_F(12), 0x86},
    };
    for (const auto& [code, pc] : standard) tokens_[code] = extended(pc);
    for (int f = 1; f <= 10; ++f) tokens_[KEY_F(f)] = extended(static_cast<unsigned char>(0x3B + f - 1));
    // Not = "\b": g++ 12 takes assigning a short literal for an overlapping copy (-Wrestrict).
    tokens_[KEY_BACKSPACE] = std::string(1, '\b');
    tokens_[KEY_ENTER] = std::string(1, '\r');
    for (const auto& [name, pc] : NamedKeys) bindName(name, extended(pc));
    for (const auto& [sequence, pc] : XtermKeys) bindSequence(sequence, extended(pc));
}

void KeyDecoder::bindName(const char* capName, std::string_view token) {
    const char* sequence = tigetstr(capName);
    if (sequence == nullptr || sequence == reinterpret_cast<const char*>(-1) || *sequence == '\0') return;
    bindSequence(sequence, token);
}

void KeyDecoder::bindSequence(const std::string& sequence, std::string_view token) {
    ::screen* sp = session_.screen();
    const int code = key_defined_sp(sp, sequence.c_str());
    if (code > 0) {
        // Already decoded by ncurses: the first meaning given here stays.
        tokens_.try_emplace(code, token);
        return;
    }
    if (code < 0) return;  // a prefix of a longer key: binding it would shadow that key
    const int own = nextCode_++;
    if (define_key_sp(sp, sequence.c_str(), own) == OK) tokens_[own] = token;
}

int KeyDecoder::read(bool waitForRest) {
    if (waitForRest) wtimeout(stdscr, escDelayMs_);
    const int c = wgetch(stdscr);
    if (waitForRest) nodelay(stdscr, TRUE);
    return c;
}

void KeyDecoder::dropUnknownSequence(int introducer) {
    // A byte that cannot belong to the sequence ends it and stays a key.
    const auto keep = [this](int c) {
        if (c != ERR) pending_ = c;
    };
    if (introducer == 'O') {
        const int c = read(true);
        if (c < 0x40 || c > 0x7E) keep(c);
        return;
    }
    // Control sequence: parameters and intermediates up to one final byte.
    for (int i = 0; i < LongestSequence; ++i) {
        const int c = read(true);
        if (c >= 0x40 && c <= 0x7E) return;
        if (c < 0x20 || c > 0x3F) {
            keep(c);
            return;
        }
    }
}

std::optional<std::string> KeyDecoder::typedCharacter(int lead) {
    // The terminal sends a typed letter such as é as UTF-8; the program
    // works in the PC code page.
    const int length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t cp = static_cast<char32_t>(lead & (0x3F >> (length - 1)));
    for (int i = 1; i < length; ++i) {
        const int c = read(true);
        if (c < 0x80 || c > 0xBF) {
            // Not UTF-8 after all: the byte stands for itself.
            if (c != ERR) pending_ = c;
            return std::string(1, static_cast<char>(lead));
        }
        cp = (cp << 6) | static_cast<char32_t>(c & 0x3F);
    }
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        if (cp437Glyph(static_cast<std::uint8_t>(byte)) == cp) return std::string(1, static_cast<char>(byte));
    }
    return std::nullopt;
}

std::string KeyDecoder::next() {
    session_.select();
    for (;;) {
        int c = ERR;
        if (pending_) {
            c = *pending_;
            pending_.reset();
        } else {
            c = read(false);
        }
        if (c == ERR) return {};
        if (c == KEY_RESIZE) continue;  // the display follows the size on its own
        if (c == Esc) {
            // ncurses hands back a lone Esc also when what followed matched
            // no key: then the rest is already waiting.
            const int n = read(false);
            if (n == ERR) return "\x1b";
            if (n == '[' || n == 'O') {
                dropUnknownSequence(n);
                continue;
            }
            if (n > 0xFF || n < 0x20 || n == 0x7F) {
                pending_ = n;  // Esc, then a key of its own
                return "\x1b";
            }
            continue;  // Alt + a character: no key of ours
        }
        if (const auto found = tokens_.find(c); found != tokens_.end()) return found->second;
        if (c == 0x7F || c == 0x08) return "\b";
        if (c == '\n' || c == '\r') return "\r";
        if (c >= 0xC2 && c <= 0xF4) {
            const std::optional<std::string> typed = typedCharacter(c);
            if (!typed) continue;  // no such character on the PC
            return *typed;
        }
        if (c >= 0 && c <= 0xFF) return std::string(1, static_cast<char>(c));
        // A key ncurses knows and the vocabulary has not: nothing.
    }
}

std::unique_ptr<InputPump> InputPump::open(int sourceFd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    std::FILE* readEnd = ::fdopen(fds[0], "r");
    if (readEnd == nullptr) {
        ::close(fds[0]);
        ::close(fds[1]);
        return nullptr;
    }
    return std::unique_ptr<InputPump>(new InputPump(sourceFd, readEnd, fds[1]));
}

InputPump::~InputPump() {
    if (writeFd_ >= 0) ::close(writeFd_);
    std::fclose(readEnd_);
}

void InputPump::pump() {
    while (writeFd_ >= 0) {
        if (pending_.empty() && !sourceEnded_) {
            pollfd p{sourceFd_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) return;  // nothing has come
            char buffer[4096];
            const ssize_t n = ::read(sourceFd_, buffer, sizeof buffer);
            if (n > 0) {
                pending_.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                sourceEnded_ = true;
            } else {
                return;
            }
        }
        if (!pending_.empty()) {
            const ssize_t n = ::write(writeFd_, pending_.data(), pending_.size());
            if (n <= 0) return;  // full: ncurses has not caught up yet
            pending_.erase(0, static_cast<std::size_t>(n));
        }
        if (pending_.empty() && sourceEnded_) {
            ::close(writeFd_);
            writeFd_ = -1;
        }
    }
}

CursesKeyboard::CursesKeyboard(const CursesSession& session, InputPump* pump, int escDelayMs)
    : decoder_(session, escDelayMs), pump_(pump) {}

void CursesKeyboard::dropArrived() {
    queue_.clear();
    for (;;) {
        if (pump_ != nullptr) pump_->pump();
        const std::string token = decoder_.next();
        if (token.empty()) break;
        if (token == "\x03" && interrupt_) interrupt_();
    }
    if (pump_ != nullptr && pump_->drained()) closed_ = true;
}

bool CursesKeyboard::fill() {
    if (closed_ && queue_.empty()) return false;
    if (accepting_ && !accepting_()) {
        dropArrived();
        return false;
    }
    if (!queue_.empty()) return true;
    if (pump_ != nullptr) pump_->pump();
    std::string token = decoder_.next();
    if (!token.empty()) {
        queue_.push_back(std::move(token));
        return true;
    }
    if (pump_ != nullptr && pump_->drained()) closed_ = true;
    return false;
}

std::string CursesKeyboard::read() {
    if (!fill()) return closed_ ? std::string(1, '\x1b') : std::string();
    std::string token = std::move(queue_.front());
    queue_.pop_front();
    return token;
}

bool CursesKeyboard::keyWaiting() { return fill(); }

}  // namespace k7q
