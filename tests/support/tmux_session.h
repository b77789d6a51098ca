#pragma once
// A program running in a real pseudo-terminal: a detached tmux session on a
// private server, driven with tmux's own key names and read back cell by cell.
// Needs no terminal, no TERM and no standard input of its own, so it runs in CI.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace k7q::test {

struct TmuxOptions {
    std::string term = "tmux-256color";  // TERM inside the session
    int columns = 80;
    int rows = 25;
    std::string workDir;                                     // empty: the current folder
    std::vector<std::pair<std::string, std::string>> env;   // added to the program's environment
};

class TmuxSession {
public:
    using Rows = std::vector<std::string>;

    // Starts command (argv, no shell) in a detached session. The pane stays
    // after the program ends, so its last screen can still be read.
    explicit TmuxSession(const std::vector<std::string>& command, TmuxOptions options = {});
    ~TmuxSession();  // kills the private server, whatever happened
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    bool started() const { return started_; }
    // What tmux said when something failed, for test messages.
    const std::string& error() const { return error_; }

    // Key names as tmux knows them: "Down", "NPage", "C-NPage", "S-F3", "Escape", "Enter".
    bool sendKeys(const std::vector<std::string>& keys);
    // Characters typed literally.
    bool sendText(std::string_view text);
    bool resize(int columns, int rows);

    // The visible rows as UTF-8 text, trailing blanks removed by tmux.
    Rows screen();
    // The same with SGR colour sequences (capture-pane -e), joined by '\n'.
    std::string screenWithColours();

    // Polls the screen until pred holds or timeout passes; true when it held.
    bool waitFor(const std::function<bool(const Rows&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool waitForText(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Polls until the program has ended; its exit status (128 + the signal
    // number when a signal ended it), or nothing on time-out.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Runs one tmux command on this server; its standard output, or nothing on failure.
    std::optional<std::string> tmux(const std::vector<std::string>& args);

private:
    std::string socket_;
    std::string socketPath_;
    std::string statusFile_;
    std::string target_ = "k7q";
    bool started_ = false;
    std::string error_;
};

// Joins rows with '\n', for failure messages.
std::string joinRows(const TmuxSession::Rows& rows);

// The process named name (as /proc/<pid>/comm has it) below the session's
// pane, which may run a shell around it; waits up to 10 s for it to appear.
std::optional<int> processIn(TmuxSession& tmux, std::string_view name);

}  // namespace k7q::test
