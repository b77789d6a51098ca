/*
 * Tests Screen, an 80 by 25 grid of cells holding a character, a foreground and a background, with
 * a 1-based cursor and current colours. The cases show that printing past column 80 wraps, that
 * wrapping or a line break on row 25 scrolls up, that clear fills the grid, and that high bytes
 * are kept as they are.
 */
#include "console/screen.h"

#include <gtest/gtest.h>

#include <string>

namespace k7q {
namespace {

TEST(Screen, PrintingColumn80WrapsToNextRow) {
    Screen s;
    s.locate(3, 79);
    s.setColours(Yellow, Blue);
    // "a" goes to column 79 and "b" to column 80. Filling column 80 moves the cursor to 4,1 at
    // once, before any further character is printed.
    s.print("ab");
    EXPECT_EQ(s.row(), 4);
    EXPECT_EQ(s.column(), 1);
    EXPECT_EQ(s.cell(3, 79).ch, 'a');
    EXPECT_EQ(s.cell(3, 80).ch, 'b');
    EXPECT_EQ(s.cell(3, 80).fg, Yellow);
    EXPECT_EQ(s.cell(3, 80).bg, Blue);
    s.print("c");
    EXPECT_EQ(s.cell(4, 1).ch, 'c');
}

TEST(Screen, WrapOnLastRowScrollsWithBlankRowInCurrentColours) {
    Screen s;
    s.locate(1, 1);
    s.print("top");
    s.locate(2, 1);
    s.print("second");
    s.locate(25, 80);
    s.setColours(White, Red);
    // Printing into 25,80 wraps from the last row, so everything moves up one row: "top" is lost,
    // "second" reaches row 1, "x" ends up at 24,80, and the new row 25 is blank in the background
    // current at the time.
    s.print("x");
    EXPECT_EQ(s.row(), 25);
    EXPECT_EQ(s.column(), 1);
    EXPECT_EQ(s.rowText(1).substr(0, 6), "second");
    EXPECT_EQ(s.cell(24, 80).ch, 'x');
    EXPECT_EQ(s.rowText(25), std::string(80, ' '));
    EXPECT_EQ(s.cell(25, 1).bg, Red);
}

TEST(Screen, LineBreakOnLastRowScrolls) {
    Screen s;
    s.locate(25, 5);
    s.print("last");
    s.newLine();
    EXPECT_EQ(s.row(), 25);
    EXPECT_EQ(s.column(), 1);
    // "last" was printed from column 5, so after the scroll it sits in cells 5 to 8 of row 24.
    EXPECT_EQ(s.rowText(24).substr(4, 4), "last");
}

TEST(Screen, ClearFillsWithCurrentColoursAndHomesCursor) {
    Screen s;
    s.print("hello");
    s.setColours(LightGrey, Blue);
    s.clear();
    EXPECT_EQ(s.row(), 1);
    EXPECT_EQ(s.column(), 1);
    for (int r = 1; r <= ScreenRows; ++r)
        for (int c = 1; c <= ScreenCols; ++c) {
            // Every one of the 2000 cells takes the colours set before the clear.
            ASSERT_EQ(s.cell(r, c), (Cell{' ', LightGrey, Blue})) << r << "," << c;
        }
}

TEST(Screen, BytesAbove0x7FAreKeptAsCodePageBytes) {
    Screen s;
    s.print("\xB0\xDB");
    // ch compares equal to 0xB0, so the byte is held as it is, without any translation.
    EXPECT_EQ(s.cell(1, 1).ch, 0xB0);
    EXPECT_EQ(s.cell(1, 2).ch, 0xDB);
}

}  // namespace
}  // namespace k7q
