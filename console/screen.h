#pragma once
// The 80 x 25 text console as the program sees it: the single source of truth
// for what a person is shown. Terminal and transcript only mirror it.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace k7q {

inline constexpr int ScreenRows = 25;
inline constexpr int ScreenCols = 80;

// PC text palette indices.
enum Colour : std::uint8_t {
    Black = 0, Blue = 1, Green = 2, Cyan = 3, Red = 4, Magenta = 5, Brown = 6, LightGrey = 7,
    DarkGrey = 8, LightBlue = 9, LightGreen = 10, LightCyan = 11, LightRed = 12,
    LightMagenta = 13, Yellow = 14, White = 15,
};

struct Cell {
    std::uint8_t ch = ' ';  // code page 437
    std::uint8_t fg = LightGrey;
    std::uint8_t bg = Black;
    friend bool operator==(const Cell&, const Cell&) = default;
};

// Told about every change in the order it happens; the transcript and the
// terminal's "keep drawing while output comes" rule hang off this.
class ScreenObserver {
public:
    virtual ~ScreenObserver() = default;
    virtual void printed(std::string_view text) = 0;  // bytes written at the cursor
    virtual void lineBreak() = 0;
    virtual void moved(int row, int column) = 0;      // explicit cursor placement
    virtual void cleared() = 0;
};

class Screen {
public:
    Screen();

    // Fills every cell with a blank in the current colours and homes the cursor.
    void clear();
    // Rows and columns count from 1; values outside the screen are clamped.
    void locate(int row, int column);
    void setForeground(int fg);
    void setBackground(int bg);
    void setColours(int fg, int bg);
    void showCursor(bool visible);

    // Writes at the cursor; writing column 80 moves to column 1 of the next
    // row, and a wrap or line break on row 25 scrolls the screen up one row.
    void print(std::string_view text);
    void newLine();
    // print(text) followed by newLine().
    void printLine(std::string_view text);

    int row() const { return row_; }
    int column() const { return column_; }
    int foreground() const { return fg_; }
    int background() const { return bg_; }
    bool cursorVisible() const { return cursorVisible_; }
    const Cell& cell(int row, int column) const;
    // The 80 characters of a row, as bytes.
    std::string rowText(int row) const;
    // Bumped on every change, so a display can skip a draw when nothing moved.
    std::uint64_t version() const { return version_; }

    void setObserver(ScreenObserver* observer) { observer_ = observer; }

private:
    void put(std::uint8_t ch);
    void advanceRow();
    void scrollUp();

    std::array<std::array<Cell, ScreenCols>, ScreenRows> cells_{};
    int row_ = 1;
    int column_ = 1;
    std::uint8_t fg_ = LightGrey;
    std::uint8_t bg_ = Black;
    bool cursorVisible_ = true;
    std::uint64_t version_ = 0;
    ScreenObserver* observer_ = nullptr;
};

}  // namespace k7q
