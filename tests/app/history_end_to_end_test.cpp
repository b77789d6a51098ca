// The workstation's history as an operator and a script meet it: a row per
// job with its verdict and the log it wrote, byte for byte as the log file
// holds it; cut runs read "interrupted"; a history that cannot be written
// changes nothing but the closing line's note.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/history_request.h"
#include "history/run_history.h"
#include "tests/app/bin_dir.h"
#include "tests/support/history_integrity.h"
#include "tests/support/program_process.h"
#include "tests/support/program_run.h"
#include "tests/support/run_captured.h"
#include "tests/support/temp_folder.h"
#include "tools/jic_sample.h"

namespace k7q::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Searches the row's name and value pairs in order. A missing column comes back as a text naming
// it, so the failed comparison shows which column was absent.
json column(const HistoryRow& row, std::string_view name) {
    for (const auto& [key, value] : row)
        if (key == name) return value;
    return "(no column " + std::string(name) + ")";
}

// A read failure is recorded as a test failure and yields no rows. The tests index the result in
// the order the runs happened.
std::vector<HistoryRow> rowsOf(const fs::path& folder) {
    RunHistory history = RunHistory::openToRead(folder / "K7qBas_SPI.history");
    const auto rows = history.newest(HistoryKeptRuns);
    EXPECT_TRUE(rows) << history.error();
    return rows ? *rows : std::vector<HistoryRow>{};
}

std::optional<std::string> logOf(const fs::path& folder, const HistoryRow& row) {
    RunHistory history = RunHistory::openToRead(folder / "K7qBas_SPI.history");
    // The row's id picks the stored log.
    const auto log = history.logText(column(row, "id").get<std::int64_t>());
    // Both a failed read and a row without a log give nullopt.
    return log ? *log : std::nullopt;
}

struct Expected {
    std::string job;
    std::string verdict;
    // log is the file name the job wrote, and logBytes that file's contents read right after the
    // run.
    std::string log;  // the log file the job wrote, "" for none
    std::string logBytes;
};

TEST(History, EveryJobIsARowWithItsVerdictAndTheLogItWroteByteForByte) {
    ProgramRun run;
    std::vector<Expected> expected;
    // The contents are read straight after each run, because the next job writes to the same log
    // file name.
    const auto ran = [&](std::vector<std::string> args, std::string job, std::string verdict, std::string log) {
        SCOPED_TRACE(job);
        run.run(std::move(args));
        expected.push_back({std::move(job), std::move(verdict), log, log.empty() ? "" : run.fileText(log)});
    };
    run.keys().type("x");
    ran({"/F", "/SURE"}, "update", "ok", "K7qBas_SPI.log");
    run.keys().type("x");
    ran({"/C"}, "check", "ok", "K7qBas_SPI.log");
    // The board now runs 0xA3, matching the image, so the /COND update below is skipped.
    run.board().setRunningId(0xA3);
    run.keys().type("x");
    ran({"/F", "/COND", "/SURE"}, "update", "skipped", "K7qBas_SPI.log");
    // /BOGUS makes the check refused; its row has status 2.
    ran({"/C", "/BOGUS", "/ERRORLEVEL"}, "check", "refused", "K7qBas_SPI.log");
    const std::string image = run.fileText(run.imageName());
    // With the image removed the update cannot start; the image is written back after that run.
    fs::remove(run.path(run.imageName()));
    run.keys().type(" ");
    ran({"/F", "/SURE", "/ERRORLEVEL"}, "update", "not started", "K7qBas_SPI.log");
    run.writeText(run.imageName(), image);
    // Nothing asked for, nothing recorded: the status screen alone.
    run.keys().type("x");
    run.run({});

    // The menu: C, B, the 4 MB self-test cut by a key, a byte written by the dump editor.
    for (const char* key : {"C", "B", "4", "k", "U", "W"}) run.keys().push(key);
    run.keys().type("5A\r");
    for (const char* key : {"\x1B", "Q"}) run.keys().push(key);
    EXPECT_EQ(run.run({"/MENU"}), "exit");
    for (const auto& [job, verdict, log] : {std::tuple{"menu C", "ok", "K7qBas_Chk.log"}, std::tuple{"menu B", "ok", "K7qBas_All.log"},
                                           std::tuple{"menu 4", "user abort", "K7qBas_Tst.txt"}, std::tuple{"menu U W", "ok", ""}})
        expected.push_back({job, verdict, log, std::string(log).empty() ? "" : run.fileText(log)});

    const auto rows = rowsOf(run.folder());
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i].job + " " + std::to_string(i));
        EXPECT_EQ(column(rows[i], "job"), expected[i].job);
        EXPECT_EQ(column(rows[i], "verdict"), expected[i].verdict);
        // ProgramRun runs the program in this process, so each row carries the test's own pid.
        EXPECT_EQ(column(rows[i], "pid"), ::getpid());
        const auto log = logOf(run.folder(), rows[i]);
        if (expected[i].log.empty()) {
            EXPECT_FALSE(log);
            // The dump write has no log file, so its log column is JSON null.
            EXPECT_EQ(column(rows[i], "log"), nullptr);
        } else {
            ASSERT_TRUE(log);
            EXPECT_EQ(*log, expected[i].logBytes);
            EXPECT_EQ(column(rows[i], "log"), run.path(expected[i].log).string());
        }
    }
    // What the board ran before each job, and the image by its digest once it was loaded.
    EXPECT_EQ(column(rows[0], "running_id_before"), "0x00");
    EXPECT_EQ(column(rows[2], "running_id_before"), "0xA3");
    // A SHA-256 digest in hex is 64 characters long.
    EXPECT_EQ(column(rows[0], "image.sha256").get<std::string>().size(), 64u);
    EXPECT_EQ(column(rows[0], "status"), 0);
    EXPECT_EQ(column(rows[3], "status"), 2);
    EXPECT_EQ(column(rows[0], "errors"), 0);
    // The dump editor starts at address 0, so the byte is written there.
    EXPECT_EQ(column(rows.back(), "message"), "0x5A written at 0x000000");
}

TEST(History, ARunCutByAPowerCutIsInterruptedFromTheNextRunOnThatBoard) {
    ProgramRun run;
    // This fault ends the update part way, and run reports "powercut" instead of "exit".
    run.board().config().faults.powerCutAfter = 20000;
    run.keys().type("x");
    EXPECT_EQ(run.run({"/F", "/SURE"}), "powercut");
    auto rows = rowsOf(run.folder());
    ASSERT_EQ(rows.size(), 1u);
    // The row still reads running because its pid, this process, is alive.
    EXPECT_EQ(column(rows[0], "verdict"), "running") << "this process still runs";

    run.board().config().faults.powerCutAfter.reset();
    run.keys().type("x");
    run.run({"/C"});
    rows = rowsOf(run.folder());
    ASSERT_EQ(rows.size(), 2u);
    // The next run on the same board marks the cut row interrupted; its own check finds the
    // half-written flash and reads errors.
    EXPECT_EQ(column(rows[0], "verdict"), "interrupted");
    EXPECT_EQ(column(rows[1], "verdict"), "errors");
}

// The history in the way, each way it can be.
struct Obstacle {
    // name labels the trace, make puts the obstacle at the history path, and reason is the text
    // the run must append to its closing line.
    const char* name;
    std::function<void(const fs::path& file)> make;
    std::string reason;
};

TEST(History, AHistoryThatCannotBeWrittenLeavesVerdictLogAndStatusAsTheyWouldBe) {
    // The run without a history in the way, as the reference.
    ProgramRun reference;
    reference.keys().type("x");
    reference.run({"/F", "/SURE", "/ERRORLEVEL"});
    // The closing line and status of a run with no history in the way, which each obstacle's run
    // must reproduce.
    const std::string referenceLine = reference.program().outcome.line;
    const int referenceStatus = reference.program().outcome.status;
    const auto referenceLog = reference.logLines();

    // The pipe lets the child tell the parent that it holds the lock; locker is the child's pid,
    // or -1 when no child is alive.
    int lockPipe[2] = {-1, -1};
    pid_t locker = -1;
    const std::vector<Obstacle> obstacles = {
        {"a directory", [](const fs::path& f) { fs::create_directory(f); }, "a directory, not a regular file"},
        {"a FIFO", [](const fs::path& f) { ::mkfifo(f.c_str(), 0666); }, "a FIFO, not a regular file"},
        {"a symbolic link", [](const fs::path& f) { fs::create_symlink("elsewhere.history", f); }, "a symbolic link"},
        {"a text file", [](const fs::path& f) { std::ofstream(f) << "notes\n"; }, "file is not a database"},
        {"locked by another process",
         [&](const fs::path& f) {
             // A child holds an exclusive transaction for longer than the run waits.
             RunHistory::openToWrite(f).add({{"verdict", "ok"}});
             // A row is added first, so the file is a real database before the child locks it.
             ASSERT_EQ(::pipe(lockPipe), 0);
             locker = ::fork();
             // The child opens the database and keeps an exclusive transaction open for 30 s, then
             // leaves with _exit so the parent's exit handlers and static destructors do not run
             // in it.
             if (locker == 0) {
                 SqliteDb db;
                 db.open(f, SQLITE_OPEN_READWRITE);
                 db.exec("BEGIN EXCLUSIVE");
                 char c = 0;
                 ::close(lockPipe[0]);
                 [[maybe_unused]] auto w = ::write(lockPipe[1], &c, 1);
                 ::sleep(30);
                 ::_exit(0);
             }
             ::close(lockPipe[1]);
             char c = 0;
             // Blocks until the child's byte arrives, so the run always meets a database that is
             // already locked.
             ASSERT_EQ(::read(lockPipe[0], &c, 1), 1);
             ::close(lockPipe[0]);
         },
         "database is locked"},
    };
    for (const Obstacle& o : obstacles) {
        SCOPED_TRACE(o.name);
        ProgramRun run;
        const fs::path file = run.path("K7qBas_SPI.history");
        o.make(file);
        // symlink_status keeps the link from being followed. Only a regular file is snapshot: the
        // text file and the locked database.
        const std::string before = fs::is_regular_file(fs::symlink_status(file)) ? run.fileText("K7qBas_SPI.history") : "";
        run.keys().type("x");
        run.run({"/F", "/SURE", "/ERRORLEVEL", "/OUTCOME=" + run.path("record.json").string()});
        // The child is killed and reaped after the run, so it cannot outlive the case or hold the
        // next one.
        if (locker > 0) {
            ::kill(locker, SIGKILL);
            ::waitpid(locker, nullptr, 0);
            locker = -1;
        }
        const RunOutcome& outcome = run.program().outcome;
        EXPECT_EQ(outcome.status, referenceStatus);
        std::string line = referenceLine;
        // The reference line names the reference run's folder; that part is swapped for this run's
        // folder before comparing.
        line.replace(line.find(reference.folder().string()), reference.folder().string().size(), run.folder().string());
        EXPECT_EQ(outcome.line, line + " (history not written: " + o.reason + ")");
        const json record = json::parse(run.fileText("record.json"), nullptr, false);
        EXPECT_EQ(record.value("history", json()), "history not written: " + o.reason);
        EXPECT_EQ(record.value("verdict", json()), "ok");
        // The log's lines, the run's folder aside.
        EXPECT_EQ(run.logLines().size(), referenceLog.size());
        // The log's next-to-last line must still show the OK verdict.
        EXPECT_EQ(run.logLines().end()[-2], "  Data FPGA OK");
        const auto flash = run.board().flash();
        const auto wanted = run.expectedFlash();
        EXPECT_TRUE(std::equal(wanted.begin(), wanted.end(), flash.begin())) << "the update reached the flash";
        // The directory, FIFO and link give no snapshot and skip this comparison.
        if (!before.empty()) {
            EXPECT_EQ(run.fileText("K7qBas_SPI.history"), before) << "no file that is no history is rewritten";
        }
    }
}


// The built program on a simulated chassis of two boards.
class Workstation : public ::testing::Test {
protected:
    // The ini describes two boards, each with its own flash file and running ID, plus busy times
    // for the simulated chip.
    void SetUp() override {
        for (const char* name : {"K7qBas_SPI", "libPCIAccessDll.so"}) fs::copy_file(fs::path(BinDir) / name, folder / name);
        ASSERT_TRUE(sample::writeFile(folder / "K7qBase_5C.jic", sample::makeJic({.dataLength = 0x30000 - 255}).bytes));
        ASSERT_TRUE(sample::writeText(folder / "K7qBas_SPI.cfg", sample::cfgText("", "K7qBase_5C.jic")));
        std::ofstream(folder / "K7qSim.ini")
            << "jedec_id = 20 20 16\nread_latency_ns = 1000\nbusy_write_status_us = 10000\n"
               "busy_page_program_us = 700\nbusy_sector_erase_us = 150000\n"
               "[board]\nflash_file = board0.bin\nrunning_id = A3\n"
               "[board]\nflash_file = board1.bin\nrunning_id = 5C\n";
    }
    // Puts the program path in front of the arguments, as argv[0].
    std::vector<std::string> argv(std::vector<std::string> args) const {
        args.insert(args.begin(), (folder / "K7qBas_SPI").string());
        return args;
    }
    // Runs the program to completion with the test's environment and captures its status, output
    // and errors.
    Captured history(std::vector<std::string> args) const { return runCaptured(argv(std::move(args)), inheritedEnvironment()); }

    TempFolder folder{"k7q_hist_ws"};
};

TEST_F(Workstation, AnUpdateKilledWhileProgrammingReadsInterruptedAtOnceAndAfterTheNextRun) {
    ProgramProcess cut(argv({"/F", "/SURE"}), {.keys = "x"});
    // The update is killed after its erase has reached sector 010000.
    ASSERT_TRUE(cut.waitForOutput("Erase sector: 010000")) << cut.output();
    cut.sendSignal(SIGKILL);
    ASSERT_TRUE(cut.wait());
    // Nothing ran since: --history sees the process is gone.
    Captured shown = history({"--history"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    // No run happened after the kill; --history itself sees the dead pid and shows the row as
    // interrupted.
    EXPECT_NE(shown.out.find(" update   K7qBase_5C.jic 0xA3 interrupted"), std::string::npos) << shown.out << shown.err;

    ProgramProcess check(argv({"/C", "/ERRORLEVEL"}), {.keys = "x"});
    ASSERT_TRUE(check.wait());
    // With /ERRORLEVEL, the check on the half-written flash exits 1.
    EXPECT_EQ(check.exitStatus(), 1) << "the cut update left the flash wrong";
    shown = history({"--history", "--json"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    std::vector<json> lines;
    std::istringstream in(shown.out);
    // --json prints one JSON object per line, one line per row.
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    ASSERT_EQ(lines.size(), 2u) << shown.out;
    EXPECT_EQ(lines[0]["id"], 1);
    EXPECT_EQ(lines[0]["job"], "update");
    EXPECT_EQ(lines[0]["verdict"], "interrupted");
    EXPECT_EQ(lines[0]["image"]["path"], (folder / "K7qBase_5C.jic").string());
    EXPECT_EQ(lines[1]["job"], "check");
    EXPECT_EQ(lines[1]["verdict"], "errors");
    // The stored row itself was marked by the run that held the board next.
    EXPECT_EQ(column(rowsOf(folder.path())[0], "verdict"), "interrupted");

    // The check's log, byte for byte.
    const Captured log = history({"--history-log=2"});
    EXPECT_EQ(log.status, 0);
    EXPECT_EQ(log.out, fileBytes(folder / "K7qBas_SPI.log"));
}

TEST_F(Workstation, TwoCopiesOnTwoBoardsAndAReaderAtTheSameTimeLoseNoRow) {
    constexpr int Rounds = 3;
    int reads = 0;
    for (int round = 0; round < Rounds; ++round) {
        // Both copies run at the same time, each on its own board, while the loop below reads the
        // history.
        ProgramProcess first(argv({"/BOARD=0", "/F", "/SURE", "/ERRORLEVEL"}), {.keys = "x"});
        ProgramProcess second(argv({"/BOARD=1", "/C", "/ERRORLEVEL"}), {.keys = "x"});
        // An operator reads the history all along.
        for (int i = 0; i < 5; ++i, ++reads) {
            const Captured shown = history({"--history=100", "--json"});
            EXPECT_EQ(shown.status, 0) << shown.err;
            // A reader must never report a locked database while the writers work.
            EXPECT_EQ(shown.err.find("locked"), std::string::npos) << shown.err;
        }
        ASSERT_TRUE(first.wait());
        ASSERT_TRUE(second.wait());
        EXPECT_EQ(first.exitStatus(), 0) << first.errors();
        EXPECT_EQ(second.exitStatus(), 1) << second.errors();
        EXPECT_EQ(first.lastErrorLine().find("history not written"), std::string::npos) << first.lastErrorLine();
        EXPECT_EQ(second.lastErrorLine().find("history not written"), std::string::npos) << second.lastErrorLine();
    }
    const auto rows = rowsOf(folder.path());
    ASSERT_EQ(rows.size(), 2u * Rounds);
    int updates = 0;
    for (const HistoryRow& row : rows) {
        EXPECT_NE(column(row, "verdict"), "running");
        if (column(row, "job") == "update") {
            ++updates;
            // Board index 0 is 0000:01:00.0 and index 1 is 0000:02:00.0.
            EXPECT_EQ(column(row, "board"), "0000:01:00.0");
            EXPECT_EQ(column(row, "verdict"), "ok");
        } else {
            EXPECT_EQ(column(row, "board"), "0000:02:00.0");
        }
    }
    EXPECT_EQ(updates, Rounds);
    // One board's runs alone, by index and by address.
    for (const char* board : {"/BOARD=1", "/BOARD=02:00.0"}) {
        const Captured shown = history({"--history", board});
        EXPECT_EQ(shown.status, 0) << shown.err;
        // One header line plus one line for each of the Rounds checks run on board 1.
        EXPECT_EQ(std::count(shown.out.begin(), shown.out.end(), '\n'), 1 + Rounds) << shown.out;
        EXPECT_EQ(shown.out.find("01:00.0"), std::string::npos) << shown.out;
    }
}

TEST_F(Workstation, HistoryAnswersWithoutABoardAndSaysWhyWhenItCannot) {
    // Missing and empty: said, status 0; nothing made.
    Captured shown = history({"--history"});
    EXPECT_EQ(shown.status, 0);
    // A missing history is reported with status 0, and reading it does not create the file.
    EXPECT_EQ(shown.out, "No runs recorded yet: " + (folder / "K7qBas_SPI.history").string() + " does not exist\n");
    EXPECT_FALSE(fs::exists(folder / "K7qBas_SPI.history"));
    // An empty file gets a different message, still with status 0.
    std::ofstream{folder / "K7qBas_SPI.history"};
    shown = history({"--history"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out.rfind("No runs recorded yet in ", 0), 0u) << shown.out;
    // Unreadable: why, status 2.
    std::ofstream(folder / "K7qBas_SPI.history") << "not a database\n";
    shown = history({"--history"});
    EXPECT_EQ(shown.status, 2);
    EXPECT_EQ(shown.err, "K7qBas_SPI --history: " + (folder / "K7qBas_SPI.history").string() + ": file is not a database\n");
    for (const char* bad : {"--history=0", "--history=x", "--history-log=-1"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(history({bad}).status, 2);
    }
    // --help, --version, --list and --history add no row.
    fs::remove(folder / "K7qBas_SPI.history");
    // These informational switches must not record a run, so the file must still not exist
    // afterwards.
    for (const char* info : {"--help", "--version", "--list", "--history"}) history({info});
    EXPECT_FALSE(fs::exists(folder / "K7qBas_SPI.history"));
}

// The built program on one quick simulated board, its image known.
class OneBoard : public ::testing::Test {
protected:
    void SetUp() override { prepare(folder.path()); }
    // Sets the folder every later helper uses, then writes the image, the config and a
    // single-board ini there.
    void prepare(const fs::path& where) {
        at = where;
        ASSERT_TRUE(sample::writeFile(at / "K7qBase_5C.jic", image.bytes));
        ASSERT_TRUE(sample::writeText(at / "K7qBas_SPI.cfg", sample::cfgText("", "K7qBase_5C.jic")));
        std::ofstream(at / "K7qSim.ini") << "jedec_id = 20 20 16\nflash_file = flash.bin\nrunning_id = A3\n";
    }
    void copyProgram() const {
        for (const char* name : {"K7qBas_SPI", "libPCIAccessDll.so"}) fs::copy_file(fs::path(BinDir) / name, at / name);
    }
    std::vector<std::string> argv(std::vector<std::string> args) const {
        args.insert(args.begin(), (at / "K7qBas_SPI").string());
        return args;
    }
    bool flashHoldsTheImage() const {
        const std::string flash = fileBytes(at / "flash.bin");
        const auto wanted = expectedFlashFor(image);
        return flash.size() >= wanted.size() && std::equal(wanted.begin(), wanted.end(), flash.begin(),
                                                           [](std::uint8_t w, char f) { return w == static_cast<std::uint8_t>(f); });
    }
    // Overwrites the whole file with 0xFF without truncating it, so its size and the space it
    // takes stay the same.
    void eraseFlash() const {
        // In place: the file keeps the room it has.
        std::fstream flash(at / "flash.bin", std::ios::in | std::ios::out | std::ios::binary);
        const std::string erased(fs::file_size(at / "flash.bin"), '\xFF');
        flash.write(erased.data(), static_cast<std::streamsize>(erased.size()));
    }

    TempFolder folder{"k7q_hist_one"};
    // A short image keeps the runs on this board quick.
    const sample::Jic image = sample::makeJic({.dataLength = 0x4000});
    fs::path at;
};

// Leaves the mounts made below a folder when the test ends.
class Unmount {
public:
    // A detached unmount when the object is destroyed, so the mount is released even after a
    // failed assertion.
    explicit Unmount(fs::path where) : where_(std::move(where)) {}
    ~Unmount() { ::umount2(where_.c_str(), MNT_DETACH); }
    Unmount(const Unmount&) = delete;
    Unmount& operator=(const Unmount&) = delete;

private:
    fs::path where_;
};

TEST_F(OneBoard, AFullDiskLeavesTheRunAsItWouldBeAndTheHistoryAsItWas) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    // The mounts are this test process's own, gone with it.
    if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace of its own here: " << std::strerror(errno);
    // Marking / recursively private stops the new mounts from propagating back out of the
    // namespace.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    TempFolder disk{"k7q_hist_full"};
    ASSERT_EQ(::mount("tmpfs", disk.path().c_str(), "tmpfs", 0, "size=8m,mode=0755"), 0) << std::strerror(errno);
    const Unmount unmount(disk.path());
    prepare(disk.path());
    // The program bound in from the build: the small disk holds only what runs write.
    for (const char* name : {"K7qBas_SPI", "libPCIAccessDll.so"}) {
        // Empty files serve as mount points; the binaries are bind-mounted onto them, so they take
        // no room on the 8 MB disk.
        std::ofstream{at / name};
        ASSERT_EQ(::mount((fs::path(BinDir) / name).c_str(), (at / name).c_str(), nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
    }
    ProgramProcess first(argv({"/F", "/SURE", "/ERRORLEVEL"}), {.keys = "x"});
    ASSERT_TRUE(first.wait());
    ASSERT_EQ(first.exitStatus(), 0) << first.errors();
    const std::string log = fileBytes(at / "K7qBas_SPI.log");
    const std::string history = fileBytes(at / "K7qBas_SPI.history");

    // The disk fills up; the next update finds no room for a row.
    eraseFlash();
    {
        std::ofstream filler(at / "filler", std::ios::binary);
        const std::string block(4096, '\0');
        // 4 KiB blocks are written until a write fails, which leaves the disk full.
        while (filler.write(block.data(), block.size())) {
        }
    }
    const TempFolder elsewhere{"k7q_hist_record"};
    ProgramProcess full(argv({"/F", "/SURE", "/ERRORLEVEL", "/OUTCOME=" + (elsewhere / "record.json").string()}), {.keys = "x"});
    ASSERT_TRUE(full.wait());
    EXPECT_EQ(full.exitStatus(), 0) << full.errors();
    // The run's verdict and status stay as they would be; only this note is added to the closing
    // line and the record.
    const std::string reason = "history not written: disk I/O error: No space left on device";
    EXPECT_EQ(full.lastErrorLine(), "K7qBas_SPI /F /SURE /ERRORLEVEL: Data FPGA OK (log " +
                                        (at / "K7qBas_SPI.log").string() + ") (" + reason + ")");
    EXPECT_EQ(fileBytes(at / "K7qBas_SPI.log"), log);
    EXPECT_TRUE(flashHoldsTheImage());
    const json record = json::parse(fileBytes(elsewhere / "record.json"), nullptr, false);
    EXPECT_EQ(record.value("history", json()), reason);
    EXPECT_EQ(record.value("verdict", json()), "ok");
    // The history is byte for byte as it was, so no partial row was left behind.
    EXPECT_EQ(fileBytes(at / "K7qBas_SPI.history"), history);

    // Room again: the history goes on, whole.
    fs::remove(at / "filler");
    ProgramProcess check(argv({"/C", "/ERRORLEVEL"}), {.keys = "x"});
    ASSERT_TRUE(check.wait());
    EXPECT_EQ(check.exitStatus(), 0) << check.errors();
    EXPECT_EQ(check.lastErrorLine().find("history not written"), std::string::npos) << check.lastErrorLine();
    // Once there is room again, the history is still a whole database and gets the next row.
    EXPECT_EQ(historyIntegrity(at / "K7qBas_SPI.history"), "ok");
    const auto rows = rowsOf(at);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(column(rows[0], "job"), "update");
    EXPECT_EQ(column(rows[1], "job"), "check");
}

TEST_F(OneBoard, AReadOnlyHistoryLeavesAnOperatorsRunAsItWouldBe) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as the user nobody";
    // The user nobody needs search permission on every folder up to the root to reach the program.
    for (fs::path up = at.parent_path(); up != up.root_path(); up = up.parent_path()) {
        if ((fs::status(up).permissions() & fs::perms::others_exec) == fs::perms::none)
            GTEST_SKIP() << up << " is closed to other users, so nobody cannot reach the program";
    }
    copyProgram();
    {
        ProgramProcess first(argv({"/C", "/ERRORLEVEL"}), {.keys = "x"});
        ASSERT_TRUE(first.wait());
    }
    // Only root may write the history; the operator may write the rest.
    fs::remove(at / "K7qBas_SPI.log");
    // The history becomes read-only and the flash writable by everyone. The folder is
    // world-writable with the sticky bit, so nobody can create the log that root's run left behind
    // and that was removed above.
    fs::permissions(at / "K7qBas_SPI.history", fs::perms(0444));
    fs::permissions(at / "flash.bin", fs::perms(0666));
    fs::permissions(at, fs::perms(01777));
    const std::string history = fileBytes(at / "K7qBas_SPI.history");

    ProgramProcess run(argv({"/F", "/SURE", "/ERRORLEVEL"}), {.keys = "x", .asNobody = true});
    ASSERT_TRUE(run.wait());
    // Exit status 125 is read as a failure to switch to nobody, and the test is skipped.
    if (run.exitStatus() == 125) GTEST_SKIP() << "cannot drop privileges to nobody here";
    EXPECT_EQ(run.exitStatus(), 0) << run.errors();
    EXPECT_EQ(run.lastErrorLine(), "K7qBas_SPI /F /SURE /ERRORLEVEL: Data FPGA OK (log " + (at / "K7qBas_SPI.log").string() +
                                       ") (history not written: attempt to write a readonly database)");
    EXPECT_EQ(crlfLines(fileBytes(at / "K7qBas_SPI.log")).end()[-2], "  Data FPGA OK");
    EXPECT_TRUE(flashHoldsTheImage());
    EXPECT_EQ(fileBytes(at / "K7qBas_SPI.history"), history);
    // Only root's first run is in the history.
    EXPECT_EQ(rowsOf(at).size(), 1u);
}

TEST(HistoryTable, FitsEightyColumnsWhateverItHolds) {
    const HistoryRowView wide{"2024-05-01 10:22", "a-very-long-user-name", "0000:03:00.0", "menu U W",
                              "an_image_with_a_long_name_A3.jic", "0xA3", "interrupted", "12345"};
    // The two rows are the same wide row: each line stays within 79 characters, and there are
    // three lines, a header and two rows.
    const std::string table = historyTable(std::vector<HistoryRowView>{wide, wide});
    std::istringstream in(table);
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) EXPECT_LE(line.size(), 79u) << line;
    EXPECT_EQ(lines, 3);
    // Over-long fields are cut and end in '~': the user name becomes "a-very-~", the board
    // "0000:0~", the image "an_image_with~" and 12345 becomes "123~".
    EXPECT_NE(table.find("2024-05-01 10:22 a-very-~ 0000:0~ menu U W an_image_with~ 0xA3 interrupted 123~"),
              std::string::npos) << table;
}

}  // namespace
}  // namespace k7q::test
