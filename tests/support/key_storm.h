#pragma once
// Keys as the keyboard gives them, and random streams of them for the storms:
// extended keys, command letters, Enter and Backspace, typed lines and raw
// bytes, all drawn from a fixed seed so that a failure reproduces.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace k7q::test {

// Keys as the keyboard gives them (before upper-casing).
inline const std::string Up = "\xFF\x48";
inline const std::string Down = "\xFF\x50";
inline const std::string Left = "\xFF\x4B";
inline const std::string Right = "\xFF\x4D";
inline const std::string PgUp = "\xFF\x49";
inline const std::string PgDn = "\xFF\x51";
inline const std::string Home = "\xFF\x47";
inline const std::string End = "\xFF\x4F";
inline const std::string CtrlPgUp = "\xFF\x84";
inline const std::string CtrlPgDn = "\xFF\x76";
inline const std::string CtrlHome = "\xFF\x77";
inline const std::string CtrlEnd = "\xFF\x75";
inline const std::string CtrlUp = "\xFF\x8D";
inline const std::string CtrlDown = "\xFF\x91";
inline const std::string ShiftF2 = "\xFF\x55";
inline const std::string ShiftF3 = "\xFF\x56";
inline const std::string ShiftF4 = "\xFF\x57";
inline const std::string Esc = "\x1B";

// Every extended key a screen reacts to, and a few that none does (F1,
// Insert, Delete).
inline const std::vector<std::string> StormExtendedKeys = {
    Up,       Down,     Left,    Right,   PgUp,    PgDn,       Home,       End,       CtrlUp,    CtrlDown,
    CtrlPgUp, CtrlPgDn, CtrlHome, CtrlEnd, ShiftF2, ShiftF3, ShiftF4, "\xFF\x3B", "\xFF\x52", "\xFF\x53"};

class KeyStorm {
public:
    // commands: the letters drawn as single keys; forbidden: bytes that a
    // random byte never is (they come out as 'x').
    KeyStorm(std::uint32_t seed, std::string commands, std::string forbidden = "")
        : rng_(seed), commands_(std::move(commands)), forbidden_(std::move(forbidden)) {}

    // Tokens, each one a key: extended keys, command letters, Enter and
    // Backspace, typed lines (addresses, values, file names) and raw bytes.
    std::vector<std::string> tokens(int count) {
        std::vector<std::string> out;
        while (static_cast<int>(out.size()) < count) {
            const int kind = pick(100);
            if (kind < 35) {
                out.push_back(StormExtendedKeys[static_cast<std::size_t>(pick(static_cast<int>(StormExtendedKeys.size())))]);
            } else if (kind < 55) {
                out.emplace_back(1, commands_[static_cast<std::size_t>(pick(static_cast<int>(commands_.size())))]);
            } else if (kind < 60) {
                out.emplace_back(pick(2) ? "\r" : "\b");
            } else if (kind < 85) {
                for (const char c : line()) out.emplace_back(1, c);
                out.emplace_back("\r");
            } else {
                char c = static_cast<char>(pick(256));
                if (forbidden_.find(c) != std::string::npos) c = 'x';
                out.emplace_back(1, c);
            }
        }
        return out;
    }

private:
    int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }

    std::string line() {
        static const std::string Names[] = {"a", "7", "big", "x.bin", "A.BIN"};
        if (pick(5) == 0) return Names[pick(5)];
        static const std::string Alphabet = "0123456789ABCDEFabcdef x.";
        const int lengths[] = {0, 1, 2, 3, 4, 4, 5, 8, 9};  // ranges up to 1 MB, now and then past 24 bits
        const int length = lengths[pick(9)];
        std::string text;
        for (int k = 0; k < length; ++k) text += Alphabet[static_cast<std::size_t>(pick(static_cast<int>(Alphabet.size())))];
        return text;
    }

    std::mt19937 rng_;
    std::string commands_;
    std::string forbidden_;
};

}  // namespace k7q::test
