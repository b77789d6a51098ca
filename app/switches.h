#pragma once
// The command line's arguments as this program knows them: the switches of
// the jobs, the value switches whose values keep their letter case, and
// whatever else was typed.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace k7q {

// One switch the program knows, as --help shows it.
struct SwitchHelp {
    std::string_view name;   // "/C", "/IMAGE=" (a value switch ends in '='), "--list"
    std::string_view value;  // what follows a value switch's '=' in the help: "<path>"
    std::string_view help;   // lines joined by '\n'
};

// Every switch, in --help's order; --help is made from this table.
inline constexpr SwitchHelp KnownSwitches[] = {
    {"/C", "", "compare the flash with the image named in K7qBas_SPI.cfg"},
    {"/F", "", "program the flash from the image and verify it, after a\nquestion"},
    {"/SURE", "", "with /F: no question"},
    {"/COND", "", "with /F or /C: skip programming or checking when the board\nalready runs the image's RbfID"},
    {"/RESET", "", "pulse the XT bus reset so the board applies its\nconfiguration; with /F only after a successful update"},
    {"/MENU", "", "open the service menu"},
    {"/BOARD=", "<n>",
     "work on board n as --list numbers them, or on the board at a\nPCI address (0000:03:00.0); without it the first board, 0"},
    {"/ERRORLEVEL", "",
     "end with a status telling the outcome: 0 success, 1 errors\nfound, 2 could not start or refused, 3 user abort, "
     "4 ended by\na signal (without it the status is 0, a signal ending aside);\nan argument that is no switch then "
     "ends the run with status 2"},
    {"/IMAGE=", "<path>",
     "the image to use instead of the one K7qBas_SPI.cfg names\n(a relative path counts from the current folder)"},
    {"/OUTCOME=", "<file>", "when the run ends, write a JSON record of it to <file>"},
    {"--help", "", "print this text and end"},
    {"--version", "", "print the version and end"},
    {"--list", "",
     "print each board's index, PCI address and running RbfID, or\n\"in use\" when another copy holds it, and end"},
    {"--history", "[=N]",
     "print the newest 20 (or N) runs recorded in\nK7qBas_SPI.history and end; with /BOARD= one board's runs,\nwith --json one JSON object per line"},
    {"--history-log=", "<id>", "print the log the run with that id wrote, and end"},
    {"--json", "", "with --history: one JSON object per line"},
};

// The texts the jobs' matching searches the joined, upper-cased arguments for.
inline constexpr std::string_view SearchTexts[] = {"/C ", "/F ", "/COND", "/SURE", "/RESET", "/MENU", "/ERRORLEVEL"};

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

// Whether arg is the switch name, in any letter case.
bool isSwitch(std::string_view arg, std::string_view name);

// Whether an argument is one of the known switches (any letter case; a value
// switch with whatever value).
bool isKnownSwitch(std::string_view arg);

// "unknown switch /X" or "unknown switches /X, -h"; empty when none.
std::string unknownSwitchText(std::span<const std::string> unknown);

// What the jobs' matching made of the unknown arguments, for the closing
// line: "/RESETX read as /RESET", "unknown switch /X ignored"; empty when
// there are none.
std::string unknownArgumentsNote(std::span<const std::string> unknown);

// Why a value switch's value cannot be used ("/OUTCOME= names no file"),
// found before anything else; empty when every value given can be.
// startFolder is where relative paths count from.
std::string valueSwitchProblem(const Switches& switches, const std::filesystem::path& startFolder);
// The part of it for /OUTCOME='s value: why no record can be written there.
std::string outcomeProblem(const std::string& value, const std::filesystem::path& startFolder);

// The program's name and its arguments as a shell would take them back:
// an argument holding blanks or quotes in single quotes.
std::string commandAsTyped(std::span<const std::string> args);

}  // namespace k7q
