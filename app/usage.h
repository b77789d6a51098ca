#pragma once
// --help and --version: answered before start-up, without a console, a
// configuration file, the access library or a board.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace k7q {

inline constexpr std::string_view ProgramVersion = "1.5";

// The usage, its switches from the switch table, naming the folder the run
// works in: dataFolder for an installed program, else programFolder, where
// the access library is always taken from.
std::string usageText(std::string_view dataFolder, const std::filesystem::path& programFolder);

// When an argument is --help or --version (any letter case), prints the
// usage or the version on out and gives the exit status: 0, or 1 when out
// cannot be written. Otherwise nothing, and the run goes on with every
// argument as it was. signing ends the usage: whether this workstation
// requires signed images.
std::optional<int> answerInfoRequest(std::span<const std::string> args, std::FILE* out, std::string_view dataFolder,
                                     const std::filesystem::path& programFolder, std::string_view signing = {});

}  // namespace k7q
