// The history file alone: rows added and completed, the newest kept, cut
// runs marked, and whatever is no history left exactly as it was. The
// sqlite3 shell reads the file back as an oracle apart from our wrapper.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "history/run_history.h"
#include "tests/support/temp_folder.h"

namespace k7q::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Runs the sqlite3 shell read-only, with sql inside double quotes, so a quoted identifier must
// arrive as \" (see the image.key_id column). stderr is merged into the result, so a shell error
// becomes the compared text.
std::string shell(const fs::path& db, const std::string& sql) {
    const std::string command = "sqlite3 -readonly '" + db.string() + "' \"" + sql + "\" 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    // Reads until fread returns 0, at the end of the output or on an error.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// Reads the whole file in binary, so a refused open can be checked to have left every byte of the
// file as it was.
std::string bytesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A row as a run starts: verdict running and seconds null. n numbers the rows so the tests can
// tell which of them survived the trimming.
HistoryRow runningRow(const std::string& board, int n) {
    return {{"host", "ws1"}, {"board", board}, {"job", "update"}, {"verdict", "running"}, {"seconds", nullptr},
            {"n", n}};
}

TEST(RunHistory, RowsAreAddedCompletedAndReadBackWithTheirLogByteForByte) {
    TempFolder folder("k7q_hist");
    const fs::path file = folder / "K7qBas_SPI.history";
    RunHistory history = RunHistory::openToWrite(file);
    ASSERT_TRUE(history.isOpen()) << history.error();
    const auto first = history.add(runningRow("0000:01:00.0", 1));
    ASSERT_TRUE(first) << history.error();
    // The log holds CR LF, a byte above 0x7F and a control byte, to show that it comes back byte
    // for byte.
    const std::string log = "Command: /F \r\n \r\n\xC9 bytes \x01 as written\r\n";
    // A field the record gains on the way becomes a column of its own.
    ASSERT_TRUE(history.complete(*first, {{"verdict", "ok"}, {"seconds", 12.5}, {"image.key_id", "ABCD"},
                                          {std::string(LogTextColumn), log}}))
        << history.error();

    // wal shows the file was put in write-ahead mode. The first row gets id 1, and the
    // image.key_id column exists only because complete added it.
    EXPECT_EQ(shell(file, "PRAGMA journal_mode; SELECT id, board, verdict, seconds, \\\"image.key_id\\\" FROM runs"),
              "wal\n1|0000:01:00.0|ok|12.5|ABCD\n");
    RunHistory reader = RunHistory::openToRead(file);
    const auto rows = reader.newest(20);
    ASSERT_TRUE(rows) << reader.error();
    ASSERT_EQ(rows->size(), 1u);
    // newest puts id first and the column gained by complete after the added ones. The log text is
    // not among the columns; logText reads it on its own.
    const HistoryRow expected{{"id", 1},       {"host", "ws1"},  {"board", "0000:01:00.0"}, {"job", "update"},
                              {"verdict", "ok"}, {"seconds", 12.5}, {"n", 1},                 {"image.key_id", "ABCD"}};
    EXPECT_EQ(rows->front(), expected);
    // An optional of optional: the outer one is empty when no such run exists (run 2 here), and
    // error() then names the run.
    EXPECT_EQ(reader.logText(1), std::optional<std::optional<std::string>>(log));
    EXPECT_FALSE(reader.logText(2));
    EXPECT_EQ(reader.error(), "no run 2");
}

TEST(RunHistory, TheNewestRowsAreKeptAndOnlyThisBoardsUnfinishedRowsAreMarkedCut) {
    TempFolder folder("k7q_hist");
    const fs::path file = folder / "K7qBas_SPI.history";
    RunHistory history = RunHistory::openToWrite(file);
    // Keep limit 5. After seven adds, only n 3 to 7 remain. Odd n go to board 01 and even n to
    // board 02.
    for (int n = 1; n <= 7; ++n) ASSERT_TRUE(history.add(runningRow(n % 2 ? "0000:01:00.0" : "0000:02:00.0", n), {}, 5));
    EXPECT_EQ(shell(file, "SELECT group_concat(n) FROM runs"), "3,4,5,6,7\n");

    // The pair names this host and board, whose unfinished rows become interrupted. The limit then
    // drops n 3, leaving rows 4 to 8.
    const auto added = history.add(runningRow("0000:01:00.0", 8), std::pair<std::string, std::string>{"ws1", "0000:01:00.0"}, 5);
    ASSERT_TRUE(added);
    // Board 2's runs and the new row stay "running"; another host's are not this board.
    EXPECT_EQ(shell(file, "SELECT group_concat(n || ':' || verdict) FROM runs"),
              "4:running,5:interrupted,6:running,7:interrupted,8:running\n");

    RunHistory reader = RunHistory::openToRead(file);
    // Filtered by board: board 02's newest row is n 6, whose id is also 6, since ids follow the
    // order of the adds.
    const auto board2 = reader.newest(1, std::string("0000:02:00.0"));
    ASSERT_TRUE(board2);
    ASSERT_EQ(board2->size(), 1u);
    EXPECT_EQ(board2->front()[0], (std::pair<std::string, json>{"id", 6}));
    const auto two = reader.newest(2);
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0][0].second, 7) << "oldest first";
    EXPECT_EQ((*two)[1][0].second, 8);
}

TEST(RunHistory, WhatIsNoHistoryIsRefusedAndLeftAsItIs) {
    TempFolder folder("k7q_hist");
    const fs::path file = folder / "K7qBas_SPI.history";
    const std::string text = "these are notes, not a history\n";
    std::ofstream(folder / "notes.txt") << text;
    // Each case puts something at the history's path that is not a usable database. Writer and
    // reader must refuse it with the same message, and notes.txt, which the links point to, must
    // keep its bytes.
    const struct {
        const char* what;
        std::function<void()> make;
        std::string said;
    } cases[] = {
        {"a directory", [&] { fs::create_directory(file); }, "a directory, not a regular file"},
        {"a FIFO", [&] { ::mkfifo(file.c_str(), 0666); }, "a FIFO, not a regular file"},
        {"a symbolic link", [&] { fs::create_symlink(folder / "notes.txt", file); }, "a symbolic link"},
        {"a hard link", [&] { fs::create_hard_link(folder / "notes.txt", file); }, "a file with 2 names (hard links)"},
        {"a text file", [&] { std::ofstream(file) << text; }, "file is not a database"},
        {"a linked side file",
         [&] {
             // The history itself is an empty regular file here; only its -wal side file is a
             // link, and that alone must make both opens refuse.
             std::ofstream{file};
             fs::create_symlink(folder / "notes.txt", file.string() + "-wal");
         },
         "K7qBas_SPI.history-wal is a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        RunHistory history = RunHistory::openToWrite(file);
        EXPECT_FALSE(history.add(runningRow("0000:01:00.0", 1)));
        EXPECT_EQ(history.error(), c.said);
        RunHistory reader = RunHistory::openToRead(file);
        // missing() stays false: something is at the path, it just is not a history.
        EXPECT_FALSE(reader.missing());
        EXPECT_FALSE(reader.newest(20));
        EXPECT_EQ(reader.error(), c.said);
        EXPECT_EQ(bytesOf(folder / "notes.txt"), text);
        // Only in this case are the bytes at the path the text itself; for the links, notes.txt
        // was checked above.
        if (c.said == "file is not a database") {
            EXPECT_EQ(bytesOf(file), text);
        }
        // The error_code form is used because not every case leaves both entries. The directory
        // case leaves an empty directory, which fs::remove takes.
        std::error_code ec;
        fs::remove(file, ec);
        fs::remove(file.string() + "-wal", ec);
    }
    // With nothing left at the path, the reader reports the file as missing, unlike in the
    // refusals above.
    EXPECT_TRUE(RunHistory::openToRead(file).missing());
}

TEST(RunHistory, InAGroupWritableFolderTheFileAndItsSideFilesAreGroupWritableWhateverTheUmask) {
    TempFolder folder("k7q_hist");
    ::chmod(folder.path().c_str(), 02775);
    // umask is process-wide and is put back before the ASSERT below can end the test.
    const mode_t mask = ::umask(077);
    RunHistory history = RunHistory::openToWrite(folder / "K7qBas_SPI.history");
    const bool added = history.add(runningRow("0000:01:00.0", 1)).has_value();
    ::umask(mask);
    ASSERT_TRUE(added) << history.error();
    for (const char* name : {"K7qBas_SPI.history", "K7qBas_SPI.history-wal", "K7qBas_SPI.history-shm"}) {
        SCOPED_TRACE(name);
        struct stat st {};
        // lstat, so a link at a side file's name is looked at rather than followed.
        ASSERT_EQ(::lstat((folder / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0664u);
    }
}

}  // namespace
}  // namespace k7q::test
