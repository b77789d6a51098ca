/*
 * Shows a log file or an array of lines in a full-screen window that scrolls both ways.
 * ViewTxtFile turns a job name into the board's log name, refuses a log listed as not written this
 * run, reads the file into lines and passes them to ViewTxtArray. ViewTxtArray draws the title and
 * key help once, then loops: it redraws the position line and the 23 window rows, waits for a key,
 * moves the top line or the horizontal offset, and clamps both. All drawing goes through the
 * console's shared Screen.
 */
#include "console/text_viewer.h"

#include <algorithm>
#include <optional>
#include <sstream>
#include <vector>

#include "console/console_helpers.h"
#include "files/regular_file.h"

namespace k7q {

namespace {

constexpr int WindowRows = 23;  // screen rows 2 to 24
constexpr int WindowCols = 76;  // screen columns 3 to 78
constexpr int TitleCols = ScreenCols - 3;  // a longer title would wrap under the window

// Lines end at CR LF, LF or CR; the end of the file ends the last line.
std::vector<std::string> readLines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    const std::optional<std::string> text = RegularFile::openToRead(path).readAll();
    if (!text) return lines;
    std::istringstream in(*text);
    std::streambuf& buf = *in.rdbuf();
    std::string line;
    bool pending = false;  // characters or a terminator seen since the last stored line
    const auto store = [&] {
        // When the line is all spaces, find_last_not_of returns npos and npos + 1 wraps to 0, so
        // the whole line is erased; only trailing spaces go, and leading ones stay.
        line.erase(line.find_last_not_of(' ') + 1);
        lines.push_back(std::move(line));
        line.clear();
        pending = false;
    };
    // Reading through the stream buffer yields each byte as an int, so bytes above 0x7F stay
    // distinct from eof.
    for (int c = buf.sbumpc(); c != std::char_traits<char>::eof(); c = buf.sbumpc()) {
        if (c == '\r') {
            // Peeks without consuming, so CR LF becomes one break while CR CR gives an empty line
            // between the two.
            if (buf.sgetc() == '\n') buf.sbumpc();
            store();
        } else if (c == '\n') {
            store();
        } else {
            line.push_back(static_cast<char>(c));
            pending = true;
        }
        // Stops once TxtLinesMax lines are stored, dropping the rest of the file and any partial
        // line already collected; this keeps ViewTxtArray's count check from refusing a long log.
        if (lines.size() == static_cast<std::size_t>(TxtLinesMax)) return lines;
    }
    // A file that ends without a terminator still yields its last line, and one that ends in a
    // terminator adds no empty line.
    if (pending) store();
    return lines;
}

void printWindowRow(Screen& screen, int row, std::string_view text, int horizontal) {
    std::string shown(WindowCols, ' ');
    // An offset at or past the line's length leaves the row blank; otherwise at most 76 bytes from
    // the offset are copied, so offset 10 on a 30-byte line shows bytes 10 to 29 followed by 56
    // blanks.
    if (static_cast<std::size_t>(horizontal) < text.size()) {
        const std::string_view part = text.substr(static_cast<std::size_t>(horizontal), WindowCols);
        std::copy(part.begin(), part.end(), shown.begin());
    }
    // Control characters, tabs too, would move the cursor on a real console.
    for (char& c : shown) {
        // The cast keeps bytes 0x80 and above, the code page 437 glyphs, from reading as negative
        // and being blanked.
        if (static_cast<unsigned char>(c) <= 0x20) c = ' ';
    }
    // Each row is padded to the full window width, so it overwrites everything the previous frame
    // drew there.
    screen.locate(row, 3);
    screen.print(shown);
}

}  // namespace

void ViewTxtFile(Console& console, std::string_view job) {
    // The log the channel wrote for this run's board.
    const std::string name = boardLogName(job, console.log.board);
    // What lies under that name is an earlier run's record, not this one's.
    const auto unwritten = console.log.unwritten.find(name);
    if (unwritten != console.log.unwritten.end()) {
        const std::string& reason = unwritten->second;
        const std::string text = fitMessage(" ", name,
                                            isLinkRefusal(reason) ? notWrittenAfter(reason, {}).append(", not shown")
                                                                  : " not shown, not written: " + reason);
        ErrAlert(console, text);
        return;
    }
    // A log that does not exist, or whose name cannot be resolved, ends the viewer without a
    // message.
    if (!FileExists(name)) return;
    const std::optional<std::filesystem::path> path = resolveFile(name);
    if (!path) return;
    const std::vector<std::string> lines = readLines(*path);
    // An empty file gives a count of 0, which ViewTxtArray treats as nothing to show.
    ViewTxtArray(console, "File: " + name, lines, static_cast<int>(lines.size()));
}

void ViewTxtArray(Console& console, std::string_view title, std::span<const std::string> lines, int count) {
    // Zero lines is not an error. A negative count, or one past the array or past TxtLinesMax,
    // gets the overflow box instead.
    if (count == 0) return;
    const int upper = static_cast<int>(std::min<std::size_t>(lines.size(), TxtLinesMax));
    if (count < 1 || count > upper) {
        MsgBox(console, 24, LightRed, White,
               "ViewTxtArray: Txl Array Overflow " + std::string(title) + " " + std::to_string(count) + " " +
                   std::to_string(upper),
               0);
        return;
    }

    std::size_t longestSize = 0;
    for (int n = 1; n <= count; ++n) longestSize = std::max(longestSize, lines[static_cast<std::size_t>(n - 1)].size());
    // Clamped so that converting the longest length to int cannot overflow; the value feeds only
    // the H: display and the horizontal limit.
    const int longest = static_cast<int>(std::min<std::size_t>(longestSize, 0x7FFFFFFF));
    int top = 0;
    int horizontal = 0;

    Screen& screen = console.screen;
    screen.setColours(LightGrey, Blue);
    screen.clear();
    screen.locate(1, 4);
    // At most 77 bytes starting at column 4, which reaches column 80.
    screen.print(title.substr(0, TitleCols));
    screen.locate(1, 66);
    screen.print("V:" + FmtInt(count, 4) + " H:" + FmtInt(longest, 3));
    screen.locate(25, 4);
    screen.print("<Lf><Rg><Home><End> <Up><Dw><Pu><Pd><CtlPu><CtlPd> <ESC>");

    for (;;) {
        screen.setColours(LightGrey, Blue);
        screen.locate(25, 66);
        // Both values are shown one-based, so top 0 and horizontal 0 read as L:1 and P:1.
        screen.print("L:" + FmtInt(top + 1, 4) + " P:" + FmtInt(horizontal + 1, 3));

        screen.setColours(LightGrey, Black);
        for (int i = 1; i <= WindowRows; ++i) {
            const int n = top + i;
            std::string_view text;
            // Rows past the last line keep an empty view and are blanked.
            if (n <= count) {
                if (n < 1 || n > upper) {
                    MsgBox(console, 24, LightRed, White, "ViewTxtArray: Txl Array Rd Overflow" + std::to_string(n), 0);
                    return;
                }
                text = lines[static_cast<std::size_t>(n - 1)];
            }
            printWindowRow(screen, i + 1, text, horizontal);
        }

        const std::string key = upperKey(WaitKey(console));
        if (key == KeyEsc) return;
        // A key that matches none of these leaves both offsets as they are and only causes a
        // redraw.
        if (key == KeyDw) {
            top += 1;
        } else if (key == KeyUp) {
            top -= 1;
        } else if (key == KeyCtlDw) {
            top += 4;
        } else if (key == KeyCtlUp) {
            top -= 4;
        } else if (key == KeyPd) {
            top += WindowRows;
        } else if (key == KeyPu) {
            top -= WindowRows;
        } else if (key == KeyCtlPd) {
            top = count - WindowRows;
        } else if (key == KeyCtlPu) {
            top = 0;
        } else if (key == KeyHome) {
            horizontal = 0;
        } else if (key == KeyEnd) {
            horizontal = longest - WindowCols;
        } else if (key == KeyLf) {
            horizontal -= 1;
        } else if (key == KeyRg) {
            horizontal += 1;
        }

        if (top > count - WindowRows) top = count - WindowRows;
        // Columns work the same way: a longest line of 200 lets horizontal reach 124, showing
        // columns 125 to 200, while lines of 76 bytes or fewer keep it at 0.
        if (horizontal > longest - WindowCols) horizontal = longest - WindowCols;
        if (top < 0) top = 0;
        if (horizontal < 0) horizontal = 0;
    }
}

}  // namespace k7q
