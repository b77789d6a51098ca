#pragma once
// Terminal input to key tokens: ncurses decodes the escape sequences of the
// terminal type, this maps what it returns onto the PC key vocabulary (0xFF +
// BIOS extended code, or one character).

#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "console/keyboard.h"

struct screen;  // ncurses' SCREEN

namespace k7q {

class CursesSession;

// Binds the keys of one ncurses screen. Modified keys are looked up by their
// terminfo names; the xterm sequences a type lacks are added, so each key has
// its own token whatever the terminal type says.
class KeyDecoder {
public:
    KeyDecoder(const CursesSession& session, int escDelayMs = 25);

    // The next token from what has arrived; empty when nothing has. Sequences
    // nobody knows are dropped whole, never handed on as characters.
    std::string next();

private:
    void bindName(const char* capName, std::string_view token);
    void bindSequence(const std::string& sequence, std::string_view token);
    int read(bool waitForRest);
    void dropUnknownSequence(int introducer);
    std::optional<std::string> typedCharacter(int lead);

    const CursesSession& session_;
    int escDelayMs_;
    std::map<int, std::string> tokens_;
    int nextCode_;
    std::optional<int> pending_;  // read ahead after an Esc
};

// Standard input that is not the terminal (a file, a pipe) fed to ncurses
// through a pipe of our own, so that its end can be told apart from "no key
// yet", which ncurses cannot do.
class InputPump {
public:
    // Null when no pipe could be made.
    static std::unique_ptr<InputPump> open(int sourceFd);
    ~InputPump();
    InputPump(const InputPump&) = delete;
    InputPump& operator=(const InputPump&) = delete;

    // The end ncurses reads from.
    std::FILE* readEnd() const { return readEnd_; }
    // Moves what has arrived on to ncurses, without waiting.
    void pump();
    // The source has ended and all of it was passed on.
    bool drained() const { return writeFd_ < 0; }

private:
    InputPump(int sourceFd, std::FILE* readEnd, int writeFd) : sourceFd_(sourceFd), readEnd_(readEnd), writeFd_(writeFd) {}
    int sourceFd_;
    std::FILE* readEnd_;
    int writeFd_;
    bool sourceEnded_ = false;
    std::string pending_;
};

// The keyboard of a run: tokens decoded ahead into a small queue, so that
// keyWaiting() can leave the key waiting.
class CursesKeyboard final : public Keyboard {
public:
    // pump: set when the keys come from a non-terminal input; its end closes
    // the keyboard.
    CursesKeyboard(const CursesSession& session, InputPump* pump, int escDelayMs = 25);

    std::string read() override;
    bool keyWaiting() override;
    bool closed() const override { return closed_; }
    // While accepting() says no, keys that arrive are dropped, not kept for
    // later (the terminal too small to show what they would answer); a
    // dropped Ctrl+C calls interrupt(), the one way out that needs no screen.
    void setGate(std::function<bool()> accepting, std::function<void()> interrupt = {}) {
        accepting_ = std::move(accepting);
        interrupt_ = std::move(interrupt);
    }

private:
    bool fill();
    void dropArrived();

    KeyDecoder decoder_;
    InputPump* pump_;
    std::function<bool()> accepting_;
    std::function<void()> interrupt_;
    std::deque<std::string> queue_;
    bool closed_ = false;
};

// The keyboard when no terminal type could be opened: nothing ever comes.
class ClosedKeyboard final : public Keyboard {
public:
    std::string read() override { return std::string(1, '\x1b'); }
    bool keyWaiting() override { return false; }
    bool closed() const override { return true; }
};

}  // namespace k7q
