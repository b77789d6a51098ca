#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/board_list.h"
#include "app/data_folder.h"
#include "app/driver.h"
#include "app/history_request.h"
#include "app/run_outcome.h"
#include "app/switches.h"
#include "app/usage.h"
#include "console/program_exit.h"
#include "terminal/console_io.h"
#include "update/program.h"
#include "update/trusted_keys.h"

namespace {

// The signal's own ending, now that the terminal is restored and the line
// written: the parent sees the process ended by that signal.
void endAsTheSignalAsks(int signal) {
    std::fflush(nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    ::sigaction(signal, &standard, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace k7q;
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The program's folder, not the shell's: the access library lives beside
    // the program, and so do the settings, the image and the logs unless the
    // program is an installed one with a data folder of its own.
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::filesystem::path folder = self.parent_path();
    if (ec) {
        // Without /proc only a path in argv[0] says where the program is; a
        // bare name was found on PATH, and the current folder says nothing.
        const bool named = std::string_view(argv[0]).find('/') != std::string_view::npos;
        folder = named ? std::filesystem::weakly_canonical(argv[0], ec).parent_path() : std::filesystem::path();
    }
    const std::string_view dataFolder = DataFolder;
    const std::string_view keysFolder = TrustedKeysFolder;
    const std::filesystem::path trustedKeys = keysFolder.empty() ? folder / "trusted-keys" : keysFolder;
    const bool infoAsked = std::ranges::any_of(args, [](const std::string& arg) {
        return isSwitch(arg, "--help") || isSwitch(arg, "--list");
    });
    const TrustedKeys keys = infoAsked ? loadTrustedKeys(trustedKeys, ::geteuid()) : TrustedKeys{};
    if (const auto status = answerInfoRequest(args, stdout, dataFolder, folder, signingSummary(keys))) return *status;

    // The boards answer without a screen, like --help, with the library found
    // as for a run.
    if (const auto status = answerListRequest(args, systemLibraryLoader(folder), stdout, stderr, signingListLine(keys)))
        return *status;
    // The history is read where the run writes it, while any job runs.
    const std::filesystem::path workFolder = dataFolder.empty() ? folder : std::filesystem::path(dataFolder);
    if (const auto status = answerHistoryRequest(args, workFolder, systemLibraryLoader(folder), stdout, stderr))
        return *status;

    ConsoleIo io;
    Program p(io.keyboard(), io.clock(), io.display());
    io.attach(p.console.screen);
    p.console.signals = &io.signals();
    p.programFolder = workFolder;
    p.trustedKeysFolder = trustedKeys;
    p.device.loader = systemLibraryLoader(folder);

    std::optional<ProgramExit> ending;
    try {
        runProgram(p, args);
    } catch (const ProgramExit& exit) {
        ending = exit;
        // An ending thrown before runProgram took over (none today) still
        // gets its line.
        if (p.outcome.line.empty()) concludeRun(p, exit);
    } catch (const std::exception& e) {
        io.restore();
        std::fprintf(stderr, "K7qBas_SPI: %s\n", e.what());
        return p.CmdLine.find("/ERRORLEVEL") != std::string::npos ? 2 : 0;
    }
    io.restore();
    // The screen that said how the run went is cleared; this line stays.
    if (!p.outcome.line.empty()) std::fprintf(stderr, "%s\n", p.outcome.line.c_str());
    // Callers rely on status 0 unless they ask for the outcome; a signal
    // ending they did not ask about ends as the signal would have.
    if (p.CmdLine.find("/ERRORLEVEL") != std::string::npos) return p.outcome.status;
    if (ending && ending->how == "signal" && ending->signal > 0) endAsTheSignalAsks(ending->signal);
    return 0;
}
