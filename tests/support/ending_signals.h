#pragma once
// The four signals that end the program, as a parameter table for suites
// that send each of them: named in words, so test names read the same in
// every build.

#include <gtest/gtest.h>

#include <csignal>
#include <ostream>
#include <string>

namespace k7q::test {

struct EndingSignal {
    int number;
    const char* caseName;    // "Term"
    const char* systemName;  // "SIGTERM", as the program's lines name it
    friend void PrintTo(const EndingSignal& s, std::ostream* os) { *os << s.systemName; }
};

inline const auto EndingSignalValues =
    ::testing::Values(EndingSignal{SIGHUP, "HangUp", "SIGHUP"}, EndingSignal{SIGTERM, "Term", "SIGTERM"},
                      EndingSignal{SIGINT, "Interrupt", "SIGINT"}, EndingSignal{SIGQUIT, "Quit", "SIGQUIT"});

inline std::string endingSignalCaseName(const ::testing::TestParamInfo<EndingSignal>& info) {
    return info.param.caseName;
}

}  // namespace k7q::test
