#pragma once
// The flash dump editor's main screen read back cell by cell, and a flash
// content for its tests, worked out here and not by the program.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "console/screen.h"
#include "diag/flash_dump.h"
#include "tests/support/program_run.h"

namespace k7q::test {

// A test flash content with no runs and every byte value.
inline std::uint8_t pattern(std::uint32_t a) { return static_cast<std::uint8_t>(a * 7 + (a >> 8) * 13 + (a >> 16) * 5 + 1); }

// What the editor's main screen shows: the "@ 0x" field and the rows.
struct DumpView {
    int cursorAddress = -1;
    int cursorByte = -1;
    int viewStart = -1;
};

inline int hexAt(const Screen& s, int row, int column, int digits) {
    return std::stoi(s.rowText(row).substr(static_cast<std::size_t>(column - 1), static_cast<std::size_t>(digits)), nullptr, 16);
}

inline DumpView dumpView(const Screen& s) {
    return DumpView{hexAt(s, 1, 64, 6), hexAt(s, 1, 75, 2), hexAt(s, 4, 1, 6)};
}

// The cells drawn in yellow in the rows of bytes, as (row, column) pairs.
inline std::vector<std::pair<int, int>> yellowCells(const Screen& s) {
    std::vector<std::pair<int, int>> cells;
    for (int r = 4; r <= 19; ++r)
        for (int c = 1; c <= ScreenCols; ++c)
            if (s.cell(r, c).fg == Yellow) cells.emplace_back(r, c);
    return cells;
}

// The screen position of byte k (0 to 255) of the view.
inline std::pair<int, int> byteCell(int k) { return {4 + k / 16, 10 + 3 * (k % 16)}; }

// The editor waits for a command on its main screen.
inline bool isDumpMainWait(const Screen& s) {
    return s.row() == 23 && s.column() == 1 && s.rowText(1).starts_with("Dump SPI FLASH") &&
           s.rowText(21).starts_with("<C-Home><C-End>");
}

// The view start, the rows and the highlight agree with the "@ 0x" field,
// and all lie within the editor's bounds.
inline void checkDumpMainScreen(const Screen& s, int keyNo) {
    const DumpView v = dumpView(s);
    ASSERT_EQ(v.viewStart % 256, 0) << "key " << keyNo << "\n" << screenText(s);
    ASSERT_GE(v.viewStart, 0);
    ASSERT_LE(v.viewStart, DumpViewLast) << "key " << keyNo;
    ASSERT_GE(v.cursorAddress, v.viewStart) << "key " << keyNo;
    ASSERT_LT(v.cursorAddress, v.viewStart + 256) << "key " << keyNo;
    for (int r = 0; r < 16; ++r) ASSERT_EQ(hexAt(s, 4 + r, 1, 6), v.viewStart + 16 * r) << "key " << keyNo;
    const auto [row, column] = byteCell(v.cursorAddress - v.viewStart);
    ASSERT_EQ(yellowCells(s), (std::vector<std::pair<int, int>>{{row, column}, {row, column + 1}, {row, column + 2}}))
        << "key " << keyNo;
    ASSERT_EQ(hexAt(s, row, column, 2), v.cursorByte);
}

}  // namespace k7q::test
