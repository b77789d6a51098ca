/*
 * Mirrors screen output into a text stream as a ScreenObserver. It keeps the cursor's row in an
 * 80-byte buffer and writes that row as a line, code page 437 converted to UTF-8 with trailing
 * spaces cut, when the cursor leaves the row, on a line break, on a clear, or on finish.
 */
#include "console/transcript.h"

namespace k7q {

Transcript::Transcript(std::ostream& out) : out_(out), line_(ScreenCols, ' ') {}

void Transcript::printed(std::string_view text) {
    for (const char c : text) {
        line_[static_cast<std::size_t>(column_ - 1)] = c;
        dirty_ = true;
        if (column_ < ScreenCols) {
            ++column_;
        } else {
            // Writing column 80 ends the line, just as the screen wraps: "AB" printed at column 79
            // puts A at 79 and B at 80, then flushes and continues at column 1.
            flush(true);
            nextRow();
        }
    }
}

void Transcript::lineBreak() {
    // Forced, so that a line break on an untouched row still writes an empty line.
    flush(true);
    nextRow();
}

void Transcript::moved(int row, int column) {
    // A move within the same row keeps the buffer, so later text overwrites part of the same line.
    if (row != row_) flush(false);
    row_ = row;
    column_ = column;
}

void Transcript::cleared() {
    flush(false);
    row_ = 1;
    column_ = 1;
}

void Transcript::finish() { flush(false); }

void Transcript::flush(bool evenIfEmpty) {
    if (!dirty_ && !evenIfEmpty) return;
    std::string text = cp437ToUtf8(line_);
    text.erase(text.find_last_not_of(' ') + 1);
    text.push_back('\n');
    out_ << text;
    out_.flush();  // someone may be following the file while the run goes on
    line_.assign(ScreenCols, ' ');
    dirty_ = false;
}

void Transcript::nextRow() {
    column_ = 1;
    if (row_ < ScreenRows) ++row_;
}

}  // namespace k7q
