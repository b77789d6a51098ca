#include "app/switches.h"

#include <algorithm>

namespace k7q {
namespace {

constexpr std::string_view PlainSwitches[] = {
    "/C", "/F", "/SURE", "/COND", "/RESET", "/MENU", "/ERRORLEVEL", "--help", "--version", "--list",
};

constexpr std::string_view ImageSwitch = "/IMAGE=";
constexpr std::string_view OutcomeSwitch = "/OUTCOME=";
constexpr std::string_view BoardSwitch = "/BOARD=";

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool sameLetters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return upper(x) == upper(y);
           });
}

bool startsWithLetters(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && sameLetters(text.substr(0, prefix.size()), prefix);
}

}  // namespace

bool isKnownSwitch(std::string_view arg) {
    if (std::ranges::any_of(PlainSwitches, [&](std::string_view known) { return sameLetters(arg, known); })) return true;
    return startsWithLetters(arg, ImageSwitch) || startsWithLetters(arg, OutcomeSwitch) ||
           startsWithLetters(arg, BoardSwitch);
}

Switches readSwitches(std::span<const std::string> args) {
    Switches switches;
    for (const std::string& arg : args) {
        if (startsWithLetters(arg, ImageSwitch)) {
            switches.image = arg.substr(ImageSwitch.size());
        } else if (startsWithLetters(arg, OutcomeSwitch)) {
            switches.outcome = arg.substr(OutcomeSwitch.size());
        } else if (startsWithLetters(arg, BoardSwitch)) {
            switches.board = arg.substr(BoardSwitch.size());
        } else {
            switches.matched.push_back(arg);
            if (!isKnownSwitch(arg)) switches.unknown.push_back(arg);
        }
    }
    return switches;
}

std::string unknownSwitchText(std::span<const std::string> unknown) {
    if (unknown.empty()) return {};
    std::string text = unknown.size() == 1 ? "unknown switch " : "unknown switches ";
    for (std::size_t i = 0; i < unknown.size(); ++i) text += (i > 0 ? ", " : "") + unknown[i];
    return text;
}

std::string commandAsTyped(std::span<const std::string> args) {
    std::string line = "K7qBas_SPI";
    for (const std::string& arg : args) {
        line += ' ';
        const bool plain = !arg.empty() && arg.find_first_of(" \t\n'\"\\$`*?;&|<>()") == std::string::npos;
        if (plain) {
            line += arg;
            continue;
        }
        line += '\'';
        for (const char c : arg) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += '\'';
    }
    return line;
}

}  // namespace k7q
