/*
 * Finds the value of the last /BOARD= argument. Before comparing, it upper-cases a-z in each
 * argument's first seven characters, so the switch matches in any letter case.
 */
#include "app/board_choice.h"

#include <string_view>

namespace k7q {

std::optional<std::string> boardSwitchValue(std::span<const std::string> args) {
    constexpr std::string_view Switch = "/BOARD=";
    std::optional<std::string> value;
    for (const std::string& arg : args) {
        if (arg.size() < Switch.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < Switch.size(); ++i) {
            const char c = arg[i] >= 'a' && arg[i] <= 'z' ? static_cast<char>(arg[i] - 'a' + 'A') : arg[i];
            same = same && c == Switch[i];
        }
        // A later match overwrites an earlier one, so "/board=1 /BOARD=2" gives "2"; the value
        // after the switch keeps its typed case.
        if (same) value = arg.substr(Switch.size());
    }
    return value;
}

}  // namespace k7q
