/*
 * Exercises the flash dump screen end to end through the DumpRun fixture. Each test scripts keys,
 * runs the dump, then checks the recorded screens, the SPI command list, the simulated flash and
 * the files in the run folder. Small helpers build hex text, repeatable file bytes and key
 * sequences. Parameterised tables cover navigation, address entry, refused hex entry, byte writes
 * and refused loads, while plain tests cover save, load and leaving. The checks depend on the
 * flash starting out as pattern() so that any changed byte shows, and on changingCommands()
 * listing the commands the dump sent to change the chip.
 */
#include "diag/flash_dump.h"

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/diag/dump_fixture.h"

namespace k7q::test {
namespace {

// Upper-case hex, zero-padded to `digits`; hx(26, 2) gives "1A" and hx(0x100, 6) gives "000100".
// The 16-byte buffer holds at most 15 digits.
std::string hx(int value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

// Repeatable file bytes: byte k is (k * 31 + seed) XOR (k >> 7), cut to 8 bits, so with seed 7
// byte 1 is 38. The k >> 7 term changes every 128 bytes, so the 256-byte period of k * 31 does not
// make two pages identical, and different seeds give different files.
std::vector<std::uint8_t> fileContent(int length, int seed) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    for (int k = 0; k < length; ++k) bytes[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>((k * 31 + seed) ^ (k >> 7));
    return bytes;
}

// Copies `count` bytes from `from` as ints so they compare directly with a command's sent or data
// vectors; from + count must stay within the vector.
std::vector<int> asInts(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t count) {
    return std::vector<int>(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                            bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

// n copies of the same key, e.g. 255 Right presses.
std::vector<std::string> repeat(const std::string& key, int n) { return std::vector<std::string>(static_cast<std::size_t>(n), key); }

// `a` is taken by value so the result can be built in place and returned.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The screen while the editor waited for the last key of the run.
const Screen& lastWait(const DumpRun& d) { return d.run.screenAtKey(d.run.keysTaken()); }

// The main screen shows view start `view` with the byte `cursor` of it highlighted.
void expectView(const Screen& s, const DumpRun& d, int view, int cursor) {
    // The view start, cursor address and cursor byte as the dump screen shows them; the byte must
    // also match the flash at that address.
    const DumpView shown = dumpView(s);
    EXPECT_EQ(shown.viewStart, view) << screenText(s);
    EXPECT_EQ(shown.cursorAddress, view + cursor) << screenText(s);
    EXPECT_EQ(shown.cursorByte, d.flash()[static_cast<std::size_t>(view + cursor)]);
    // Each of the 16 rows starts at column 1 with a 6-digit address 16 bytes past the row above.
    for (int r = 0; r < 16; ++r) EXPECT_EQ(hexAt(s, 4 + r, 1, 6), view + 16 * r);
    // byteCell maps the cursor offset to its screen cell; the highlight spans its two hex digits
    // and the blank after them, and nothing else may be yellow.
    const auto [row, column] = byteCell(cursor);
    EXPECT_EQ(yellowCells(s), (std::vector<std::pair<int, int>>{{row, column}, {row, column + 1}, {row, column + 2}}));
}

TEST(FlashDumpScreen, FirstScreenShowsIdentificationStatusRulerBytesAndHelp) {
    DumpRun d;
    // "q" leaves at once, so screenAtKey(1) is the first screen drawn, before any key acted.
    d.keys({"q"});
    EXPECT_EQ(d.dump(), "returned");

    const Screen& s = d.run.screenAtKey(1);
    // Header row: the three identification bytes, the status register, and the byte at address 0,
    // which is pattern(0).
    EXPECT_EQ(rowTrimmed(s, 1), "Dump SPI FLASH   Man:20 Type:BA Size:18    Status Reg:00   @ 0x000000 = 0x" + hx(pattern(0), 2));
    EXPECT_EQ(rowTrimmed(s, 2), "");
    EXPECT_EQ(rowTrimmed(s, 3), "         00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
    for (int r = 0; r < 16; ++r) {
        // A data row is the 6-digit address, three blanks, then 16 bytes with a blank between
        // each; pop_back drops the blank after the last byte.
        std::string expected = hx(16 * r, 6) + "   ";
        for (int c = 0; c < 16; ++c) expected += hx(pattern(static_cast<std::uint32_t>(16 * r + c)), 2) + " ";
        expected.pop_back();
        EXPECT_EQ(rowTrimmed(s, 4 + r), expected) << "row " << 4 + r;
    }
    EXPECT_EQ(rowTrimmed(s, 20), "");
    EXPECT_EQ(rowTrimmed(s, 21), "<C-Home><C-End> <C-PU><C-PD> <PgUp><PgDn> <Up><Dn> <A> <S><L> <Home><End>");
    for (int r = 22; r <= 25; ++r) EXPECT_EQ(rowTrimmed(s, r), "");

    // The first byte and the blank after it in yellow, everything else light grey on black.
    EXPECT_EQ(yellowCells(s), (std::vector<std::pair<int, int>>{{4, 10}, {4, 11}, {4, 12}}));
    // Every cell has a black background, and every cell except the three highlighted ones is light
    // grey.
    for (int r = 1; r <= 25; ++r)
        for (int c = 1; c <= 80; ++c) {
            EXPECT_EQ(s.cell(r, c).bg, Black);
            if (r != 4 || c < 10 || c > 12) {
                EXPECT_EQ(s.cell(r, c).fg, LightGrey) << r << "," << c;
            }
        }
    // The cursor is parked at row 23, column 1, the row where the prompts appear.
    EXPECT_EQ(s.row(), 23);
    EXPECT_EQ(s.column(), 1);

    // One identification, one status read and sixteen 16-byte reads, row by row.
    const auto& cmds = d.commands();
    // 18 = one identification, one status read and one 16-byte read for each of the 16 rows.
    ASSERT_EQ(cmds.size(), 18u);
    EXPECT_EQ(cmds[0].opcode(), 0x9F);
    EXPECT_EQ(cmds[0].reads, 3);
    EXPECT_EQ(cmds[1].opcode(), 0x05);
    for (int r = 0; r < 16; ++r) {
        const SpiCommand& c = cmds[static_cast<std::size_t>(2 + r)];
        EXPECT_EQ(c.opcode(), 0x03);
        EXPECT_EQ(c.address(), 16 * r);
        EXPECT_EQ(c.reads, 16);
    }
}

// One navigation case: the keys pressed before Q, and the expected view start and cursor offset
// inside the view.
struct NavCase {
    std::string name;
    std::vector<std::string> keys;
    int view;
    int cursor;
    friend void PrintTo(const NavCase& c, std::ostream* os) { *os << c.name; }
};

class FlashDumpKeys : public ::testing::TestWithParam<NavCase> {};

// keysTaken must be every scripted key plus Q. Navigation alone must send no changing command.
TEST_P(FlashDumpKeys, MoveViewAndCursorWithinBounds) {
    const NavCase& c = GetParam();
    DumpRun d;
    d.keys(c.keys);
    d.keys({"Q"});
    EXPECT_EQ(d.dump(), "returned");
    EXPECT_EQ(d.run.keysTaken(), static_cast<int>(c.keys.size()) + 1);
    expectView(lastWait(d), d, c.view, c.cursor);
    EXPECT_TRUE(d.changingCommands().empty());
}

// The worked steps behind the table: PgDn moves the view by 0x100, CtrlPgDn by 0x1000 and CtrlEnd
// by 0x10000. End goes to 0x7F0000, the last 64K sector below the 0x800000 end, and the last
// screen is 0x7FFF00. CtrlHome from 0x7F0000 goes back one sector to 0x7E0000. The cursor wraps
// inside the 256-byte view: Right from 255 goes to 0 and Up from 1 goes to 241 (1 + 15 * 16).
INSTANTIATE_TEST_SUITE_P(
    Table, FlashDumpKeys,
    ::testing::Values(
        NavCase{"HomeAfterPagingAndMoving", {PgDn, PgDn, Right, Down, Home}, 0, 0},
        NavCase{"EndGoesToLastSector", {Right, Down, End}, 0x7F0000, 0},
        NavCase{"PgUpAtZeroStays", {PgUp}, 0, 0},
        NavCase{"CtrlPgUpAtZeroStays", {CtrlPgUp}, 0, 0},
        NavCase{"CtrlHomeAtZeroStays", {CtrlHome}, 0, 0},
        NavCase{"PgDnTwice", {PgDn, PgDn}, 0x200, 0},
        NavCase{"PgDnThenPgUp", {PgDn, PgDn, PgUp}, 0x100, 0},
        NavCase{"CtrlPgDn", {CtrlPgDn}, 0x1000, 0},
        NavCase{"ShiftF3ActsAsCtrlPgDn", {ShiftF3}, 0x1000, 0},
        NavCase{"CtrlEnd", {CtrlEnd}, 0x10000, 0},
        NavCase{"ShiftF2ActsAsCtrlEnd", {ShiftF2}, 0x10000, 0},
        NavCase{"CtrlEndAtLastSectorStopsAtLastScreen", {End, CtrlEnd}, 0x7FFF00, 0},
        NavCase{"ShiftF2AtLastSectorStopsAtLastScreen", {End, ShiftF2}, 0x7FFF00, 0},
        NavCase{"PgDnAtLastScreenStays", {End, CtrlEnd, PgDn, CtrlPgDn}, 0x7FFF00, 0},
        NavCase{"CtrlHomeFromLastSector", {End, CtrlHome}, 0x7E0000, 0},
        NavCase{"ShiftF4ActsAsCtrlHome", {End, ShiftF4}, 0x7E0000, 0},
        NavCase{"CtrlPgUpFromLastSector", {End, CtrlPgUp}, 0x7EF000, 0},
        NavCase{"RightAcrossRowEnd", repeat(Right, 17), 0, 17},
        NavCase{"RightOnLastByteWrapsToFirst", concat(repeat(Right, 255), {Right}), 0, 0},
        NavCase{"RightOnLastByteKeepsTheView", {End, CtrlEnd, Left, Right}, 0x7FFF00, 0},
        NavCase{"LeftOnFirstByteWrapsToLast", {PgDn, Left}, 0x100, 255},
        NavCase{"LeftAcrossRowStart", {Down, Left}, 0, 15},
        NavCase{"UpOnTopRowWraps", {Right, Up}, 0, 241},
        NavCase{"DownOnBottomRowWraps", {Right, Up, Down}, 0, 1},
        NavCase{"OtherKeysOnlyRedraw", {"x", "\r", CtrlUp, CtrlDown, "\xFF\x3B", "7"}, 0, 0}),
    [](const auto& info) { return info.param.name; });

// One address-entry case: the text typed after "a", and the expected view start and cursor offset.
struct AddressCase {
    std::string name;
    std::string entry;
    int view;
    int cursor;
    friend void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }
};

class FlashDumpNewAddress : public ::testing::TestWithParam<AddressCase> {};

// The start at view 0x100, cursor 1 makes sure the result cannot be the starting position by
// chance.
TEST_P(FlashDumpNewAddress, ViewStartsAtTheScreenHoldingTheAddressWithTheCursorOnIt) {
    const AddressCase& c = GetParam();
    DumpRun d;
    d.keys({PgDn, Right, "a"});
    d.type(c.entry + "\r");
    d.keys({"Q"});
    EXPECT_EQ(d.dump(), "returned");
    const Screen& s = lastWait(d);
    expectView(s, d, c.view, c.cursor);
    EXPECT_EQ(rowTrimmed(s, 23), "");  // the prompt went with the cleared screen
    EXPECT_EQ(rowTrimmed(s, 24), "");
}

// The view is the address with its low byte cleared and the cursor is the low byte: 12345 gives
// 0x12300 and 0x45. Anything at or past 0x800000 ends on 0x7FFFFF, and FFFFFFFF, read as negative,
// ends on 0.
INSTANTIATE_TEST_SUITE_P(Table, FlashDumpNewAddress,
                         ::testing::Values(AddressCase{"InsideAScreen", "12345", 0x12300, 0x45},
                                           AddressCase{"LowerCaseWithLeadingBlanks", "  abcd", 0xAB00, 0xCD},
                                           AddressCase{"PageStart", "7F1000", 0x7F1000, 0},
                                           AddressCase{"LastByte", "7FFFFF", 0x7FFF00, 0xFF},
                                           AddressCase{"PastTheEndGoesToLastByte", "800000", 0x7FFF00, 0xFF},
                                           AddressCase{"FarPastTheEnd", "0FFFFFFF", 0x7FFF00, 0xFF},
                                           AddressCase{"NegativeGoesToZero", "FFFFFFFF", 0, 0}),
                         [](const auto& info) { return info.param.name; });

// Keys that open a prompt and end it with a hex entry the dump refuses.
struct HexEnding {
    std::string name;
    std::vector<std::string> keys;
    friend void PrintTo(const HexEnding& c, std::ostream* os) { *os << c.name; }
};

class FlashDumpRefusedEntry : public ::testing::TestWithParam<HexEnding> {};

// A refused entry makes the dump return "hex" with the message on screen. LOAD.BIN exists so that
// a load gets as far as its address prompt. No changing command went out, and the console is not
// in a flash-change stretch.
TEST_P(FlashDumpRefusedEntry, EndsTheProgramWithTheMessageOnScreenAndTheFlashProtected) {
    DumpRun d;
    d.writeFile("LOAD.BIN", fileContent(300, 1));
    d.keys(GetParam().keys);
    d.keys({"Q"});
    EXPECT_EQ(d.dump(), "hex");
    EXPECT_NE(findRow(d.run.screen(), "Too long hexa string!"), 0) << screenText(d.run.screen());
    EXPECT_TRUE(d.changingCommands().empty());
    EXPECT_FALSE(d.run.program().console.changingFlash);
}

// Each character becomes its own key and each line ends with Enter, so an empty line is just "\r".
std::vector<std::string> typed(const std::vector<std::string>& lines) {
    std::vector<std::string> keys;
    for (const auto& line : lines) {
        for (const char ch : line) keys.emplace_back(1, ch);
        keys.emplace_back("\r");
    }
    return keys;
}

// Empty, blank and nine-digit entries are refused at every hex prompt: the new address, the save
// start and end, and the load address. Eight digits, as in 0FFFFFFF, are accepted.
INSTANTIATE_TEST_SUITE_P(
    Entries, FlashDumpRefusedEntry,
    ::testing::Values(HexEnding{"EmptyNewAddress", concat({"A"}, typed({""}))},
                      HexEnding{"NineDigitNewAddress", concat({"A"}, typed({"123456789"}))},
                      HexEnding{"BlankNewAddress", concat({"A"}, typed({"   "}))},
                      HexEnding{"EmptySaveStart", concat({"S"}, typed({"x", ""}))},
                      HexEnding{"NineDigitSaveEnd", concat({"S"}, typed({"x", "0", "000000010"}))},
                      HexEnding{"NineDigitLoadAddress", concat({"L"}, typed({"load", "000010000"}))}),
    [](const auto& info) { return info.param.name; });

// One write case: the text typed after "w", the flash byte before, the value expected in the
// program command, and the flash byte after.
struct WriteCase {
    std::string name;
    std::string entry;
    std::uint8_t before;
    int sent;
    std::uint8_t after;
    friend void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }
};

class FlashDumpWrite : public ::testing::TestWithParam<WriteCase> {};

// The cursor reaches 0x7F0011 by End (0x7F0000), Down (+16) and Right (+1).
TEST_P(FlashDumpWrite, ProgramsTheHighlightedByteBetweenUnprotectAndProtect) {
    const WriteCase& c = GetParam();
    constexpr int Address = 0x7F0011;
    DumpRun d;
    // Sets the target byte before the run so the test can show how it combines with the written
    // value.
    d.run.board().flashForTest()[Address] = c.before;
    d.keys({End, Down, Right, "w"});
    d.type(c.entry + "\r");
    d.keys({"Q"});
    EXPECT_EQ(d.dump(), "returned");

    // The entry is typed at row 1, column 75, over the cleared end of the "@ 0x" field.
    const Screen& atEnter = d.run.screenAtKey(d.run.keysTaken() - 1);
    // The screen while the editor waits for Enter: from column 73 on, row 1 holds "? ? " followed
    // by the typed text.
    EXPECT_EQ(atEnter.rowText(1).substr(72, 4 + c.entry.size()), "? ? " + c.entry);

    const auto flash = d.flash();
    EXPECT_EQ(flash[Address], c.after);
    // The neighbouring bytes keep their pattern, so only the highlighted byte was programmed.
    EXPECT_EQ(flash[Address - 1], pattern(Address - 1));
    EXPECT_EQ(flash[Address + 1], pattern(Address + 1));
    EXPECT_EQ(d.run.board().statusRegister(), 0x1C);

    const auto changes = d.changingCommands();
    ASSERT_EQ(changes.size(), 3u);
    // Exactly three changing commands: a status write of 0, a program command with three address
    // bytes and the value, and a status write of 0x1C.
    EXPECT_EQ(changes[0].sent, (std::vector<int>{0x01, 0x00}));
    EXPECT_EQ(changes[1].sent, (std::vector<int>{0x02, 0x7F, 0x00, 0x11, c.sent}));
    EXPECT_EQ(changes[2].sent, (std::vector<int>{0x01, 0x1C}));
    for (const auto& ch : changes) EXPECT_TRUE(ch.changing) << "outside the flash-change stretch";
    // The stretch is over before the next redraw.
    EXPECT_FALSE(d.commands().back().changing);
    EXPECT_FALSE(d.run.program().console.changingFlash);

    expectView(lastWait(d), d, 0x7F0000, 0x11);
}

// The parsing rules the table checks: leading blanks are skipped, reading stops at the first
// non-hex character, and only the low byte of the number is kept, so 1A5 sends 0xA5. No digits, or
// an empty entry, sends 0. The flash ends as before AND sent: 0xF3 & 0x5A = 0x52.
INSTANTIATE_TEST_SUITE_P(Table, FlashDumpWrite,
                         ::testing::Values(WriteCase{"EmptyEntryProgramsZero", "", 0xF7, 0x00, 0x00},
                                           WriteCase{"ValueIsAndedIntoTheByte", "5A", 0xF3, 0x5A, 0x52},
                                           WriteCase{"LowerCaseOnErasedByte", "5a", 0xFF, 0x5A, 0x5A},
                                           WriteCase{"LeadingBlanksSkipped", " C3", 0xFF, 0xC3, 0xC3},
                                           WriteCase{"LeadingDigitsOnly", "3G7", 0xFF, 0x03, 0x03},
                                           WriteCase{"LowByteOfALongNumber", "1A5", 0xFF, 0xA5, 0xA5},
                                           WriteCase{"NoDigitsGivesZero", "x5", 0xFF, 0x00, 0x00}),
                         [](const auto& info) { return info.param.name; });

// Sorted names of every entry in the folder, not only .BIN files, so an unexpected extra file also
// shows.
std::vector<std::string> binFiles(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// 1FFF0 to 20040 inclusive is 0x51 = 81 bytes. It is read as 32 at 0x1FFF0, 32 at 0x20010 and the
// last 17 at 0x20030, and the file holds exactly those flash bytes.
TEST(FlashDumpSave, WritesTheInclusiveRangeReadInPiecesOf32) {
    DumpRun d;
    d.keys({"S"});
    d.keys(typed({"dump", "1FFF0", "20040"}));
    d.keys({"Q"});
    EXPECT_EQ(d.dump(), "returned");

    const auto flash = d.flash();
    EXPECT_EQ(d.run.fileText("dump.BIN"), std::string(flash.begin() + 0x1FFF0, flash.begin() + 0x20041));
    std::vector<std::pair<int, int>> pieces;
    for (const auto& c : d.commands())
        if (c.opcode() == 0x03 && c.reads != 16) pieces.emplace_back(c.address(), c.reads);
    EXPECT_EQ(pieces, (std::vector<std::pair<int, int>>{{0x1FFF0, 32}, {0x20010, 32}, {0x20030, 17}}));
    EXPECT_TRUE(d.changingCommands().empty());
    // Row 23 is cleared once the save is done.
    EXPECT_EQ(rowTrimmed(lastWait(d), 23), "");
}

TEST(FlashDumpSave, ASaveInAGroupWritableFolderIsGroupWritableWhateverTheUmask) {
    DumpRun d;
    // Set-group-id, group-writable folder plus a 077 umask: the saved file must still come out
    // 0664.
    std::filesystem::permissions(d.run.folder(), std::filesystem::perms(02775));
    const Umask mask(077);
    d.keys({"S"});
    d.keys(typed({"shared", "0", "F"}));
    d.keys({"Q"});
    EXPECT_EQ(d.dump(), "returned");
    EXPECT_EQ(std::filesystem::status(d.run.folder() / "shared.BIN").permissions(), std::filesystem::perms(0664));
    // Range 0 to F is 16 bytes.
    EXPECT_EQ(d.run.fileText("shared.BIN").size(), 16u);
}

TEST(FlashDumpSave, PromptsOnRow23) {
    DumpRun d;
    d.keys({"S"});
    d.keys(typed({"a.b", "10", "1F"}));
    d.keys({"Q"});
    d.dump();
    // screenAtKey(n) is the screen while waiting for key n. Key 2 comes after S (name prompt), key
    // 8 is Enter after "10", and key 9 is the first key of the end address.
    EXPECT_EQ(rowTrimmed(d.run.screenAtKey(2), 23), "File name for save data (default ext .BIN):?");
    EXPECT_EQ(rowTrimmed(d.run.screenAtKey(8), 23), "Start Address (hexa):? 10");
    EXPECT_EQ(rowTrimmed(d.run.screenAtKey(9), 23), "End Address inclusive (hexa):?");
    // A name with a dot keeps it.
    EXPECT_EQ(d.run.fileText("a.b").size(), 16u);
}

// The start is above the end, so the save writes zero bytes; the folder ends with only empty.BIN,
// and it is empty.
TEST(FlashDumpSave, EndBelowStartLeavesAnEmptyFileInPlaceOfTheOldOne) {
    DumpRun d;
    d.run.writeText("EMPTY.BIN", "old content");
    d.keys({"S"});
    d.keys(typed({"empty", "100", "FF"}));
    d.keys({"Q"});
    EXPECT_EQ(d.dump(), "returned");
    EXPECT_EQ(binFiles(d.run.folder()), (std::vector<std::string>{"empty.BIN"}));
    EXPECT_EQ(d.run.fileText("empty.BIN"), "");
}

TEST(FlashDumpSave, EmptyNameSavesNothing) {
    DumpRun d;
    d.keys({"S", "\r", "Q"});
    EXPECT_EQ(d.dump(), "returned");
    EXPECT_TRUE(binFiles(d.run.folder()).empty());
    // Enter at the name prompt ends the save with no further prompt, so Q is the third and last
    // key taken.
    EXPECT_EQ(d.run.keysTaken(), 3);
}

// An end of 1000000 needs more address bits than the chip has. The blank key dismisses the
// message, and no file is made.
TEST(FlashDumpSave, RangeBeyondTheAddressBitsIsRefusedWithAMessage) {
    DumpRun d;
    d.keys({"S"});
    d.keys(typed({"big", "0", "1000000"}));
    d.keys({" ", "Q"});
    EXPECT_EQ(d.dump(), "returned");
    EXPECT_TRUE(d.run.sawText("Address out of range!"));
    EXPECT_TRUE(binFiles(d.run.folder()).empty());
}

// A link under the save's name leads to someone else's file: the message
// line says so, whole within its 77 characters however long the name, and
// neither the link nor the file it leads to changes.
TEST(FlashDumpSave, ALinkUnderTheNameIsRefusedOnTheMessageLine) {
    const std::string longName(60, 'n');
    struct Case {
        const char* what;
        std::string typed;
        std::string linkName;
        bool hard;
        std::string shown;
    };
    // In the long-name case the name is cut to "..." plus its last 33 characters before ".BIN": 5
    // + 3 + 33 + 4 + 32 = 77 characters in all.
    const Case cases[] = {
        {"symbolic", "out", "out.BIN", false, "File out.BIN is a symbolic link: not written"},
        {"hard", "out", "out.BIN", true, "File out.BIN has 2 hard links: not written"},
        {"long name", longName, longName + ".BIN", false,
         "File ..." + std::string(33, 'n') + ".BIN is a symbolic link: not written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DumpRun d;
        const std::filesystem::path victim = d.run.folder() / "victim";
        d.run.writeText("victim", "theirs");
        const std::filesystem::path link = d.run.folder() / c.linkName;
        // A hard link raises the victim's link count to 2; a symbolic link leaves it at 1.
        if (c.hard)
            std::filesystem::create_hard_link(victim, link);
        else
            std::filesystem::create_symlink(victim, link);
        d.keys({"S"});
        d.keys(typed({c.typed, "0", "FF"}));
        d.keys({" ", "Q"});
        EXPECT_EQ(d.dump(), "returned");
        ASSERT_LE(c.shown.size(), 77u);
        EXPECT_TRUE(d.run.sawText(c.shown));
        EXPECT_EQ(d.run.fileText("victim"), "theirs");
        // The link is left as it was: still a symbolic link, or still a second hard link.
        EXPECT_EQ(std::filesystem::is_symlink(link), !c.hard);
        EXPECT_EQ(std::filesystem::hard_link_count(victim), c.hard ? 2u : 1u);
    }
}

// Every byte a program command puts into the flash other than 0xFF, at the
// address a page-wrapping chip puts it.
std::vector<std::pair<int, int>> programmedBytes(const std::vector<SpiCommand>& commands) {
    std::vector<std::pair<int, int>> bytes;
    for (const auto& c : commands) {
        if (c.opcode() != 0x02) continue;
        const auto data = c.data();
        for (std::size_t i = 0; i < data.size(); ++i) {
            // The address wraps inside its 256-byte page: a command at 0x1FF80 puts data byte 0x90
            // at 0x1FF10, not 0x20010.
            const int target = (c.address() & ~0xFF) | ((c.address() + static_cast<int>(i)) & 0xFF);
            // Bytes of 0xFF are left out; programming them leaves the erased byte as it was.
            if (data[i] != 0xFF) bytes.emplace_back(target, data[i]);
        }
    }
    return bytes;
}

// A 300-byte file at 0x10000 needs one sector erase and two page programs, the second page only
// partly filled.
TEST(FlashDumpLoad, FileOf300BytesAtASectorStart) {
    DumpRun d;
    const auto file = fileContent(300, 7);
    d.writeFile("LOAD.BIN", file);
    d.keys({"l"});
    d.keys(typed({"load", "10000"}));
    d.keys({"Q"});
    EXPECT_EQ(d.dump(), "returned");

    // Key 12 is the Enter after "10000" (l, four name letters, Enter, five digits), so the prompt
    // line with the file length and the typed address is still shown.
    EXPECT_EQ(rowTrimmed(d.run.screenAtKey(12), 23), "File length: 300 -  Start Address for load (hexa):? 10000");

    std::vector<int> second = asInts(file, 256, 44);
    // The second page carries bytes 256 to 299 of the file and is padded with 212 bytes of 0xFF to
    // a full 256.
    second.insert(second.end(), 212, 0xFF);
    const auto changes = d.changingCommands();
    ASSERT_EQ(changes.size(), 5u);
    EXPECT_EQ(changes[0].sent, (std::vector<int>{0x01, 0x00}));
    // Protection off, then erase of sector 0x010000 (address bytes 01 00 00), then the two pages,
    // then protection back with 0x1C.
    EXPECT_EQ(changes[1].sent, (std::vector<int>{0xD8, 0x01, 0x00, 0x00}));
    EXPECT_EQ(changes[2].address(), 0x10000);
    EXPECT_EQ(changes[2].data(), asInts(file, 0, 256));
    EXPECT_EQ(changes[3].address(), 0x10100);
    EXPECT_EQ(changes[3].data(), second);
    EXPECT_EQ(changes[4].sent, (std::vector<int>{0x01, 0x1C}));
    for (const auto& c : changes) EXPECT_TRUE(c.changing);
    EXPECT_FALSE(d.run.program().console.changingFlash);

    EXPECT_EQ(std::count(d.printed().begin(), d.printed().end(), "Erase sector: 010000"), 1);

    const auto flash = d.flash();
    // From 0xFF00 to 0x30000, bytes outside sector 0x10000 keep their pattern. Inside it, the file
    // fills the first 300 bytes and the rest of the sector reads 0xFF.
    for (int a = 0xFF00; a < 0x30000; ++a) {
        int expected = pattern(static_cast<std::uint32_t>(a));
        if (a >= 0x10000 && a < 0x20000) expected = a < 0x10000 + 300 ? file[static_cast<std::size_t>(a - 0x10000)] : 0xFF;
        ASSERT_EQ(flash[static_cast<std::size_t>(a)], expected) << std::hex << a;
    }
    EXPECT_EQ(rowTrimmed(lastWait(d), 23), "");
}

// 1000 bytes from 0x1FF80 run to 0x20367, across the sector boundary at 0x20000.
TEST(FlashDumpLoad, UnalignedFileAcrossASectorLandsByteForByte) {
    constexpr int Start = 0x1FF80;
    constexpr int Length = 1000;
    DumpRun d;
    const auto file = fileContent(Length, 3);
    d.writeFile("cross.bin", file);
    d.keys({"L"});
    d.keys(typed({"CROSS.BIN", "1FF80"}));
    d.keys({"Q"});
    EXPECT_EQ(d.dump(), "returned");

    // Each sector erased once, before any byte goes into it.
    const auto changes = d.changingCommands();
    std::vector<int> erased;
    for (const auto& c : changes) {
        if (c.opcode() == 0xD8) erased.push_back(c.address());
        if (c.opcode() != 0x02) continue;
        const int first = c.address();
        // first & 0x7F0000 is the 64K sector holding the program's start address; it must already
        // be in the erase list.
        EXPECT_NE(std::find(erased.begin(), erased.end(), first & 0x7F0000), erased.end())
            << "program at " << std::hex << first << " before its sector was erased";
    }
    EXPECT_EQ(erased, (std::vector<int>{0x010000, 0x020000}));
    // Every non-0xFF byte programmed lands inside the file's range and carries the file's byte.
    for (const auto& [address, value] : programmedBytes(changes)) {
        ASSERT_GE(address, Start);
        ASSERT_LT(address, Start + Length);
        ASSERT_EQ(value, file[static_cast<std::size_t>(address - Start)]) << std::hex << address;
    }

    const auto flash = d.flash();
    for (int a = 0; a < 0x40000; ++a) {
        int expected = pattern(static_cast<std::uint32_t>(a));
        // Both erased sectors read 0xFF wherever the file does not reach.
        if (a >= 0x10000 && a < 0x30000) expected = 0xFF;
        if (a >= Start && a < Start + Length) expected = file[static_cast<std::size_t>(a - Start)];
        ASSERT_EQ(flash[static_cast<std::size_t>(a)], expected) << std::hex << a;
    }
    EXPECT_EQ(d.run.board().statusRegister(), 0x1C);
}

// 0x1100 = 4352 bytes = 17 pages at 0x7F0000. The load stops once, showing address 7F1000 and the
// file bytes from offset 0x1000, waits for "k", then programs the rest.
TEST(FlashDumpLoad, LargeFileAtTheLastSectorStopsAtThePageDumpThenGoesOn) {
    constexpr int Length = 0x1100;
    DumpRun d;
    const auto file = fileContent(Length, 9);
    d.writeFile("BIG.BIN", file);
    d.keys({"L"});
    d.keys(typed({"big", "7F0000"}));
    d.keys({"k", "Q"});
    EXPECT_EQ(d.dump(), "returned");

    // The key before Q is the "k" that answers the pause.
    const int atDump = d.run.keysTaken() - 1;
    ASSERT_EQ(d.run.keyAt(atDump), "k");
    const Screen& s = d.run.screenAtKey(atDump);
    EXPECT_NE(findRow(s, "Press any key to continue"), 0) << screenText(s);
    std::string firstBytes;
    for (int k = 0; k < 8; ++k) firstBytes += hx(file[static_cast<std::size_t>(0x1000 + k)], 2) + " ";
    EXPECT_TRUE(d.run.sawText("7F1000"));
    EXPECT_TRUE(d.run.sawText(firstBytes));

    const auto flash = d.flash();
    for (int k = 0; k < Length; ++k) ASSERT_EQ(flash[static_cast<std::size_t>(0x7F0000 + k)], file[static_cast<std::size_t>(k)]);
    // The byte just past the file stays erased.
    EXPECT_EQ(flash[0x7F0000 + Length], 0xFF);
    EXPECT_EQ(d.run.board().counts().pagePrograms, 17u);
    EXPECT_EQ(d.run.board().statusRegister(), 0x1C);
}

// One refused load: its keys, and the message it must show, or nullptr when none is checked.
struct NoLoad {
    std::string name;
    std::vector<std::string> keys;
    const char* message;
    friend void PrintTo(const NoLoad& c, std::ostream* os) { *os << c.name; }
};

class FlashDumpLoadRefused : public ::testing::TestWithParam<NoLoad> {};

// Every key is taken and no changing command goes out. The first 0x20000 bytes and the last sector
// still hold their pattern, and row 23 is cleared.
TEST_P(FlashDumpLoadRefused, LeavesTheFlashAlone) {
    DumpRun d;
    d.writeFile("LOAD.BIN", fileContent(300, 1));
    d.keys(GetParam().keys);
    d.keys({"Q"});
    EXPECT_EQ(d.dump(), "returned");
    EXPECT_TRUE(d.changingCommands().empty());
    EXPECT_EQ(d.run.keysTaken(), static_cast<int>(GetParam().keys.size()) + 1);
    const auto flash = d.flash();
    for (std::uint32_t a = 0; a < 0x20000; ++a) ASSERT_EQ(flash[a], pattern(a));
    for (std::uint32_t a = 0x7F0000; a < 0x800000; ++a) ASSERT_EQ(flash[a], pattern(a));
    if (GetParam().message) {
        EXPECT_TRUE(d.run.sawText(GetParam().message));
    }
    EXPECT_EQ(rowTrimmed(lastWait(d), 23), "");
}

// 7FFF80 + 300 passes 7FFFFF, and FFFFFF00 is read as negative; both get the fit message, which
// the blank key dismisses. A missing file or an empty name or address ends the load silently.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlashDumpLoadRefused,
    ::testing::Values(NoLoad{"MissingFile", concat({"L"}, typed({"nothing"})), nullptr},
                      NoLoad{"EmptyName", concat({"L"}, typed({""})), nullptr},
                      NoLoad{"EmptyAddress", concat({"L"}, typed({"load", ""})), nullptr},
                      NoLoad{"PastTheEnd", concat(concat({"L"}, typed({"load", "7FFF80"})), {" "}),
                             "File does not fit between this address and 7FFFFF!"},
                      NoLoad{"NegativeAddress", concat(concat({"L"}, typed({"load", "FFFFFF00"})), {" "}),
                             "File does not fit between this address and 7FFFFF!"}),
    [](const auto& info) { return info.param.name; });

TEST(FlashDumpLeave, EscAndQLeaveWithoutClearing) {
    // Esc, Q and q each end the dump on the second key, leaving the last screen as it was: still
    // the view at 0x100 after PgDn.
    for (const std::string& key : {Esc, std::string("Q"), std::string("q")}) {
        DumpRun d;
        d.keys({PgDn, key});
        EXPECT_EQ(d.dump(), "returned");
        EXPECT_EQ(d.run.keysTaken(), 2);
        EXPECT_EQ(screenText(d.run.screen()), screenText(lastWait(d)));
        EXPECT_EQ(hexAt(d.run.screen(), 4, 1, 6), 0x100);
    }
}

}  // namespace
}  // namespace k7q::test
