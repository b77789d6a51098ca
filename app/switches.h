#pragma once
// The command line's arguments as this program knows them: the switches of
// the jobs, the value switches whose values keep their letter case, and
// whatever else was typed.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace k7q {

struct Switches {
    // Values of /IMAGE=, /OUTCOME= and /BOARD= as typed (the last one given
    // wins); unset when the switch is absent.
    std::optional<std::string> image;
    std::optional<std::string> outcome;
    std::optional<std::string> board;
    // The arguments the jobs' switch matching sees: all but the value
    // switches, whose paths could hold "/C " or "/MENU".
    std::vector<std::string> matched;
    // Arguments that are no known switch, as typed.
    std::vector<std::string> unknown;
};

Switches readSwitches(std::span<const std::string> args);

// Whether an argument is one of the known switches (any letter case; a value
// switch with whatever value).
bool isKnownSwitch(std::string_view arg);

// "unknown switch /X" or "unknown switches /X, -h"; empty when none.
std::string unknownSwitchText(std::span<const std::string> unknown);

// The program's name and its arguments as a shell would take them back:
// an argument holding blanks or quotes in single quotes.
std::string commandAsTyped(std::span<const std::string> args);

}  // namespace k7q
