#pragma once
// The terminal types every key and every screen must work under.

#include <gtest/gtest.h>

#include <string>

namespace k7q::test {

inline const auto TerminalTypeValues = testing::Values("xterm-256color", "tmux-256color", "screen-256color");

// "tmux-256color" becomes "tmux_256color": test names take no dashes.
inline std::string terminalTypeName(const testing::TestParamInfo<const char*>& info) {
    std::string name = info.param;
    for (char& c : name) {
        if (c == '-') c = '_';
    }
    return name;
}

}  // namespace k7q::test
