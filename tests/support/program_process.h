#pragma once
// The built program as a process with standard output not a terminal (the
// plain transcript), keys fed through standard input, standard error and the
// exit status kept; optionally as the unprivileged user nobody.
//
//   ProgramProcess run({folder / "K7qBas_SPI", "/F"}, {.keys = "N\r"});
//   run.wait();
//   EXPECT_EQ(run.exitStatus(), 0);
//   EXPECT_EQ(run.lastErrorLine(), "...");

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_folder.h"

namespace k7q::test {

struct ProcessOptions {
    std::string keys{};         // written to standard input
    bool keepInputOpen = false;  // else standard input closes after the keys
    bool asNobody = false;       // uid and gid 65534, no supplementary groups
    std::string workDir{};       // the folder it starts in; empty: the current folder
};

class ProgramProcess {
public:
    ProgramProcess(std::vector<std::string> argv, ProcessOptions options);
    ~ProgramProcess();  // kills a process still running
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Polls the transcript until it holds text; false after the timeout.
    bool waitForOutput(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void sendSignal(int signal) const;
    // Waits for the end; false when it did not come in time (the process is
    // then killed).
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(120));

    bool exited() const;       // ended by exit(), with exitStatus()
    int exitStatus() const;    // -1 unless exited
    int endingSignal() const;  // the signal that ended it, 0 if none
    std::string output() const;  // the transcript
    std::string errors() const;  // standard error
    std::string lastErrorLine() const;  // standard error's last line, without its line break

private:
    TempFolder capture_{"k7q_proc"};
    pid_t pid_ = -1;
    int input_ = -1;
    int status_ = 0;
    bool ended_ = false;
};

}  // namespace k7q::test
