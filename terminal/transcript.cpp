#include "terminal/transcript.h"

namespace k7q {

Transcript::Transcript(std::ostream& out) : out_(out), line_(ScreenCols, ' ') {}

void Transcript::printed(std::string_view text) {
    for (const char c : text) {
        line_[static_cast<std::size_t>(column_ - 1)] = c;
        dirty_ = true;
        if (column_ < ScreenCols) {
            ++column_;
        } else {
            flush(true);
            nextRow();
        }
    }
}

void Transcript::lineBreak() {
    flush(true);
    nextRow();
}

void Transcript::moved(int row, int column) {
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

void Transcript::draw(const Screen&) {
    if (!dirty_) return;
    const std::string text = lineText();
    if (text == written_) return;
    if (text.rfind(written_, 0) == 0) {
        write(text.substr(written_.size()));
    } else {
        write((written_.empty() ? "" : "\n") + text);
    }
    written_ = text;
}

std::string Transcript::lineText() const {
    std::string text = cp437ToUtf8(line_);
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

void Transcript::write(const std::string& text) {
    // An output that failed once (a closed pipe, a full disk) gets nothing
    // more: the run goes on without it.
    if (!out_) return;
    out_ << text;
    out_.flush();  // someone may be following the file while the run goes on
}

void Transcript::flush(bool evenIfEmpty) {
    const std::string text = lineText();
    if (!written_.empty()) {
        if (text.rfind(written_, 0) == 0) {
            write(text.substr(written_.size()) + "\n");
        } else {
            // Appended rather than "\n" + ...: g++ 12 takes that for an overlapping copy (-Wrestrict).
            std::string piece(1, '\n');
            if (!text.empty() || evenIfEmpty) piece += text + "\n";
            write(piece);
        }
    } else if (dirty_ || evenIfEmpty) {
        write(text + "\n");
    }
    line_.assign(ScreenCols, ' ');
    dirty_ = false;
    written_.clear();
}

void Transcript::nextRow() {
    column_ = 1;
    if (row_ < ScreenRows) ++row_;
}

}  // namespace k7q
