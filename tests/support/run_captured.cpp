/*
 * Runs another program as a child with standard input on /dev/null and both output streams
 * captured through pipes, killing it once a deadline passes. runCaptured forks and execs; the
 * parent polls both pipes until each reaches end of file or time runs out, then reaps the child
 * for its status. inheritedEnvironment and sha256sumOf are built on it, the latter keeping the
 * text of sha256sum's output before its first space.
 */
#include "tests/support/run_captured.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace k7q::test {

Captured runCaptured(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& workDir, std::chrono::milliseconds timeout) {
    Captured result;
    int out[2];
    int err[2];
    // O_CLOEXEC keeps the child's extra pipe ends from surviving exec; dup2 clears the flag on
    // descriptors 1 and 2, so only those stay open. Any failure here leaves status at -1.
    if (::pipe2(out, O_CLOEXEC) != 0) return result;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return result;
    }
    // The pointer arrays are built before the fork; they point into the caller's strings, which
    // live until exec copies them.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // Made before the fork: the child only makes async-signal-safe calls.
    const std::string cannotStart = "cannot start " + argv.at(0) + "\n";

    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // A failed redirect or folder change ends the child with 127 before exec, like a failed
        // exec.
        if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) ::_exit(127);
        if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(127);
        ::execvpe(args[0], args.data(), envp.data());
        // execvpe only returns on failure; the note reaches the caller through the captured
        // standard error.
        [[maybe_unused]] const ssize_t said = ::write(2, cannotStart.data(), cannotStart.size());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends are already closed, so reads see end of file once the child's copies
    // close; a failed fork also closes the read ends and keeps status -1.
    if (pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        // Time left is worked out anew each pass: with a 10 s time-out and 3 s gone, poll waits at
        // most 7000 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The rest of the pipes are closed after the loop, and waitpid still reaps the killed
        // child, giving 128 + 9 = 137.
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        // A failed poll, such as one interrupted by a signal, simply retries with the time still
        // left.
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A hang-up without data makes read return 0, which closes that pipe and counts it
            // done, like a read error.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    // Exit code when the child exited, else 128 plus the signal; status stays -1 if waitpid fails.
    if (::waitpid(pid, &status, 0) == pid)
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::vector<std::string> inheritedEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    return env;
}

std::string sha256sumOf(const std::string& path) {
    const Captured sum = runCaptured({"sha256sum", "--", path}, inheritedEnvironment());
    return sum.status == 0 ? sum.out.substr(0, sum.out.find(' ')) : std::string();
}

}  // namespace k7q::test
