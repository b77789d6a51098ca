#include "app/usage.h"

#include <algorithm>
#include <string_view>

namespace k7q {
namespace {

constexpr std::string_view UsageText =
    "Usage: K7qBas_SPI [switch...]\n"
    "Checks, rewrites and applies the FPGA configuration held in the SPI flash of\n"
    "the K7Q base board. Without a switch it shows the board status; M on that\n"
    "screen opens the service menu.\n"
    "\n"
    "  /C           compare the flash with the image named in K7qBas_SPI.cfg\n"
    "  /F           program the flash from the image and verify it, after a question\n"
    "  /SURE        with /F: no question\n"
    "  /COND        with /F or /C: skip programming or checking when the board\n"
    "               already runs the image's RbfID\n"
    "  /RESET       pulse the XT bus reset so the board applies its configuration;\n"
    "               with /F only after a successful update\n"
    "  /MENU        open the service menu\n"
    "  /BOARD=<n>   work on board n as --list numbers them, or on the board at a\n"
    "               PCI address (0000:03:00.0); without it the first board, 0\n"
    "  /ERRORLEVEL  end with a status telling the outcome: 0 success, 1 errors\n"
    "               found, 2 could not start or refused, 3 user abort, 4 ended by\n"
    "               a signal (without it the status is 0 whatever happened); an\n"
    "               argument that is no switch then ends the run with status 2\n"
    "  /IMAGE=<path>    the image to use instead of the one K7qBas_SPI.cfg names\n"
    "                   (a relative path counts from the current folder)\n"
    "  /OUTCOME=<file>  when the run ends, write a JSON record of it to <file>\n"
    "  --help       print this text and end\n"
    "  --version    print the version and end\n"
    "  --list       print each board's index, PCI address and running RbfID, or\n"
    "               \"in use\" when another copy holds it, and end\n"
    "  --history[=N]  print the newest 20 (or N) runs recorded in\n"
    "               K7qBas_SPI.history and end; with /BOARD= one board's runs,\n"
    "               with --json one JSON object per line\n"
    "  --history-log=ID  print the log the run with that id wrote, and end\n"
    "\n"
    "Switches may be written in any case and order; /C wins over the others.\n"
    "K7qBas_SPI.cfg and the logs (K7qBas_SPI.log for /C and /F; on board 1\n"
    "K7qBas_SPI-1.log, and so on) are in the program's own folder; the access\n"
    "library libPCIAccessDll.so is looked for there first. The board needs root,\n"
    "or a group given access to it. The screen is 80 x 25.\n"
    "See K7qBas_SPI(1).\n";

}  // namespace

std::optional<int> answerInfoRequest(std::span<const std::string> args, std::FILE* out) {
    const auto given = [&](std::string_view name) { return std::ranges::find(args, name) != args.end(); };
    std::string text;
    if (given("--help")) {
        text = UsageText;
    } else if (given("--version")) {
        text = "K7qBas_SPI " + std::string(ProgramVersion) + "\n";
    } else {
        return std::nullopt;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
    return written ? 0 : 1;
}

}  // namespace k7q
