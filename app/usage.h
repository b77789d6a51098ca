#pragma once
// --help and --version: answered before start-up, without a console, a
// configuration file, the access library or a board.

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace k7q {

inline constexpr std::string_view ProgramVersion = "1.5";

// When an argument is exactly --help or --version, prints the usage or the
// version on out and gives the exit status; otherwise nothing, and the run
// goes on with every argument as it was. signing ends the usage: whether this
// workstation requires signed images.
std::optional<int> answerInfoRequest(std::span<const std::string> args, std::FILE* out,
                                     std::string_view signing = {});

}  // namespace k7q
