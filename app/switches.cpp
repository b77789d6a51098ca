/*
 * Splits the command line into the three value switches and everything else. The value switches
 * keep their letter case and stay out of the jobs' matching; every other argument goes to matched,
 * and also to unknown when it is no known switch. Names are compared by ASCII upper-casing: value
 * switches by prefix, the others by their whole text. unknownArgumentsNote then tells, for each
 * unknown argument, which of the jobs' search texts it still contains.
 */
#include "app/switches.h"

#include <algorithm>

namespace k7q {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view ImageSwitch = "/IMAGE=";
constexpr std::string_view OutcomeSwitch = "/OUTCOME=";
constexpr std::string_view BoardSwitch = "/BOARD=";

// Upper-cases only ASCII a to z, so the result does not depend on the locale.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool startsWithLetters(std::string_view text, std::string_view prefix) {
    // Compares only the first prefix.size() characters, in any case, so "/image=X.rbf" starts with
    // "/IMAGE=".
    return text.size() >= prefix.size() && isSwitch(text.substr(0, prefix.size()), prefix);
}

bool isValueSwitch(std::string_view name) { return name.ends_with('='); }

// The search texts an argument holds, as the jobs' matching finds them: the
// argument upper-cased with the blank that follows it on the command line.
std::vector<std::string_view> searchTextsIn(std::string_view arg) {
    // Upper-casing and a trailing blank let "/C " match an argument that ends in C: "/c" becomes
    // "/C " and matches, "/CX" becomes "/CX " and does not, while "/CONDX" still contains "/COND".
    std::string text(arg);
    for (char& c : text) c = upper(c);
    text += ' ';
    std::vector<std::string_view> found;
    for (const std::string_view search : SearchTexts)
        if (text.find(search) != std::string::npos) found.push_back(search);
    return found;
}

std::string joinedList(std::span<const std::string> items, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) text += (i > 0 ? std::string(separator) : "") + items[i];
    return text;
}

}  // namespace

bool isSwitch(std::string_view arg, std::string_view name) {
    return arg.size() == name.size() &&
           std::equal(arg.begin(), arg.end(), name.begin(), [](char x, char y) { return upper(x) == upper(y); });
}

bool isKnownSwitch(std::string_view arg) {
    // A value switch such as "/IMAGE=" matches any argument beginning with it, whatever the value;
    // the others must match whole.
    return std::ranges::any_of(KnownSwitches, [&](const SwitchHelp& known) {
        return isValueSwitch(known.name) ? startsWithLetters(arg, known.name) : isSwitch(arg, known.name);
    });
}

Switches readSwitches(std::span<const std::string> args) {
    Switches switches;
    for (const std::string& arg : args) {
        // Value switches are tested first, and a later one overwrites an earlier one: "/IMAGE=a
        // /IMAGE=b" leaves image as "b".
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
    return (unknown.size() == 1 ? "unknown switch " : "unknown switches ") + joinedList(unknown, ", ");
}

std::string unknownArgumentsNote(std::span<const std::string> unknown) {
    std::vector<std::string> ignored;
    std::vector<std::string> readAs;
    for (const std::string& arg : unknown) {
        const std::vector<std::string_view> found = searchTextsIn(arg);
        if (found.empty()) {
            ignored.push_back(arg);
            continue;
        }
        std::vector<std::string> names;
        // Keeps each search text up to its first blank, so "/C " is named "/C".
        for (const std::string_view search : found) names.emplace_back(search.substr(0, search.find(' ')));
        // For example, "/resetx" upper-cases to "/RESETX ", which contains "/RESET", giving
        // "/resetx read as /RESET".
        readAs.push_back(arg + " read as " + joinedList(names, " and "));
    }
    // Ignored arguments come first as one phrase, then each "read as" text, all joined by "; ".
    std::string note = ignored.empty() ? std::string() : unknownSwitchText(ignored) + " ignored";
    for (const std::string& text : readAs) note += (note.empty() ? "" : "; ") + text;
    return note;
}

std::string outcomeProblem(const std::string& value, const fs::path& startFolder) {
    if (value.empty()) return "/OUTCOME= names no file";
    // A relative value counts from startFolder; an absolute one replaces it under path's
    // operator/, and lexically_normal removes "." and "..".
    const fs::path path = (startFolder / value).lexically_normal();
    std::error_code ec;
    // A value ending in a separator, such as "logs/", normalizes to an empty file name and counts
    // as a folder, as does an existing directory; ec keeps a failed check from throwing.
    if (path.filename().empty() || fs::is_directory(path, ec))
        return "/OUTCOME=" + value + " names a folder, not a file";
    const fs::path folder = path.parent_path();
    // Only the folder must already exist; the file itself need not.
    if (!fs::is_directory(folder, ec)) return "/OUTCOME=" + value + ": folder " + folder.string() + " not found";
    return {};
}

std::string valueSwitchProblem(const Switches& switches, const fs::path& startFolder) {
    // Checked in the order image, board, outcome, and only the first problem is returned.
    if (switches.image && switches.image->empty()) return "/IMAGE= names no image";
    if (switches.board && switches.board->empty()) return "/BOARD= names no board";
    if (switches.outcome) return outcomeProblem(*switches.outcome, startFolder);
    return {};
}

std::string commandAsTyped(std::span<const std::string> args) {
    std::string line = "K7qBas_SPI";
    for (const std::string& arg : args) {
        line += ' ';
        // An argument is left bare only when it is non-empty and holds none of these shell
        // characters; an empty argument becomes ''.
        const bool plain = !arg.empty() && arg.find_first_of(" \t\n'\"\\$`*?;&|<>()") == std::string::npos;
        if (plain) {
            line += arg;
            continue;
        }
        line += '\'';
        // Each single quote becomes '\'', which closes the quotes, adds an escaped quote and
        // reopens them: it's becomes 'it'\''s'.
        for (const char c : arg) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += '\'';
    }
    return line;
}

}  // namespace k7q
