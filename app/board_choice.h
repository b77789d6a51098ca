#pragma once
// /BOARD=<index or PCI address>: which board of several the run works on.

#include <optional>
#include <span>
#include <string>

namespace k7q {

// The value of the last /BOARD= argument (the switch in any case, the value
// as typed); nothing when none is given: the first board.
std::optional<std::string> boardSwitchValue(std::span<const std::string> args);

}  // namespace k7q
