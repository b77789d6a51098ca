/*
 * Keeps the screen as a grid of cells with a cursor and current colours. Printing writes each byte
 * at the cursor in the current colours, wraps after column ScreenCols and scrolls the grid up at
 * the bottom row. Every public change bumps version_ and, when an observer is set, reports the
 * change to it.
 */
#include "console/screen.h"

#include <algorithm>

namespace k7q {

Screen::Screen() { clear(); }

void Screen::clear() {
    // Cells take the current colours, so colours must be set before clearing.
    for (auto& line : cells_) line.fill(Cell{' ', fg_, bg_});
    row_ = 1;
    column_ = 1;
    ++version_;
    if (observer_) observer_->cleared();
}

void Screen::locate(int row, int column) {
    row_ = std::clamp(row, 1, ScreenRows);
    column_ = std::clamp(column, 1, ScreenCols);
    ++version_;
    if (observer_) observer_->moved(row_, column_);
}

// Only the low 4 bits are kept: 17 becomes 1.
void Screen::setForeground(int fg) { fg_ = static_cast<std::uint8_t>(fg & 15); }
void Screen::setBackground(int bg) { bg_ = static_cast<std::uint8_t>(bg & 15); }

void Screen::setColours(int fg, int bg) {
    setForeground(fg);
    setBackground(bg);
}

void Screen::showCursor(bool visible) {
    cursorVisible_ = visible;
    ++version_;
}

void Screen::print(std::string_view text) {
    if (text.empty()) return;
    for (const char c : text) put(static_cast<std::uint8_t>(c));
    // version_ rises once per print, not per character, and the observer gets the whole text.
    ++version_;
    if (observer_) observer_->printed(text);
}

void Screen::newLine() {
    advanceRow();
    ++version_;
    if (observer_) observer_->lineBreak();
}

void Screen::printLine(std::string_view text) {
    print(text);
    newLine();
}

// Out-of-range coordinates are clamped to the nearest edge, not rejected.
const Cell& Screen::cell(int row, int column) const {
    return cells_[static_cast<std::size_t>(std::clamp(row, 1, ScreenRows) - 1)]
                 [static_cast<std::size_t>(std::clamp(column, 1, ScreenCols) - 1)];
}

std::string Screen::rowText(int row) const {
    std::string text;
    text.reserve(ScreenCols);
    for (int c = 1; c <= ScreenCols; ++c) text.push_back(static_cast<char>(cell(row, c).ch));
    return text;
}

void Screen::put(std::uint8_t ch) {
    cells_[static_cast<std::size_t>(row_ - 1)][static_cast<std::size_t>(column_ - 1)] = Cell{ch, fg_, bg_};
    // Writing the last column moves the cursor to column 1 of the next row, scrolling at the
    // bottom.
    if (column_ < ScreenCols) {
        ++column_;
    } else {
        advanceRow();
    }
}

void Screen::advanceRow() {
    column_ = 1;
    if (row_ < ScreenRows) {
        ++row_;
    } else {
        scrollUp();
    }
}

void Screen::scrollUp() {
    std::move(cells_.begin() + 1, cells_.end(), cells_.begin());
    // The new bottom row is blank in the current colours; scrolling alone does not notify the
    // observer.
    cells_.back().fill(Cell{' ', fg_, bg_});
}

}  // namespace k7q
