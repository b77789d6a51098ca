/*
 * Tests how InitPcieDllAccess loads the access library through Device::loader, binds its entry
 * points, opens and maps one board, copies its config space and writes the register block through
 * the window. It also tests how ClosePcieDllAccess releases all of this. test::InProcessLibrary
 * serves the library's calls from sim::Board objects and records each call's name, so each test
 * compares the exact order of calls. A failure ends the run by throwing ProgramExit, which
 * Startup::initUntilExit turns into its how text, while "returned" means that init completed.
 * Board choice is tested both through chooseBoard alone and through a full init.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "console/program_exit.h"
#include "device/pcie_dll.h"
#include "sim/board.h"
#include "tests/console/console_fixture.h"
#include "tests/support/sim_library.h"

namespace k7q {
namespace {

using Calls = std::vector<std::string>;
using Options = test::SimLibraryOptions;

// Applies one change to default SimLibraryOptions, so each table entry states only what differs.
template <typename Change>
Options with(Change change) {
    Options o;
    change(o);
    return o;
}

struct Startup : testing::ConsoleFixture {
    sim::Board board{sim::BoardConfig{}};
    Device device;

    // Starts the run with the cursor at row 5, column 3, yellow on blue.
    std::string initUntilExit(test::InProcessLibrary& lib) {
        // The loader must be set before init. The key due at 5000 ms makes a failure's wait for a
        // key visible as the clock reaching 5000; on success that key stays unread.
        device.loader = lib.loader();
        screen().setColours(Yellow, Blue);
        screen().locate(5, 3);
        keys.push("x", 5000);
        // Failures throw ProgramExit, whose how is "fatal" in every failing case here.
        try {
            InitPcieDllAccess(console, device);
        } catch (const ProgramExit& e) {
            return e.how;
        }
        return "returned";
    }
};

TEST(InitPcieDllAccess, EachFailureShowsItsTextWaitsForAKeyAndEnds) {
    struct Case {
        const char* name;
        test::SimLibraryOptions options;
        const char* text;
        Calls calls;
    };
    // Missing library or required entry points fail right after load, with no Close or unload
    // listed; from InitPCIAccess onwards, each failure closes and unloads the library before
    // ending.
    const Case cases[] = {
        {"no library", with([](Options& o) { o.loadFails = true; }), "InitPcieDllAccess failed - invalid dll handle", {"load"}},
        {"no Mmap", with([](Options& o) { o.missingEntryPoints = {"Mmap"}; }), "InitPcieDllAccess failed - at least a function pointer is null",
         {"load"}},
        {"no ReleaseMemory", with([](Options& o) { o.missingEntryPoints = {"ReleaseMemory"}; }),
         "InitPcieDllAccess failed - at least a function pointer is null", {"load"}},
        {"no Close", with([](Options& o) { o.missingEntryPoints = {"Close"}; }),
         "InitPcieDllAccess failed - at least a function pointer is null", {"load"}},
        {"no board", with([](Options& o) { o.initResult = -1; }), "Cannot Open Selected Device", {"load", "InitPCIAccess", "Close", "unload"}},
        {"map fails", with([](Options& o) { o.mmapResult = 3; }), "Cannot Map Memory", {"load", "InitPCIAccess", "Mmap", "Close", "unload"}},
        {"map leaves null", with([](Options& o) { o.mmapLeavesNull = true; }), "Cannot Map Memory",
         {"load", "InitPCIAccess", "Mmap", "Close", "unload"}},
        {"accessors refused", with([](Options& o) { o.accessorsRefused = true; }), "Cannot Map Memory",
         {"load", "InitPCIAccess", "Mmap", "ReadWriteConfigSpace", "WindowAccessors", "Close", "unload"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Startup run;
        test::InProcessLibrary lib(run.board, c.options);
        EXPECT_EQ(run.initUntilExit(lib), "fatal");
        EXPECT_EQ(lib.calls(), c.calls);
        const std::string text = c.text;
        // The text starts at the cursor, column 3 being index 2 of the row, in the colours set
        // before init, and the line break leaves the cursor at row 6, column 1.
        EXPECT_EQ(run.screen().rowText(5).substr(2, text.size()), text);
        EXPECT_EQ(run.screen().cell(5, 3).fg, Yellow);
        EXPECT_EQ(run.screen().cell(5, 3).bg, Blue);
        EXPECT_EQ(run.screen().row(), 6);  // the line break
        EXPECT_EQ(run.screen().column(), 1);
        EXPECT_GE(run.clock.nowMs(), 5000) << "waited for the key";
        EXPECT_EQ(run.keys.remaining(), 0u);
        EXPECT_FALSE(run.board.regBlock()[0].has_value()) << "the board was never touched";
    }
}

// ReadW, WriteW, ReadB and WriteB are the entry points whose absence does not stop init.
TEST(InitPcieDllAccess, OptionalEntryPointsMayBeMissing) {
    Startup run;
    test::InProcessLibrary lib(run.board, with([](Options& o) { o.missingEntryPoints = {"ReadW", "WriteW", "ReadB", "WriteB"}; }));
    EXPECT_EQ(run.initUntilExit(lib), "returned");
}

TEST(InitPcieDllAccess, ReachesReadyThenReleasesInOrder) {
    Startup run;
    test::InProcessLibrary lib(run.board);
    // Past the first 64 bytes too, where a short read would leave zeros.
    for (std::size_t i = 0x40; i < lib.configSpace.size(); ++i) lib.configSpace[i] = static_cast<unsigned char>(i ^ 0xA5);
    lib.configSpace[0x10] = 0xAB;
    EXPECT_EQ(run.initUntilExit(lib), "returned");
    EXPECT_EQ(lib.calls(), (Calls{"load", "InitPCIAccess", "Mmap", "ReadWriteConfigSpace", "WindowAccessors"}));
    EXPECT_TRUE(std::equal(lib.configSpace.begin(), lib.configSpace.end(), run.device.ConfigSpaceCopy.begin()));
    EXPECT_EQ(run.device.ConfigSpaceCopy[0], 0x72);
    // 0x63 at 0x0F is the last of InitBoardRegs' writes, so the register block went through the
    // window to the board.
    EXPECT_EQ(run.board.regBlock()[0x0F], 0x63) << "register block written through the window";
    // Success prints nothing on row 5 and leaves the key unread.
    EXPECT_EQ(run.screen().rowText(5), std::string(80, ' '));
    EXPECT_EQ(run.keys.remaining(), 1u);

    // Selecting code 3 and then reading 0x1B350 through device.window returns the board's running
    // ID, so the window reaches the board.
    run.board.write8(0x1B351, 3);
    run.board.setRunningId(0x42);
    EXPECT_EQ(run.device.window.read8(0x1B350), 0x42);

    ClosePcieDllAccess(run.device);
    // Release runs MUnmap, Close and unload in that order, clears BarBase and unmaps the window; a
    // second release adds no call, so the count stays at 8.
    EXPECT_EQ(lib.calls(), (Calls{"load", "InitPCIAccess", "Mmap", "ReadWriteConfigSpace", "WindowAccessors", "MUnmap", "Close", "unload"}));
    EXPECT_EQ(run.device.BarBase, nullptr);
    EXPECT_FALSE(run.device.window.mapped());
    ClosePcieDllAccess(run.device);  // a second release calls nothing
    EXPECT_EQ(lib.calls().size(), 8u);
}

// Without the accessor pair the window stores straight into the mapped memory, so the register
// values appear at BarBase offsets 0x1C000 onwards, 0x1C003 stays zero, and the board's register
// block is never written.
TEST(InitPcieDllAccess, WithoutTheAccessorPairTheWindowIsPlainMemory) {
    Startup run;
    test::InProcessLibrary lib(run.board, with([](Options& o) { o.withAccessors = false; }));
    EXPECT_EQ(run.initUntilExit(lib), "returned");
    const auto* base = static_cast<const std::uint8_t*>(run.device.BarBase);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base[0x1C000], 0x04);
    EXPECT_EQ(base[0x1C00F], 0x63);
    EXPECT_EQ(base[0x1C003], 0x00);
    EXPECT_FALSE(run.board.regBlock()[0].has_value());
    ClosePcieDllAccess(run.device);
}

// An index matches if it is below the count ("01" gives 1, "00000001" does not match). An address
// matches case-insensitively with or without the "0000:" prefix. Empty, negative, padded and other
// text give nullopt.
TEST(ChooseBoard, AnIndexOrAnAddressAmongThoseThere) {
    const std::vector<std::string> there = {"0000:01:00.0", "0000:0a:00.0"};
    const struct {
        const char* choice;
        std::optional<int> index;
    } cases[] = {
        {"0", 0},         {"1", 1},          {"01", 1},           {"2", std::nullopt}, {"0000:0a:00.0", 1},
        {"0000:0A:00.0", 1}, {"0a:00.0", 1}, {"0000:02:00.0", std::nullopt}, {"", std::nullopt},
        {"-1", std::nullopt}, {"1 ", std::nullopt}, {"00000001", std::nullopt}, {"board", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(chooseBoard(c.choice, there), c.index) << "'" << c.choice << "'";
    // Lists each board as its index and address, separated by commas, or "none" when the list is
    // empty.
    EXPECT_EQ(boardListText(there), "0 0000:01:00.0, 1 0000:0a:00.0");
    EXPECT_EQ(boardListText({}), "none");
}

// Choosing by address counts the boards, asks for each address until one matches, and opens that
// board by index with InitPCIAccessAt, so only the second board gets the register writes.
TEST(InitPcieDllAccess, AChosenBoardIsOpenedByIndexAndNamed) {
    Startup run;
    sim::Board second{sim::BoardConfig{}};
    test::InProcessLibrary lib(run.board, with([&](Options& o) { o.moreBoards = {&second}; }));
    run.device.boardChoice = "0000:02:00.0";
    EXPECT_EQ(run.initUntilExit(lib), "returned");
    EXPECT_EQ(lib.calls(), (Calls{"load", "CountPCIBoards", "PCIBoardAddress", "PCIBoardAddress", "InitPCIAccessAt",
                                  "Mmap", "ReadWriteConfigSpace", "WindowAccessors"}));
    EXPECT_EQ(run.device.boardIndex, 1);
    EXPECT_EQ(run.device.pciAddress, "0000:02:00.0");
    EXPECT_EQ(second.regBlock()[0x0F], 0x63);
    EXPECT_FALSE(run.board.regBlock()[0].has_value());
    ClosePcieDllAccess(run.device);
}

TEST(InitPcieDllAccess, ABoardThatIsNotThereEndsTheRunNamingThoseThatAre) {
    struct Case {
        const char* what;
        bool chassis;
        const char* choice;
        const char* text;
        int index;
    };
    // boardIndex is the parsed index when an index is past the last board and -1 when an address
    // matches nothing. A library serving one board allows only board 0 and says so.
    const Case cases[] = {
        {"an index past the last", true, "2", "Board 2 not found - boards: 0 0000:01:00.0, 1 0000:02:00.0", 2},
        {"an address not there", true, "0000:03:00.0",
         "Board 0000:03:00.0 not found - boards: 0 0000:01:00.0, 1 0000:02:00.0", -1},
        {"a library of one board", false, "1", "Board 1 not found - only board 0 can be opened", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Startup run;
        sim::Board second{sim::BoardConfig{}};
        test::InProcessLibrary lib(run.board, with([&](Options& o) {
                                       if (c.chassis) o.moreBoards = {&second};
                                   }));
        run.device.boardChoice = c.choice;
        EXPECT_EQ(run.initUntilExit(lib), "fatal");
        const std::string text = c.text;
        EXPECT_EQ(run.screen().rowText(5).substr(2, text.size()), text);
        EXPECT_EQ(run.device.boardIndex, c.index);
        // Every not-found failure still ends by unloading the library, and neither board is
        // written.
        EXPECT_EQ(lib.calls().back(), "unload");
        EXPECT_FALSE(run.board.regBlock()[0].has_value());
        EXPECT_FALSE(second.regBlock()[0].has_value());
    }
    // Board 0 needs nothing a library of one board lacks.
    Startup run;
    test::InProcessLibrary lib(run.board);
    // Choosing "0" uses the plain InitPCIAccess path with no board lookups, and pciAddress stays
    // empty.
    run.device.boardChoice = "0";
    EXPECT_EQ(run.initUntilExit(lib), "returned");
    EXPECT_EQ(lib.calls(), (Calls{"load", "InitPCIAccess", "Mmap", "ReadWriteConfigSpace", "WindowAccessors"}));
    EXPECT_EQ(run.device.pciAddress, "");
    ClosePcieDllAccess(run.device);
}

// With a loader set but nothing bound, closing and freeing make no library call.
TEST(ClosePcieDllAccess, BeforeBindingCallsNothing) {
    Startup run;
    test::InProcessLibrary lib(run.board);
    run.device.loader = lib.loader();
    ClosePcieDllAccess(run.device);
    FreePcieDll(run.device);
    EXPECT_TRUE(lib.calls().empty());
}

// BindPcieDll looks up all twenty names in a fixed order even after a miss, returns -20, and keeps
// the handle and every entry point it found. With no loader it returns -21.
TEST(BindPcieDll, LooksUpEveryEntryPointInOrderEvenAfterAMiss) {
    Calls looked;
    int handle = 0;
    Device device;
    device.loader.open = [&]() -> void* { return &handle; };
    device.loader.symbol = [&](void*, const char* name) -> void* {
        looked.emplace_back(name);
        // The third lookup, ReadDW, is the one that fails.
        return looked.size() == 3 ? nullptr : &handle;  // ReadDW missing
    };
    device.loader.close = [](void*) {};
    EXPECT_EQ(BindPcieDll(device), -20);
    EXPECT_EQ(looked, (Calls{"InitPCIAccess", "Close", "ReadDW", "WriteDW", "ReadW", "WriteW", "ReadB", "WriteB",
                             "ReadDWBuffer", "WriteDWBuffer", "AllocateMemory", "ReleaseMemory",
                             "ReadWriteConfigSpace", "Mmap", "MUnmap", "WindowAccessors",
                             "CountPCIBoards", "PCIBoardAddress", "InitPCIAccessAt", "PCIAccessProblem"}));
    EXPECT_NE(device.dll.MUnmap, nullptr);
    EXPECT_EQ(device.dll.handle, &handle) << "not released on this path";

    Device noLoader;
    EXPECT_EQ(BindPcieDll(noLoader), -21);
}

}  // namespace
}  // namespace k7q
