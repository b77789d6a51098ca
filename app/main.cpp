#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/driver.h"
#include "console/console_io.h"
#include "console/program_exit.h"
#include "update/program.h"

int main(int argc, char** argv) {
    using namespace k7q;
    // The program's folder, not the shell's: the settings, the image and the
    // logs live beside the program.
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::filesystem::path folder =
        ec ? std::filesystem::absolute(argv[0], ec).parent_path() : self.parent_path();

    ConsoleIo io;
    Program p(io.keyboard(), io.clock(), io.display());
    io.attach(p.console.screen);
    p.console.signals = &io.signals();
    p.programFolder = folder;
    p.device.loader = systemLibraryLoader(folder);

    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        runProgram(p, args);
    } catch (const ProgramExit&) {
    } catch (const std::exception& e) {
        io.restore();
        std::fprintf(stderr, "K7qBas_SPI: %s\n", e.what());
        return 0;
    }
    io.restore();
    return 0;
}
