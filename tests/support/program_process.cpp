/*
 * Starts the program with fork and execv, its standard input a pipe and its standard output and
 * error sent to files in a per-object temporary folder, then writes the given keys into the pipe.
 * Callers poll the stdout file with waitForOutput, may send signals, and reap the child with wait,
 * which stores the raw status that exited, exitStatus and endingSignal decode. The destructor
 * kills and reaps a child not yet reaped.
 */
#include "tests/support/program_process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tests/support/program_run.h"

namespace k7q::test {

namespace {
// 65534 serves as the nobody user and its group when asNobody is set.
constexpr uid_t Nobody = 65534;
constexpr gid_t NoGroup = 65534;
}  // namespace

ProgramProcess::ProgramProcess(std::vector<std::string> argv, ProcessOptions options) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return;
    // Paths and argument pointers are built before fork so the child needs no allocation; the
    // pointers refer into argv, which lives until execv replaces the child.
    const std::string out = (capture_ / "stdout").string();
    const std::string err = (capture_ / "stderr").string();
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls from here on.
        ::dup2(pipeFds[0], 0);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The child's exit codes tell the failing step apart: 126 for the output files, 124 for
        // the folder change, 125 for dropping privileges, 127 for execv.
        if (o < 0 || e < 0) ::_exit(126);
        ::dup2(o, 1);
        ::dup2(e, 2);
        if (!options.workDir.empty() && ::chdir(options.workDir.c_str()) != 0) ::_exit(124);
        if (options.asNobody) {
            // Supplementary groups and the group are dropped before the user, since once the user
            // is nobody the process can no longer change them.
            if (::setgroups(0, nullptr) != 0 || ::setgid(NoGroup) != 0 || ::setuid(Nobody) != 0) ::_exit(125);
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipeFds[0]);
    // input_ keeps the write end even when fork failed, so the destructor still closes it.
    input_ = pipeFds[1];
    if (pid_ < 0) return;
    // The program may end before it reads everything.
    ::signal(SIGPIPE, SIG_IGN);
    std::size_t done = 0;
    while (done < options.keys.size()) {
        const ssize_t n = ::write(input_, options.keys.data() + done, options.keys.size() - done);
        // A failed write ends the loop, so keys the program did not take are dropped rather than
        // retried.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // Closing the write end lets the program reach end of input once it has read the keys.
    if (!options.keepInputOpen) {
        ::close(input_);
        input_ = -1;
    }
}

ProgramProcess::~ProgramProcess() {
    // ended_ marks a reaped child; an unreaped one is killed and then waited for so it is reaped
    // before the object goes.
    if (pid_ > 0 && !ended_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
    }
    if (input_ >= 0) ::close(input_);
}

bool ProgramProcess::waitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Rereads the whole stdout file every 20 ms and checks once more after the deadline, so text
    // arriving at the last moment is still found.
    while (std::chrono::steady_clock::now() < deadline) {
        if (output().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return output().find(text) != std::string::npos;
}

void ProgramProcess::sendSignal(int signal) const {
    if (pid_ > 0 && !ended_) ::kill(pid_, signal);
}

bool ProgramProcess::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended_) {
        // WNOHANG polls without blocking; a result of 0 means still running, so it sleeps 10 ms
        // and tries again.
        const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) {
            ended_ = true;
            break;
        }
        // A waitpid error or a passed deadline kills and reaps the child, leaving ended_ set and
        // the status that of the kill.
        if (r < 0 || std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
            ended_ = true;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
    return true;
}

bool ProgramProcess::exited() const { return ended_ && WIFEXITED(status_); }
int ProgramProcess::exitStatus() const { return exited() ? WEXITSTATUS(status_) : -1; }
// 0 both before the end and when the process exited normally.
int ProgramProcess::endingSignal() const { return ended_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }
std::string ProgramProcess::output() const { return fileBytes(capture_ / "stdout"); }
std::string ProgramProcess::errors() const { return fileBytes(capture_ / "stderr"); }

std::string ProgramProcess::lastErrorLine() const {
    std::string text = errors();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const auto from = text.rfind('\n');
    return from == std::string::npos ? text : text.substr(from + 1);
}

}  // namespace k7q::test
