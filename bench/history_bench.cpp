// What the history costs a run: adding and completing one row in a file
// that already holds the 10,000 it keeps, and reading the newest 20 of them
// as --history does. The file is in the system's temporary folder, synced as
// on a workstation.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "history/run_history.h"

namespace {

namespace fs = std::filesystem;
using k7q::HistoryRow;
using k7q::RunHistory;

HistoryRow row(const std::string& verdict, const std::string& log) {
    return {{"program", "K7qBas_SPI"}, {"host", "ws1"}, {"user", "operator1"}, {"board", "0000:03:00.0"},
            {"job", "update"}, {"image.path", "/var/lib/k7q-reflash/K7qBase_A3.jic"},
            {"image.sha256", std::string(64, 'a')}, {"verdict", verdict}, {"seconds", 42.1},
            {"log_text", log}};
}

struct FullHistory {
    FullHistory() {
        char pattern[] = "/tmp/k7q_history_bench_XXXXXX";
        folder = ::mkdtemp(pattern);
        file = folder / "K7qBas_SPI.history";
        {
            RunHistory history = RunHistory::openToWrite(file);
            history.add(row("ok", std::string(2000, 'x')));
        }
        // The other rows copied in one statement: the rows are the point, not their syncs.
        k7q::SqliteDb db;
        db.open(file, SQLITE_OPEN_READWRITE);
        const std::string columns = "program, host, user, board, job, \"image.path\", \"image.sha256\", verdict, seconds, log_text";
        db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                std::to_string(k7q::HistoryKeptRuns - 1) + ") INSERT INTO runs (" + columns + ") SELECT " + columns +
                " FROM runs, n WHERE runs.id = 1");
    }
    ~FullHistory() { fs::remove_all(folder); }
    fs::path folder;
    fs::path file;
};

FullHistory& full() {
    static FullHistory history;
    return history;
}

// Opening, the row as the job begins, and its completion as it ends.
void AddAndCompleteARow(benchmark::State& state) {
    const std::string log(2000, 'x');
    full();
    for (auto _ : state) {
        RunHistory history = RunHistory::openToWrite(full().file);
        const auto id = history.add(row("running", ""), std::pair<std::string, std::string>{"ws1", "0000:03:00.0"});
        if (!id || !history.complete(*id, row("ok", log))) state.SkipWithError(history.error().c_str());
    }
}
BENCHMARK(AddAndCompleteARow)->Unit(benchmark::kMillisecond);

void NewestTwentyOfTenThousand(benchmark::State& state) {
    full();
    for (auto _ : state) {
        RunHistory history = RunHistory::openToRead(full().file);
        const auto rows = history.newest(20);
        if (!rows || rows->size() != 20) state.SkipWithError("rows missing");
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(NewestTwentyOfTenThousand)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
