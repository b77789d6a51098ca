#pragma once
// The interactive service menu: one screen of one-letter entries, each a job
// on the board, until Q (or until the keyboard is gone).

#include <string_view>

#include "update/program.h"

namespace k7q {

inline constexpr std::string_view ChkLogName = "K7qBas_Chk.log";
inline constexpr std::string_view PrgLogName = "K7qBas_Prg.log";
inline constexpr std::string_view AllLogName = "K7qBas_All.log";
inline constexpr std::string_view TstLogName = "K7qBas_Tst.txt";

void ServiceMenu(Program& p);

}  // namespace k7q
