/*
 * Runs a program inside a detached tmux session on a server of its own, named by a socket name
 * unique to the process and the session, so sessions never share state. Every tmux call goes
 * through runTmux as a plain argv with a time-out. The constructor starts the server, sets its
 * options and creates the session in one chained invocation, then asks the server for its socket
 * path so the destructor can remove it after kill-server. The program runs under a small sh
 * wrapper that writes its exit status to a file for waitForExit to poll. A failed command leaves
 * tmux's standard error in error_.
 */
#include "tests/support/tmux_session.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/run_captured.h"

namespace k7q::test {
namespace {

// A tmux command that never answers fails the test instead of hanging it.
constexpr std::chrono::seconds TmuxCommandTimeout{30};

// tmux without a shell in between, so no argument is ever re-parsed.
Captured runTmux(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"tmux"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCaptured(argv, inheritedEnvironment(), {}, TmuxCommandTimeout);
}

// The pid keeps processes apart and the atomic counter keeps sessions in one process apart, even
// across threads: pid 4321 gives "k7q-test-4321-0", then "k7q-test-4321-1".
std::string uniqueSocket() {
    static std::atomic<int> counter{0};
    return "k7q-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// Blank lines in the middle stay as empty strings so row indexes match screen rows; a final
// newline adds no row, but a last line without one is still kept: "a\n\nb\n" gives {"a", "", "b"}.
TmuxSession::Rows splitRows(const std::string& text) {
    TmuxSession::Rows rows;
    std::string line;
    for (const char c : text) {
        if (c == '\n') {
            rows.push_back(line);
            line.clear();
        } else {
            line.push_back(c);
        }
    }
    if (!line.empty()) rows.push_back(line);
    return rows;
}

}  // namespace

TmuxSession::TmuxSession(const std::vector<std::string>& command, TmuxOptions options) : socket_(uniqueSocket()) {
    // -f /dev/null keeps any user configuration out, exit-empty off keeps the server alive with no
    // session, remain-on-exit keeps the dead pane readable, and status off gives every row to the
    // program.
    std::vector<std::string> args{"-L", socket_, "-f", "/dev/null", "start-server", ";",
                                  "set", "-g", "exit-empty", "off", ";",
                                  "set", "-g", "default-terminal", options.term, ";",
                                  "set", "-g", "remain-on-exit", "on", ";",
                                  "set", "-g", "status", "off", ";",
                                  "new-session", "-d", "-s", target_,
                                  "-x", std::to_string(options.columns), "-y", std::to_string(options.rows)};
    // -c and -e are options of new-session, so they must come after it and before the program's
    // argv.
    if (!options.workDir.empty()) {
        args.push_back("-c");
        args.push_back(options.workDir);
    }
    for (const auto& [name, value] : options.env) {
        args.push_back("-e");
        args.push_back(name + "=" + value);
    }
    // tmux does not always reap a program that ended, so its status would
    // never show; a shell in between writes it to a file instead. The
    // arguments reach the program as they are ("$@"), never re-parsed.
    statusFile_ = (std::filesystem::temp_directory_path() / (socket_ + ".status")).string();
    // A status file left by an earlier server of the same name would let waitForExit return at
    // once with an old status.
    std::filesystem::remove(statusFile_);
    // $0 takes the status file path and "$@" the command. Writing to .part and then renaming means
    // the file only appears once the number is complete; a program ending with 3 leaves "3".
    args.insert(args.end(), {"sh", "-c", "f=$0; \"$@\"; echo $? > \"$f.part\" && mv \"$f.part\" \"$f\"", statusFile_});
    args.insert(args.end(), command.begin(), command.end());
    const Captured r = runTmux(args);
    started_ = r.status == 0;
    if (!started_) {
        error_ = "tmux failed to start: " + r.err;
        return;
    }
    // Only the first line is kept, which drops the trailing newline of tmux's answer.
    if (auto path = tmux({"display-message", "-p", "#{socket_path}"}); path && !path->empty()) {
        socketPath_ = path->substr(0, path->find('\n'));
    }
}

TmuxSession::~TmuxSession() {
    // Runs even when starting failed; its result is not looked at.
    runTmux({"-L", socket_, "kill-server"});
    std::error_code ignored;
    std::filesystem::remove(statusFile_, ignored);
    std::filesystem::remove(statusFile_ + ".part", ignored);
    if (!socketPath_.empty()) std::filesystem::remove(socketPath_, ignored);
}

// On a non-zero status the standard error replaces error_; success leaves error_ as it was.
std::optional<std::string> TmuxSession::tmux(const std::vector<std::string>& args) {
    std::vector<std::string> full{"-L", socket_};
    full.insert(full.end(), args.begin(), args.end());
    Captured r = runTmux(full);
    if (r.status != 0) {
        error_ = r.err;
        return std::nullopt;
    }
    return std::move(r.out);
}

bool TmuxSession::sendKeys(const std::vector<std::string>& keys) {
    std::vector<std::string> args{"send-keys", "-t", target_};
    args.insert(args.end(), keys.begin(), keys.end());
    return tmux(args).has_value();
}

bool TmuxSession::sendText(std::string_view text) {
    // -l sends the text as characters, so "Enter" is typed as five letters rather than read as a
    // key name.
    return tmux({"send-keys", "-t", target_, "-l", std::string(text)}).has_value();
}

bool TmuxSession::resize(int columns, int rows) {
    return tmux({"resize-window", "-t", target_, "-x", std::to_string(columns), "-y", std::to_string(rows)})
        .has_value();
}

TmuxSession::Rows TmuxSession::screen() {
    const auto text = tmux({"capture-pane", "-p", "-t", target_});
    // A failed capture yields no rows, which predicates see as an empty screen.
    return text ? splitRows(*text) : Rows{};
}

std::string TmuxSession::screenWithColours() {
    return tmux({"capture-pane", "-p", "-e", "-t", target_}).value_or("");
}

// The predicate is checked before the deadline, so a zero timeout still checks the screen exactly
// once; after that it polls every 20 ms.
bool TmuxSession::waitFor(const std::function<bool(const Rows&)>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred(screen())) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool TmuxSession::waitForText(std::string_view text, std::chrono::milliseconds timeout) {
    return waitFor(
        [text](const Rows& rows) {
            for (const auto& row : rows) {
                if (row.find(text) != std::string::npos) return true;
            }
            return false;
        },
        timeout);
}

std::optional<int> TmuxSession::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::ifstream file(statusFile_);
        int status = 0;
        // A missing file fails the read and the loop keeps polling; because of the rename, a file
        // that is there always holds the whole number.
        if (file >> status) return status;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Every row, the last included, is followed by '\n'.
std::string joinRows(const TmuxSession::Rows& rows) {
    std::string text;
    for (const auto& row : rows) {
        text += row;
        text += '\n';
    }
    return text;
}

namespace {

// Depth-first over /proc: the pid itself is checked first, then each child in the order its
// children file lists them, and the first match is returned.
std::optional<int> processBelow(int pid, std::string_view name) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string found;
    if (comm >> found && found == name) return pid;
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    int child = 0;
    while (children >> child)
        if (auto below = processBelow(child, name)) return below;
    return std::nullopt;
}

}  // namespace

// Polls for up to 10 s because the named process may not have started yet; atoi turns the reply
// "1234\n" into 1234.
std::optional<int> processIn(TmuxSession& tmux, std::string_view name) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (const auto pane = tmux.tmux({"display-message", "-p", "-t", "k7q", "#{pane_pid}"})) {
            if (auto found = processBelow(std::atoi(pane->c_str()), name)) return found;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

}  // namespace k7q::test
