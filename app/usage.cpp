/*
 * Builds the help text from the switch table and answers --help or --version before anything else
 * starts. switchLines sets each switch's name and value in a column with its help aligned beside
 * it. usageText adds fixed notes naming the working folder and the library's folder.
 * answerInfoRequest picks the request, writes its text to out, and turns a failed write into
 * status 1.
 */
#include "app/usage.h"

#include <algorithm>
#include <string_view>

#include "app/switches.h"

namespace k7q {
namespace {

constexpr std::string_view UsageHead =
    "Usage: K7qBas_SPI [switch...]\n"
    "Checks, rewrites and applies the FPGA configuration held in the SPI flash of\n"
    "the K7Q base board. Without a switch it shows the board status; M on that\n"
    "screen opens the service menu.\n"
    "\n";

// Each switch with its value, the help beside it, continued lines under it.
std::string switchLines() {
    // A switch longer than this has its help start on the next line, so that
    // the help of the others keeps its width.
    constexpr std::size_t HeadWidth = 16;
    std::size_t width = 0;
    for (const SwitchHelp& s : KnownSwitches)
        if (s.name.size() + s.value.size() <= HeadWidth) width = std::max(width, s.name.size() + s.value.size());
    const std::string indent(2 + width + 2, ' ');
    std::string text;
    for (const SwitchHelp& s : KnownSwitches) {
        std::string head = "  " + std::string(s.name) + std::string(s.value);
        head = head.size() + 2 > indent.size() ? head + "\n" + indent : head.append(indent.size() - head.size(), ' ');
        text += head;
        std::string_view help = s.help;
        // Each '\n' in the help ends a line, and the text after it continues under the indent; the
        // last piece ends with a newline.
        for (std::size_t cut; (cut = help.find('\n')) != std::string_view::npos; help.remove_prefix(cut + 1))
            text += std::string(help.substr(0, cut)) + "\n" + indent;
        text += std::string(help) + "\n";
    }
    return text;
}

bool given(std::span<const std::string> args, std::string_view name) {
    // Matches a whole argument in any case, so "--HELP" counts but "--help=x" does not.
    return std::ranges::any_of(args, [&](const std::string& arg) { return isSwitch(arg, name); });
}

}  // namespace

std::string usageText(std::string_view dataFolder, const std::filesystem::path& programFolder) {
    const bool installed = !dataFolder.empty();
    // Without /proc and with a bare argv[0] the program cannot tell where it is.
    const std::string ownFolder = programFolder.empty() ? std::string("(not known)") : programFolder.string();
    // The work folder is dataFolder when installed, else the program's own folder.
    const std::string workFolder = installed ? std::string(dataFolder) : ownFolder;
    return std::string(UsageHead) + switchLines() +
           "\n"
           "Switches, --help, --version and --list may be written in any case and\n"
           "order; /C wins over the others.\n"
           "K7qBas_SPI.cfg, images in a relative folder and the logs (K7qBas_SPI.log\n"
           "for /C and /F; on board 1 K7qBas_SPI-1.log, and so on) are in\n" +
           (installed ? "the data folder" : "the program's own folder") + "\n  " + workFolder +
           "\n"
           "The access library libPCIAccessDll.so is loaded from the program's folder\n  " +
           ownFolder +
           "\n"
           "only. The board needs root, or a group given access to it. The screen is\n"
           "80 x 25.\n"
           "With trusted keys, /C, /F and the menu's C, L, B and A use an image only\n"
           "with its good signature <image>.minisig beside it.\n"
           "See K7qBas_SPI(1).\n";
}

std::optional<int> answerInfoRequest(std::span<const std::string> args, std::FILE* out, std::string_view dataFolder,
                                     const std::filesystem::path& programFolder, std::string_view signing) {
    std::string text;
    // --help is tested first, so it wins when both requests are given.
    if (given(args, "--help")) {
        text = usageText(dataFolder, programFolder);
        // The signing text follows the usage after a blank line.
        if (!signing.empty()) text += "\n" + std::string(signing);
    } else if (given(args, "--version")) {
        text = "K7qBas_SPI " + std::string(ProgramVersion) + "\n";
    } else {
        return std::nullopt;
    }
    // The text counts as written only when every byte went out and the flush succeeded; otherwise
    // the status is 1.
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
    return written ? 0 : 1;
}

}  // namespace k7q
