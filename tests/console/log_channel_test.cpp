/*
 * Tests LogChannel against real files. LogOpen with a name opens a log in the current folder or
 * switches to it, LogOpen with "" closes it, and LogPrint adds CRLF-ended lines only while a log
 * is open. Each test runs in its own temporary folder, made current, and reads the files back byte
 * for byte. The cases cover permissions under different umasks, appending against starting empty,
 * a name that cannot be created, names in another letter case, and a log held by a second channel.
 */
#include "console/log_channel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/temp_folder.h"

namespace k7q {
namespace {

namespace fs = std::filesystem;

class Log : public ::testing::Test {
protected:
    // Reads in binary mode so the CRLF line ends come back unchanged.
    std::string bytes(const std::string& name) const {
        std::ifstream in(dir / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    test::TempFolder temp{"k7q_log"};
    test::CurrentFolder current{temp.path()};  // log files go to the current folder
    // Declared after temp, so temp already exists when this reference is bound.
    const fs::path& dir = temp.path();
    LogChannel log;
};

// In a folder its group may write (a team's data folder) the next operator
// must be able to start the log afresh, whatever the umask; elsewhere the
// umask decides, as for any file.
TEST_F(Log, ANewLogIsGroupWritableWhereItsFolderIs) {
    struct Case {
        fs::perms folder;
        mode_t umask;
        fs::perms expected;
    };
    // Worked cases: a group-writable folder gives 0664 even under umask 077. In a 0755 folder the
    // umask decides, giving 0644 under 022 and 0600 under 077.
    for (const Case& c : {Case{fs::perms(02775), 077, fs::perms(0664)}, Case{fs::perms(0775), 022, fs::perms(0664)},
                          Case{fs::perms(0755), 022, fs::perms(0644)}, Case{fs::perms(0755), 077, fs::perms(0600)}}) {
        SCOPED_TRACE(testing::Message() << "folder " << std::oct << static_cast<unsigned>(c.folder) << ", umask "
                                        << c.umask);
        fs::permissions(dir, c.folder);
        const test::Umask mask(c.umask);
        LogOpen(log, "K7qBas_Chk.log");
        LogPrint(log, "line");
        LogOpen(log, "");
        EXPECT_EQ(fs::status(dir / "K7qBas_Chk.log").permissions(), c.expected);
        EXPECT_EQ(bytes("K7qBas_Chk.log"), "line\r\n");
        // Removing the file makes the next case create it afresh rather than reopen it.
        fs::remove(dir / "K7qBas_Chk.log");
    }
}

TEST_F(Log, LinesEndWithCrLfAndCloseKeepsThem) {
    LogOpen(log, "K7qBas_SPI.log");
    EXPECT_EQ(log.LogEnabled, 1);
    LogPrint(log, "Command: /C");
    LogPrint(log, "");
    LogPrint(log, "  --- Check ---");
    LogOpen(log, "");
    EXPECT_EQ(log.LogEnabled, 0);
    EXPECT_EQ(log.LogFileName, "");
    EXPECT_EQ(bytes("K7qBas_SPI.log"), "Command: /C\r\n\r\n  --- Check ---\r\n");
    // Lines printed after the close leave the file unchanged.
    LogPrint(log, "dropped while closed");
    EXPECT_EQ(bytes("K7qBas_SPI.log"), "Command: /C\r\n\r\n  --- Check ---\r\n");
}

TEST_F(Log, ClosingWhileClosedChangesNothing) {
    LogOpen(log, "");
    LogPrint(log, "nowhere");
    EXPECT_EQ(log.LogEnabled, 0);
    // Closing when nothing is open creates no file at all.
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(Log, SameNameAgainAppendsReopeningAfterCloseEmpties) {
    // This text from an earlier run is gone after the first open, as the bytes below show. Opening
    // the same name again while it is open appends, but opening after a close starts empty.
    std::ofstream(dir / "K7qBas_Chk.log") << "from an earlier run\r\n";
    LogOpen(log, "K7qBas_Chk.log");
    LogPrint(log, "one");
    LogOpen(log, "K7qBas_Chk.log");
    LogPrint(log, "two");
    LogOpen(log, "");
    EXPECT_EQ(bytes("K7qBas_Chk.log"), "one\r\ntwo\r\n");

    LogOpen(log, "K7qBas_Chk.log");
    EXPECT_EQ(bytes("K7qBas_Chk.log"), "");
    LogPrint(log, "three");
    LogOpen(log, "");
    EXPECT_EQ(bytes("K7qBas_Chk.log"), "three\r\n");
}

TEST_F(Log, SecondNameClosesTheFirstWithItsLinesAndStartsEmpty) {
    std::ofstream(dir / "K7qBas_Prg.log") << "stale";
    LogOpen(log, "K7qBas_All.log");
    LogPrint(log, "all");
    // Switching names closes the first log with its lines kept and starts the second empty,
    // throwing away its stale content.
    LogOpen(log, "K7qBas_Prg.log");
    EXPECT_EQ(log.LogFileName, "K7qBas_Prg.log");
    EXPECT_EQ(bytes("K7qBas_All.log"), "all\r\n");
    EXPECT_EQ(bytes("K7qBas_Prg.log"), "");
    LogPrint(log, "prg");
    LogOpen(log, "");
    EXPECT_EQ(bytes("K7qBas_All.log"), "all\r\n");
    EXPECT_EQ(bytes("K7qBas_Prg.log"), "prg\r\n");
}

TEST_F(Log, LinesAreOnDiskBeforeTheChannelCloses) {
    LogOpen(log, "K7qBas_Tst.txt");
    LogPrint(log, "> 000100 12 34");
    // Each line is on disk as soon as it is printed, without closing.
    EXPECT_EQ(bytes("K7qBas_Tst.txt"), "> 000100 12 34\r\n");
}

// A folder with the log's name blocks the file. LogOpen still reports the log open under that
// name, the lines are lost, and opening another name afterwards works.
TEST_F(Log, AFileThatCannotBeCreatedCountsAsOpenAndDropsLines) {
    fs::create_directories(dir / "K7qBas_SPI.log");  // a folder in the way
    LogOpen(log, "K7qBas_SPI.log");
    EXPECT_EQ(log.LogEnabled, 1);
    EXPECT_EQ(log.LogFileName, "K7qBas_SPI.log");
    LogPrint(log, "lost");
    LogOpen(log, "K7qBas_All.log");
    LogPrint(log, "kept");
    LogOpen(log, "");
    EXPECT_TRUE(fs::is_directory(dir / "K7qBas_SPI.log"));
    EXPECT_EQ(bytes("K7qBas_All.log"), "kept\r\n");
}

// A file that differs only in letter case is reused and rewritten, and no second file with the
// requested spelling appears.
TEST_F(Log, ALogUnderAnotherLetterCaseIsRewrittenNotDuplicated) {
    std::ofstream(dir / "k7qbas_spi.log") << "old";
    LogOpen(log, "K7qBas_SPI.log");
    LogPrint(log, "new");
    LogOpen(log, "");
    EXPECT_EQ(bytes("k7qbas_spi.log"), "new\r\n");
    EXPECT_FALSE(fs::exists(dir / "K7qBas_SPI.log"));
}


// A log is held from its opening to its closing: another channel (another
// copy of the program) leaves it whole and knows why, and may have it once
// it is closed.
TEST_F(Log, AFileHeldByAnotherChannelIsLeftWhole) {
    // While the first channel holds the file, a second channel writes nothing to it and records
    // the reason in unwritten under the file's name. Once the first channel closes, the second can
    // take the file: it starts empty and the recorded reason is cleared.
    LogOpen(log, "K7qBas_SPI.log");
    LogPrint(log, "first copy");
    LogChannel other;
    LogOpen(other, "K7qBas_SPI.log");
    LogPrint(other, "second copy");
    LogOpen(other, "");
    EXPECT_EQ(other.unwritten.at("K7qBas_SPI.log"), "held by another copy");
    LogPrint(log, "first copy goes on");
    EXPECT_EQ(bytes("K7qBas_SPI.log"), "first copy\r\nfirst copy goes on\r\n");

    LogOpen(log, "");
    LogOpen(other, "K7qBas_SPI.log");
    LogPrint(other, "now the second's");
    LogOpen(other, "");
    EXPECT_EQ(other.unwritten.count("K7qBas_SPI.log"), 0u);
    EXPECT_EQ(bytes("K7qBas_SPI.log"), "now the second's\r\n");
}

}  // namespace
}  // namespace k7q
