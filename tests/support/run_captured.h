#pragma once
// A program run to its end without a terminal: standard input from /dev/null,
// its output captured, killed when it outlives the time-out.

#include <chrono>
#include <string>
#include <vector>

namespace k7q::test {

struct Captured {
    int status = -1;  // exit status; 128 + signal when one ended it; -1 when it could not start
    bool timedOut = false;
    std::string out;
    std::string err;
};

// argv[0] is the program's path, or a name looked up in PATH; env replaces
// the environment; workDir empty: the current folder.
Captured runCaptured(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                     const std::string& workDir = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

// This process's environment, for a program that is to run in it.
std::vector<std::string> inheritedEnvironment();

// The file's SHA-256 as coreutils' sha256sum gives it, an oracle apart
// from the program's own.
std::string sha256sumOf(const std::string& path);

}  // namespace k7q::test
