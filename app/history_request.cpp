/*
 * Answers --history and --history-log from the run history file in the given folder, before any
 * board work. It prints the newest runs either as a fixed-width table or as one JSON object per
 * line, or it prints the log stored for one run id. readRequest turns the arguments into a
 * Request. A /BOARD= value is turned into a PCI address, binding the library only for an index,
 * and the rows are filtered by it. Rows still marked running whose process is gone show as
 * interrupted. Status is 0 after output, 1 on a write failure or a run with no log, and 2 on a bad
 * request or unreadable history.
 */
#include "app/history_request.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <string_view>

#include "app/board_choice.h"
#include "app/run_record.h"
#include "app/switches.h"
#include "history/run_history.h"

namespace k7q {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// count starts at HistoryShownRuns and changes only by a valid --history=N.
struct Request {
    bool history = false;
    int count = HistoryShownRuns;
    bool json = false;
    std::optional<std::int64_t> logId;
    std::string invalid;  // the argument that makes no request
};

std::optional<std::int64_t> positiveNumber(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Accepts only a whole decimal number above zero: "12" gives 12, while "12x", "0", "-3", "+3"
    // and "" give nothing.
    if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
    return value;
}

Request readRequest(std::span<const std::string> args) {
    Request r;
    for (const std::string& arg : args) {
        // The options in any letter case, like every switch; values as typed.
        const std::string_view a = arg;
        const std::size_t eq = a.find('=');
        const std::string_view name = a.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : a.substr(eq + 1);
        // A bare --history keeps the default count. When several arguments match, later ones
        // overwrite earlier ones, and invalid keeps the last bad one.
        if (isSwitch(a, "--history")) {
            r.history = true;
        } else if (eq != std::string_view::npos && isSwitch(name, "--history")) {
            r.history = true;
            const auto n = positiveNumber(value);
            // A count above HistoryKeptRuns is refused, not capped: "--history=0" or a number
            // beyond the kept runs makes the request invalid.
            if (n && *n <= HistoryKeptRuns) r.count = static_cast<int>(*n);
            else r.invalid = arg;
        } else if (eq != std::string_view::npos && isSwitch(name, "--history-log")) {
            // --history-log=ID is a history request even without --history.
            r.logId = positiveNumber(value);
            if (!r.logId) r.invalid = arg;
            r.history = true;
        } else if (isSwitch(a, "--json")) {
            r.json = true;
        }
    }
    return r;
}

std::string text(const json& value) {
    // A missing value shows as "-", strings without quotes, and floats with one decimal, so 12.34
    // shows as "12.3"; anything else shows as its JSON text.
    if (value.is_null()) return "-";
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_float()) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.1f", value.get<double>());
        return buffer;
    }
    return value.dump();
}

// A column absent from the row gives null, which text shows as "-".
json column(const HistoryRow& row, std::string_view name) {
    for (const auto& [key, value] : row)
        if (key == name) return value;
    return nullptr;
}

// The host as this run's own record would name it.
bool sameHost(const json& host) { return host.is_string() && host == hostName(); }

// A run of this workstation still at work: its process is there and is this program.
bool stillRunning(const HistoryRow& row) {
    const json pid = column(row, "pid");
    // A row with no integer pid, or from another host, counts as still running, because its
    // process cannot be checked from here.
    if (!pid.is_number_integer() || !sameHost(column(row, "host"))) return true;
    const auto id = pid.get<std::int64_t>();
    // kill with signal 0 only probes for the process. EPERM means a process exists but belongs to
    // another user, so it still counts; an id of 0 or below counts as gone.
    if (id <= 0 || (::kill(static_cast<pid_t>(id), 0) != 0 && errno != EPERM)) return false;
    std::ifstream comm("/proc/" + std::to_string(id) + "/comm");
    std::string name;
    // If /proc gives no name, the run still counts as running. Otherwise the name must begin with
    // K7qBas_SPI, so a different process that reused the number does not count.
    if (!std::getline(comm, name)) return true;
    return name.starts_with("K7qBas_SPI");
}

// A row still "running" whose run is gone was cut: it reads so at once.
json shownVerdict(const HistoryRow& row) {
    const json verdict = column(row, "verdict");
    // Only the shown verdict changes; the stored row is not rewritten here.
    if (verdict == RunningVerdict && !stillRunning(row)) return std::string(InterruptedVerdict);
    return verdict;
}

std::string fitted(std::string value, std::size_t width) {
    // A longer value is cut to width-1 characters plus "~": "abcdefghij" in 8 places becomes
    // "abcdefg~".
    if (value.size() > width) value = value.substr(0, width - 1) + "~";
    return value;
}

std::string padded(const std::string& value, std::size_t width, bool right = false) {
    const std::string cut = fitted(value, width);
    const std::string fill(width - cut.size(), ' ');
    // The last column is right-aligned; the others are left-aligned and filled with blanks to
    // their width.
    return right ? fill + cut : cut + fill;
}

HistoryRowView viewOf(const HistoryRow& row) {
    HistoryRowView v;
    std::string started = text(column(row, "started"));
    // 2024-05-01T10:22:33Z as 2024-05-01 10:22
    if (started.size() >= 16) started = started.substr(0, 10) + " " + started.substr(11, 5);
    v.when = started;
    v.user = text(column(row, "user"));
    std::string board = text(column(row, "board"));
    // The "0000:" domain is dropped to fit the 7-place column: "0000:03:00.0" shows as "03:00.0".
    if (board.starts_with("0000:")) board = board.substr(5);
    v.board = board;
    v.job = text(column(row, "job"));
    const json path = column(row, "image.path");
    // Only the file name of the image path is shown.
    v.image = path.is_string() ? fs::path(path.get<std::string>()).filename().string() : "-";
    v.before = text(column(row, "running_id_before"));
    v.verdict = text(shownVerdict(row));
    // Four places: tenths below 100 s, whole seconds above.
    const json seconds = column(row, "seconds");
    // Below 99.95, "%.1f" stays within four places, so 99.94 shows as "99.9". From 99.95 up,
    // seconds are rounded to whole numbers, so 123.6 shows as "124".
    if (seconds.is_number() && seconds.get<double>() >= 99.95) {
        v.seconds = std::to_string(static_cast<long long>(seconds.get<double>() + 0.5));
    } else {
        v.seconds = text(seconds);
    }
    return v;
}

// An address as the library names it ("0000:03:00.0"), from an index or an
// address typed with or without its domain; none, with why, when it cannot be had.
std::optional<std::string> boardAddress(const std::string& choice, const LibraryLoader& loader, std::string& why) {
    // A choice with a colon is taken as an address without asking the library: "03:00.0" becomes
    // "0000:03:00.0", and a choice with two or more colons is kept as typed.
    if (choice.find(':') != std::string::npos) {
        const bool withDomain = std::count(choice.begin(), choice.end(), ':') >= 2;
        return withDomain ? choice : "0000:" + choice;
    }
    Device device;
    device.loader = loader;
    std::optional<std::string> address;
    // Any bind failure is reported here as the library not loaded.
    if (BindPcieDll(device) != 0) {
        why = "board " + choice + " cannot be named: libPCIAccessDll.so not loaded";
        return std::nullopt;
    }
    std::string problem;
    const auto addresses = boardAddresses(device.dll, &problem);
    // When the addresses cannot be listed or the choice names none of them, why says which, with
    // the known boards in the latter case. The library is freed on every path after binding.
    const auto index = addresses ? chooseBoard(choice, *addresses) : std::nullopt;
    if (index) address = (*addresses)[static_cast<std::size_t>(*index)];
    else if (!addresses) why = "board " + choice + " cannot be named: " + (problem.empty() ? "the boards cannot be counted" : problem);
    else why = "no board " + choice + " (boards: " + boardListText(*addresses) + ")";
    FreePcieDll(device);
    return address;
}

bool put(std::FILE* out, std::string_view bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
}

}  // namespace

std::string historyTable(std::span<const HistoryRowView> rows) {
    // 79 columns with the blanks between: nothing wraps on an 80-column terminal.
    constexpr std::size_t W[] = {16, 8, 7, 8, 14, 4, 11, 4};
    const auto line = [&](const HistoryRowView& v) {
        const std::string cells[] = {v.when, v.user, v.board, v.job, v.image, v.before, v.verdict, v.seconds};
        std::string l;
        for (std::size_t i = 0; i < std::size(cells); ++i) {
            if (i > 0) l += ' ';
            l += padded(cells[i], W[i], i + 1 == std::size(cells));
        }
        while (!l.empty() && l.back() == ' ') l.pop_back();
        return l + "\n";
    };
    // The header goes through the same line builder, so it is padded and cut like the rows.
    std::string table = line({"when (UTC)", "user", "board", "job", "image", "was", "verdict", "secs"});
    for (const HistoryRowView& v : rows) table += line(v);
    return table;
}

std::optional<int> answerHistoryRequest(std::span<const std::string> args, const fs::path& folder,
                                        const LibraryLoader& loader, std::FILE* out, std::FILE* err) {
    const Request request = readRequest(args);
    if (!request.history) return std::nullopt;
    const fs::path file = folder / HistoryFileName;
    const auto fail = [&](const std::string& why) {
        std::fprintf(err, "K7qBas_SPI --history: %s\n", why.c_str());
        return 2;
    };
    // An invalid argument is reported before any board is named or the file is opened.
    if (!request.invalid.empty())
        return fail(request.invalid + ": a number of runs (1 to " + std::to_string(HistoryKeptRuns) + ") or a run's id is expected");

    std::optional<std::string> board;
    // /BOARD= limits the rows to that board's address; a board that cannot be named ends with
    // status 2.
    if (const auto choice = boardSwitchValue(args)) {
        std::string why;
        board = boardAddress(*choice, loader, why);
        if (!board) return fail(why);
    }
    RunHistory history = RunHistory::openToRead(file);
    // A missing file is not an error for a listing: the note goes to out, or to err under --json
    // so the JSON output stays empty, and status is 0. A --history-log request on a missing file
    // fails instead.
    if (history.missing() && !request.logId) {
        std::fprintf(request.json ? err : out, "No runs recorded yet: %s does not exist\n", file.c_str());
        return 0;
    }
    if (!history.isOpen()) return fail(file.string() + ": " + (history.missing() ? "does not exist" : history.error()));

    if (request.logId) {
        // An empty outer value means the read failed (status 2); an empty inner value means the
        // run stored no log (status 1).
        const auto log = history.logText(*request.logId);
        if (!log) return fail(file.string() + ": " + history.error());
        if (!*log) {
            std::fprintf(err, "K7qBas_SPI --history-log: run %lld wrote no log\n", static_cast<long long>(*request.logId));
            return 1;
        }
        return put(out, **log) && std::fflush(out) == 0 ? 0 : 1;
    }

    // At most request.count rows, only the chosen board's when one was given.
    const auto rows = history.newest(request.count, board);
    if (!rows) return fail(file.string() + ": " + history.error());
    if (rows->empty()) {
        std::fprintf(request.json ? err : out, "No runs recorded yet%s in %s\n",
                     board ? (" on board " + *board).c_str() : "", file.c_str());
        return 0;
    }
    std::string output;
    if (request.json) {
        for (const HistoryRow& row : *rows) {
            RunRecord record;
            json object = json::object();
            for (const auto& [name, value] : row) {
                // The id column is written as "id" first, since ordered_json keeps insertion
                // order. The other columns go through recordJson, with the verdict as shown rather
                // than as stored.
                if (name == IdColumn) object["id"] = value;
                else record.push_back({name, name == "verdict" ? shownVerdict(row) : value});
            }
            object.update(recordJson(record));
            // Compact JSON, one object per line; invalid UTF-8 is replaced rather than raising an
            // error.
            output += object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        }
    } else {
        std::vector<HistoryRowView> views;
        for (const HistoryRow& row : *rows) views.push_back(viewOf(row));
        output = historyTable(views);
    }
    // Status 1 when the output could not be fully written or flushed.
    return put(out, output) && std::fflush(out) == 0 ? 0 : 1;
}

}  // namespace k7q
