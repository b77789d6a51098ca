/*
 * Shared console helpers: key waits, message boxes, number formatting, hex entry and
 * case-insensitive file lookup. A message box goes through showMessage, which saves the current
 * colours and cursor into console.msgSlots for its row and draws the text; MsgBox then waits for a
 * key or pauses, and removeMessage blanks the row and puts the saved colours and cursor back. File
 * lookup resolves the folder part by part with resolveFolder, then resolveFile takes the exact
 * plain file or, failing that, the smallest name the pattern matches; FileExists checks the found
 * name against the tail of what was asked.
 */
#include "console/console_helpers.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "console/program_exit.h"

namespace k7q {

namespace fs = std::filesystem;

namespace {

// 78 columns from column 2: the leading blank plus at most MsgTextMax (77) characters of text.
constexpr int MsgLineWidth = MsgTextMax + 1;  // a blank, the text, blanks: columns 2 to 79
// ClearRow and removeMessage start at column 1, so 79 blanks cover columns 1 to 79.
constexpr int RowBlanks = 79;     // column 80 is never written, so nothing wraps or scrolls

char upperChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upperText(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = upperChar(c);
    return out;
}

// Wildcards as operators know them: * any run, ? one character; letters
// compared without regard to case.
bool wildcardMatch(std::string_view pattern, std::string_view name) {
    // Matches greedily and backtracks: starP and starN remember the last * and the name position
    // it was tried from, so a later mismatch lets that star take one more character.
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t starP = std::string_view::npos;
    std::size_t starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || upperChar(pattern[p]) == upperChar(name[n]))) {
            ++p;
            ++n;
        } else if (starP != std::string_view::npos) {
            // Example: pattern A*C against abxc; C fails on b and on x, each failure moving starN
            // on by one, until C meets c and pattern and name end together.
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // A name used up with pattern left over matches only if the rest is all stars.
    return p == pattern.size();
}

bool isDirectory(const fs::path& p) {
    // Any error, such as a missing path, counts as not a directory instead of throwing.
    std::error_code ec;
    return fs::is_directory(p, ec);
}

}  // namespace

// A folder that exists as written is taken as it stands; otherwise each part that does not exist
// as written is looked up among the entries of the folder built so far, letter case ignored.
std::optional<fs::path> resolveFolder(const fs::path& folder) {
    if (folder.empty()) return fs::path(".");
    if (isDirectory(folder)) return folder;
    fs::path found;
    for (const fs::path& part : folder) {
        const std::string name = part.string();
        // The root part of an absolute path is kept as given and not searched for.
        if (found.empty() && folder.has_root_path() && part == folder.root_path()) {
            found = part;
            continue;
        }
        if (name.empty()) continue;  // trailing separator
        // A relative path is searched from the current folder.
        const fs::path base = found.empty() ? fs::path(".") : found;
        if (name == "." || name == ".." || isDirectory(base / part)) {
            found = found.empty() ? part : found / part;
            continue;
        }
        std::error_code ec;
        fs::directory_iterator it(base, ec);
        std::optional<std::string> match;
        // An error while listing ends the scan with what was found so far.
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string entry = it->path().filename().string();
            if (upperText(entry) != upperText(name) || !isDirectory(it->path())) continue;
            // When several entries differ only in case, the smallest name wins, so the pick does
            // not depend on listing order.
            if (!match || entry < *match) match = entry;
        }
        // One part that matches nothing makes the whole folder missing.
        if (!match) return std::nullopt;
        found = found.empty() ? fs::path(*match) : found / *match;
    }
    return found;
}

namespace {

// Files whose name starts with a dot are never found, whether named exactly or matched by a
// pattern.
bool isPlainFile(const fs::path& p) {
    if (p.filename().string().starts_with('.')) return false;  // hidden
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

std::string upperKey(std::string_view key) { return upperText(key); }

std::string WaitKey(Console& console) {
    for (;;) {
        // The sleep comes before each read, so even a key already waiting is returned only after
        // 10 ms.
        console.clock.sleepMs(10);
        // readKey gives Esc on a closed keyboard, so closed input ends the wait at once.
        std::string key = readKey(console);
        if (!key.empty()) return key;
        // A held signal: nobody is waited for, the wait is passed as by Esc.
        if (heldSignal(console) != 0) return std::string(KeyEsc);
    }
}

void PressAnyKey(Console& console) {
    Screen& screen = console.screen;
    screen.newLine();
    screen.printLine("Press any key to continue");
    screen.newLine();
    // The key is taken and discarded.
    WaitKey(console);
}

namespace {

// Puts the message on row and returns the slot that remembers what it covered.
MsgSlot& showMessage(Console& console, int row, int background, int foreground, std::string_view text) {
    Screen& screen = console.screen;
    // The slots cover the screen's rows only; a row outside is drawn where the
    // screen would put it anyway.
    row = std::clamp(row, 1, ScreenRows);
    // Index 1 to ScreenRows in the array of ScreenRows + 1 slots; slot 0 is not used here.
    MsgSlot& slot = console.msgSlots[static_cast<std::size_t>(row)];
    console.lastMessage = std::string(text);
    // Saved before the colours change, so removeMessage can restore the caller's colours and
    // cursor.
    slot = MsgSlot{screen.foreground(), screen.background(), screen.row(), screen.column()};

    const int length = static_cast<int>(std::min<std::size_t>(text.size(), MsgLineWidth));
    std::string line = " ";
    // The text is cut at 77 characters and the line padded with blanks to 78.
    line += text.substr(0, MsgLineWidth - 1);
    line.resize(MsgLineWidth, ' ');

    screen.setColours(foreground, background);
    screen.locate(row, 2);
    screen.print(line);
    // The text starts at column 3, so its last character is at column length + 2 and the cursor
    // goes one blank past it: a 10-character text ends at column 12 and the cursor stands at 14.
    // From 76 on it stays where the print left it.
    if (length < 76) screen.locate(row, length + 4);
    return slot;
}

void removeMessage(Console& console, int row, const MsgSlot& slot) {
    Screen& screen = console.screen;
    // The saved colours go back first, so the blanks take the colours in use before the message;
    // the row up to column 79 is blanked, not restored.
    screen.setColours(slot.fg, slot.bg);
    screen.locate(std::clamp(row, 1, ScreenRows), 1);
    screen.print(std::string(RowBlanks, ' '));
    screen.locate(slot.row, slot.column);
}

}  // namespace

std::string MsgBox(Console& console, int row, int background, int foreground, std::string_view text,
                   int waitMs) {
    // The slot lives in console.msgSlots, so the reference stays valid through the wait.
    const MsgSlot& slot = showMessage(console, row, background, foreground, text);
    std::string key;
    if (waitMs == 0) {
        key = WaitKey(console);
        // Home clears the screen and ends the program; the message is not removed first.
        if (key == KeyHome) {
            ResetScreen(console);
            throw ProgramExit{"home"};
        }
    } else {
        // A key pressed during the pause is taken by the single read afterwards; none gives an
        // empty key, a closed keyboard Esc.
        sleepExactMs(console, waitMs);
        key = readKey(console);
    }
    removeMessage(console, row, slot);
    return key;
}

void ErrNote(Console& console, std::string_view text, int shownMs) {
    // Row 24, white on light red, as ErrMsg shows it.
    const MsgSlot& slot = showMessage(console, 24, LightRed, White, text);
    sleepExactMs(console, shownMs);
    removeMessage(console, 24, slot);
}

std::string fitMessage(std::string_view before, std::string_view name, std::string_view after) {
    constexpr std::string_view Elided = "...";
    const std::size_t around = before.size() + after.size();
    std::string text(before);
    // The name stays whole when everything fits, or when not even the dots would leave room for
    // part of it; the message line then cuts the end.
    if (around + name.size() <= MsgTextMax || around + Elided.size() >= MsgTextMax) {
        text += name;
    } else {
        text += Elided;
        // Keeps the last 77 - around - 3 characters: with 20 characters around a 70-character
        // name, the last 54 follow the dots, 77 in all. The name is longer than that count here,
        // so the subtraction cannot underflow.
        text += name.substr(name.size() - (MsgTextMax - around - Elided.size()));
    }
    text += after;
    return text;
}

void ErrMsg(Console& console, std::string_view text) { MsgBox(console, 24, LightRed, White, text, 0); }

void ErrAlert(Console& console, std::string_view text) { MsgBox(console, 24, LightRed, White, text, 0); }

void ClearRow(Console& console, int row) {
    Screen& screen = console.screen;
    // Blanks in the current colours; the cursor is left at column 1 of the row, which locate
    // clamps to the screen.
    screen.locate(row, 1);
    screen.print(std::string(RowBlanks, ' '));
    screen.locate(row, 1);
}

void ResetScreen(Console& console) {
    // Colours first: clear fills every cell with the current colours.
    console.screen.setColours(LightGrey, console.defaultBackground);
    console.screen.clear();
}

std::string FmtInt(std::int32_t value, int width) {
    if (width <= 0) return {};
    if (value >= 0) {
        // Every 32-bit value fits ten digits.
        if (width < 10) {
            // For widths below 10 a value needing more digits shows as width Es: width 3 gives 042
            // for 42 and EEE for 1000.
            std::int64_t limit = 1;
            for (int i = 0; i < width; ++i) limit *= 10;
            if (value > limit - 1) return std::string(static_cast<std::size_t>(width), 'E');
        }
        std::string digits = std::to_string(value);
        return std::string(static_cast<std::size_t>(width) - digits.size(), '0') + digits;
    }
    // Negative values lose their leading digits silently; there is no overflow mark.
    const std::string digits = std::to_string(-static_cast<std::int64_t>(value));
    // The minus sign takes one column and the lowest width - 1 digits are kept: -12345 in width 4
    // gives -345, -5 gives -005; the 64-bit negation lets INT32_MIN through.
    const std::size_t keep = static_cast<std::size_t>(width - 1);
    std::string tail = digits.size() > keep ? digits.substr(digits.size() - keep) : digits;
    // Appended rather than "-" + ...: g++ 12 takes that for an overlapping copy (-Wrestrict).
    std::string text(keep - tail.size() + 1, '0');
    text[0] = '-';
    return text + tail;
}

std::string hexText(int value, int digits) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    // A width of 0 or less gives an empty string.
    std::string text(static_cast<std::size_t>(std::max(digits, 0)), '0');
    // Unsigned, so a negative value shows its two's-complement bits: -1 with 2 digits gives FF.
    auto v = static_cast<std::uint32_t>(value);
    for (int i = digits - 1; i >= 0; --i, v >>= 4) text[static_cast<std::size_t>(i)] = Digits[v & 0xF];
    return text;
}

std::string trimBlanks(std::string_view text) {
    // Only spaces are trimmed; tabs stay.
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
}

std::int32_t HexStrToInt(Console& console, std::string_view text) {
    // Leading spaces are skipped but trailing ones are not: a trailing space counts as digit 0, so
    // "1F " gives 0x1F0 (496) while " 1F" gives 31.
    const std::size_t start = text.find_first_not_of(' ');
    const std::string_view digits = start == std::string_view::npos ? std::string_view{} : text.substr(start);
    if (digits.empty() || digits.size() > 8) {
        console.screen.printLine("Too long hexa string!");
        console.lastMessage = "Too long hexa string!";
        throw ProgramExit{"hex"};
    }
    std::uint32_t value = 0;
    for (const char c : digits) value = value * 16 + static_cast<std::uint32_t>(std::max(hexDigit(c), 0));
    // Eight digits fill all 32 bits: FFFFFFFF gives -1.
    return static_cast<std::int32_t>(value);
}

std::optional<fs::path> resolveFile(std::string_view path) {
    if (path.empty()) return std::nullopt;
    const fs::path given{std::string(path)};
    const std::string pattern = given.filename().string();
    if (pattern.empty()) return std::nullopt;  // names a folder

    // The folder part is looked up case-insensitively; a bare name is looked for in the current
    // folder.
    const std::optional<fs::path> folder = resolveFolder(given.parent_path());
    if (!folder) return std::nullopt;

    // A bare name comes back without a folder prefix; otherwise the found folder's spelling is
    // used.
    const fs::path base = given.parent_path().empty() ? fs::path() : *folder;
    const bool wildcard = pattern.find_first_of("*?") != std::string::npos;
    // The exact check honours case; a name that differs only in case falls to the scan, where
    // wildcardMatch compares letters case-insensitively, so LOG.TXT finds log.txt.
    if (!wildcard && isPlainFile(*folder / pattern)) return base / pattern;

    // The smallest matching name, so that a search gives the same file on
    // every run whatever order the folder lists its entries in.
    std::error_code ec;
    fs::directory_iterator it(*folder, ec);
    std::optional<std::string> match;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (!wildcardMatch(pattern, entry) || !isPlainFile(it->path())) continue;
        if (!match || entry < *match) match = entry;
    }
    if (!match) return std::nullopt;
    return base / *match;
}

bool FileExists(std::string_view path) {
    const std::optional<fs::path> found = resolveFile(path);
    if (!found) return false;
    // The found name is held against the end of what was asked for, so a
    // wildcard only succeeds where its tail happens to spell the found name.
    const std::string name = found->filename().string();
    // Example: *.log finding a.log compares *.LOG with A.LOG and fails; a.LOG finding a.log
    // succeeds.
    const std::string_view tail = path.size() > name.size() ? path.substr(path.size() - name.size()) : path;
    return upperText(tail) == upperText(name);
}

}  // namespace k7q
