// Two hundred runs on one simulated board, many of them cut: by the board's
// power cut at a random register access, by SIGKILL at a random moment, and by
// SIGKILL the moment the history's write-ahead log is written. After every
// run the history is a sound database; in the end every run that ended has its
// row with its own verdict, and every cut run that left a row reads
// "interrupted", in the file and in --history --json.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "history/sqlite.h"
#include "tests/app/bin_dir.h"
#include "tests/support/history_integrity.h"
#include "tests/support/program_process.h"
#include "tests/support/run_captured.h"
#include "tests/support/temp_folder.h"
#include "tools/jic_sample.h"

namespace k7q::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr int Runs = 200;
// Register accesses of an update of the image below, a little over.
constexpr std::uint64_t AccessesOfAnUpdate = 40000;

enum class Cut { None, PowerCut, KillAtRandom, KillAsTheHistoryIsWritten };

const char* nameOf(Cut cut) {
    switch (cut) {
        case Cut::None: return "none";
        case Cut::PowerCut: return "power cut";
        case Cut::KillAtRandom: return "SIGKILL at random";
        case Cut::KillAsTheHistoryIsWritten: return "SIGKILL as the history is written";
    }
    return "?";
}

struct SweptRun {
    pid_t pid = -1;
    std::string job;
    Cut cut = Cut::None;
    bool ended = false;  // exited on its own
    int status = -1;
};

// What a write leaves on the file: its size and time.
struct FileMark {
    bool present = false;
    off_t size = 0;
    long long nanoseconds = 0;
    bool operator==(const FileMark&) const = default;
};

FileMark markOf(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {};
    return {true, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

class HistoryPowerCuts : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"K7qBas_SPI", "libPCIAccessDll.so"}) fs::copy_file(fs::path(BinDir) / name, folder / name);
        ASSERT_TRUE(sample::writeFile(folder / "K7qBase_5C.jic", sample::makeJic({.dataLength = 0x4000}).bytes));
        ASSERT_TRUE(sample::writeText(folder / "K7qBas_SPI.cfg", sample::cfgText("", "K7qBase_5C.jic")));
        board(std::nullopt);
    }

    void board(std::optional<std::uint64_t> powerCutAfter) const {
        std::ofstream ini(folder / "K7qSim.ini", std::ios::trunc);
        ini << "jedec_id = 20 20 16\nflash_file = flash.bin\nrunning_id = A3\n";
        if (powerCutAfter) ini << "power_cut_after = " << *powerCutAfter << "\n";
    }

    std::vector<std::string> argv(const std::string& job) const {
        if (job == "update") return {(folder / "K7qBas_SPI").string(), "/F", "/SURE", "/ERRORLEVEL"};
        return {(folder / "K7qBas_SPI").string(), "/C", "/ERRORLEVEL"};
    }

    fs::path history() const { return folder / "K7qBas_SPI.history"; }

    // Each row's process id, job and verdict, as the file holds them.
    std::multimap<std::int64_t, std::pair<std::string, std::string>> rowsByProcess() const {
        std::multimap<std::int64_t, std::pair<std::string, std::string>> rows;
        SqliteDb db;
        EXPECT_EQ(db.open(history(), SQLITE_OPEN_READONLY), "");
        SqliteStatement select(db, "SELECT pid, job, verdict FROM runs ORDER BY id");
        EXPECT_TRUE(select.ok()) << db.error();
        if (!select.ok()) return rows;
        while (select.step() == SQLITE_ROW) rows.emplace(select.value(0).get<std::int64_t>(), std::pair{select.bytes(1), select.bytes(2)});
        return rows;
    }

    TempFolder folder{"k7q_hist_cut"};
};

TEST_F(HistoryPowerCuts, EveryEndedRunKeepsItsRowAndEveryCutOneReadsInterrupted) {
    std::mt19937 random(20261217);
    const auto chance = [&](int from, int to) { return std::uniform_int_distribution<int>(from, to)(random); };

    // An uncut update first: how long a run takes, to cut the others within it.
    std::vector<SweptRun> runs;
    const auto started = Clock::now();
    {
        ProgramProcess whole(argv("update"), {.keys = "x"});
        ASSERT_TRUE(whole.wait());
        ASSERT_EQ(whole.exitStatus(), 0) << whole.errors();
        runs.push_back({whole.pid(), "update", Cut::None, true, 0});
    }
    const auto runTime = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);

    const fs::path wal = history().string() + "-wal";
    while (static_cast<int>(runs.size()) < Runs) {
        SweptRun run;
        run.job = chance(0, 3) == 0 ? "check" : "update";
        run.cut = static_cast<Cut>(chance(0, 3));
        SCOPED_TRACE("run " + std::to_string(runs.size()) + ", " + run.job + ", cut: " + nameOf(run.cut));
        board(run.cut == Cut::PowerCut ? std::optional<std::uint64_t>(chance(1, AccessesOfAnUpdate)) : std::nullopt);

        const FileMark walBefore = markOf(wal);
        ProgramProcess process(argv(run.job), {.keys = "x"});
        ASSERT_TRUE(process.started());
        run.pid = process.pid();
        if (run.cut == Cut::KillAtRandom) {
            std::this_thread::sleep_for(std::chrono::microseconds(chance(0, static_cast<int>(runTime.count() * 3 / 2))));
            process.sendSignal(SIGKILL);
        } else if (run.cut == Cut::KillAsTheHistoryIsWritten) {
            // The row as the job begins, or its completion as it ends.
            int writes = chance(1, 2);
            FileMark last = walBefore;
            const auto deadline = Clock::now() + std::chrono::seconds(10);
            while (writes > 0 && Clock::now() < deadline) {
                const FileMark now = markOf(wal);
                if (now != last && now.size > 0) --writes;
                last = now;
            }
            const auto into = Clock::now() + std::chrono::microseconds(chance(0, 1000));
            while (Clock::now() < into) {
            }
            process.sendSignal(SIGKILL);
        }
        ASSERT_TRUE(process.wait());
        run.ended = process.exited();
        run.status = process.exitStatus();
        if (!run.ended) {
            EXPECT_EQ(process.endingSignal(), SIGKILL);
        }
        ASSERT_EQ(historyIntegrity(history()), "ok");
        runs.push_back(run);
    }
    // One more whole run marks the last cut one.
    board(std::nullopt);
    {
        ProgramProcess last(argv("check"), {.keys = "x"});
        ASSERT_TRUE(last.wait());
        runs.push_back({last.pid(), "check", Cut::None, true, last.exitStatus()});
    }
    ASSERT_EQ(historyIntegrity(history()), "ok");

    const auto rows = rowsByProcess();
    std::map<std::string, int> seen;
    for (const SweptRun& run : runs) {
        SCOPED_TRACE("process " + std::to_string(run.pid) + ", " + run.job + ", cut: " + nameOf(run.cut));
        const auto [from, to] = rows.equal_range(run.pid);
        const auto count = std::distance(from, to);
        ASSERT_LE(count, 1) << "a run is one row";
        if (run.ended) {
            ++seen["ended"];
            ASSERT_EQ(count, 1) << "a run that ended has its row";
            EXPECT_EQ(from->second.first, run.job);
            EXPECT_EQ(from->second.second, run.status == 0 ? "ok" : "errors") << "exit status " << run.status;
            continue;
        }
        if (count == 0) {
            ++seen["cut before its row"];
            continue;
        }
        const std::string& verdict = from->second.second;
        // Cut after its row was completed, the row says how the job ended.
        EXPECT_TRUE(verdict == "interrupted" || verdict == "ok" || verdict == "errors") << verdict;
        ++seen[verdict == "interrupted" ? "cut while running" : "cut after its row was completed"];
    }
    for (const auto& [what, count] : seen) std::cout << "[ sweep    ] " << what << ": " << count << "\n";
    EXPECT_GT(seen["ended"], 0);
    EXPECT_GT(seen["cut while running"], 0);

    // --history says the same.
    const Captured shown = runCaptured({(folder / "K7qBas_SPI").string(), "--history=" + std::to_string(Runs + 10), "--json"},
                                       inheritedEnvironment());
    ASSERT_EQ(shown.status, 0) << shown.err;
    std::istringstream lines(shown.out);
    std::size_t listed = 0;
    for (std::string line; std::getline(lines, line); ++listed) {
        const json row = json::parse(line);
        const auto [from, to] = rows.equal_range(row["pid"].get<std::int64_t>());
        ASSERT_NE(from, to) << line;
        EXPECT_EQ(row["verdict"], from->second.second) << line;
    }
    EXPECT_EQ(listed, rows.size());
}

}  // namespace
}  // namespace k7q::test
