// The message line shows 77 characters of a text: every text the program
// writes there fits, at its longest, so that nothing the operator needs is
// cut off.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "console/console_helpers.h"
#include "console/log_channel.h"
#include "device/pcie_dll.h"
#include "tests/console/console_fixture.h"
#include "tests/support/temp_folder.h"

namespace k7q::test {
namespace {

namespace fs = std::filesystem;

// Every reason a file the program makes or reads can be refused with: what
// is there instead of a regular file, the hold of another copy, and the
// system's reasons that open, flock, ftruncate and write give.
std::vector<std::string> fileReasons() {
    std::vector<std::string> reasons = {"a FIFO, not a regular file", "a directory, not a regular file",
                                        "a device, not a regular file", "a socket, not a regular file",
                                        "no regular file, not a regular file", "held by another copy"};
    for (const int e : {EACCES, EAGAIN, EBUSY, EDQUOT, EEXIST, EFAULT, EFBIG, EINTR, EINVAL, EIO, EISDIR, ELOOP,
                        EMFILE, ENAMETOOLONG, ENFILE, ENODEV, ENOENT, ENOMEM, ENOSPC, ENOTDIR, ENXIO, EOPNOTSUPP,
                        EOVERFLOW, EPERM, EROFS, ETXTBSY, EWOULDBLOCK})
        reasons.emplace_back(std::strerror(e));
    return reasons;
}

// The longest log name: the largest board index the program can be given.
const std::string LongestLogName = boardLogName("K7qBas_Tst.txt", INT_MAX);
// A name typed into the dump editor: as long as a path may be.
const std::string LongestTypedName = std::string(PATH_MAX - 1, 'n');

TEST(MessageLine, FixedTextsFit) {
    for (const std::string& text :
         {std::string(" K7qBas_SPI.cfg File not found. Fatal error!"), std::string("No Valid JIC file name - Abort "),
          std::string(" PrgSpi_LoadJIC: Load truncated to 2097409 Byte"), std::string(BoardInUseText),
          std::string("PrgSpi_WrSta time out!"), std::string("PrgSpi_WrByte time out!"),
          std::string("PrgSpi_WrPg time out!"), std::string("PrgSpi_Erase time out!"),
          std::string("Address out of range!"), std::string("File does not fit between this address and 7FFFFF!")})
        EXPECT_LE(text.size(), MsgTextMax) << text;
}

// The texts that carry a name and a reason keep the whole reason: the name
// gives way when the whole cannot fit.
TEST(MessageLine, ANameGivesWayToTheReason) {
    struct Text {
        const char* what;
        std::string before;
        std::string name;
        std::string after;  // before the reason
    };
    const Text texts[] = {
        {"log note", " Log ", LongestLogName, " not written: "},
        {"viewer refusal", " ", LongestLogName, " not shown, not written: "},
        {"dump save", "File ", LongestTypedName, " cannot be written: "},
        {"dump load", "File ", LongestTypedName, " cannot be read: "},
    };
    for (const Text& t : texts) {
        for (const std::string& reason : fileReasons()) {
            SCOPED_TRACE(std::string(t.what) + ": " + reason);
            const std::string text = fitMessage(t.before, t.name, t.after + reason);
            EXPECT_LE(text.size(), MsgTextMax) << text;
            EXPECT_TRUE(text.starts_with(t.before)) << text;
            EXPECT_TRUE(text.ends_with(t.after + reason)) << text;
        }
    }
    EXPECT_EQ(fitMessage(" Log ", "K7qBas_SPI.log", " not written: Permission denied"),
              " Log K7qBas_SPI.log not written: Permission denied");
    EXPECT_EQ(fitMessage("File ", std::string(100, 'x') + "tail.BIN", " cannot be read: No such file or directory"),
              "File ..." + std::string(19, 'x') + "tail.BIN cannot be read: No such file or directory");
}

// A log another copy holds, on the board with the longest name: the note
// the operator sees says all of why, on the line.
TEST(MessageLine, TheNoteOfALogHeldByAnotherCopyIsWhole) {
    const TempFolder temp{"k7q_note"};
    const CurrentFolder current{temp.path()};
    k7q::testing::ConsoleFixture fixture;
    LogChannel holder;
    holder.board = INT_MAX;
    LogOpen(holder, "K7qBas_Tst.txt");
    LogChannel second;
    second.board = INT_MAX;
    second.console = &fixture.console;
    LogOpen(second, "K7qBas_Tst.txt");
    const std::string note = fixture.console.lastMessage;
    EXPECT_EQ(note, " Log " + LongestLogName + " not written: held by another copy");
    EXPECT_LE(note.size(), MsgTextMax);
    LogOpen(second, "");
    LogOpen(holder, "");
}

}  // namespace
}  // namespace k7q::test
