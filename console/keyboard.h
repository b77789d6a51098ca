#pragma once
// Keyboard seam. A key token is empty (no key), one character, or 0xFF
// followed by the PC extended code of the key.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace k7q {

class Clock;

class Keyboard {
public:
    virtual ~Keyboard() = default;
    // Non-blocking: the next token, or empty when none is waiting. Once the
    // keyboard is closed every read yields Esc, so an unattended run ends.
    virtual std::string read() = 0;
    // True when a key is waiting; the key stays waiting for the next read.
    // A closed keyboard has nothing waiting: pauses run their full length.
    virtual bool keyWaiting() = 0;
    // No key will ever come again (scripted input exhausted, input at its end).
    virtual bool closed() const = 0;
};

// Keys of a test or a demo, each optionally due at a given virtual time.
class ScriptedKeyboard final : public Keyboard {
public:
    explicit ScriptedKeyboard(const Clock& clock) : clock_(clock) {}

    void push(std::string token, std::int64_t dueMs = 0);
    // One token per character, e.g. type("Y\r").
    void type(std::string_view text, std::int64_t dueMs = 0);

    std::string read() override;
    bool keyWaiting() override;
    bool closed() const override { return pending_.empty(); }
    std::size_t remaining() const { return pending_.size(); }

private:
    struct Pending {
        std::string token;
        std::int64_t dueMs;
    };
    const Clock& clock_;
    std::deque<Pending> pending_;
};

}  // namespace k7q
