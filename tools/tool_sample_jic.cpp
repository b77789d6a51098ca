// Writes a sample JIC image and a K7qBas_SPI.cfg naming it into a folder:
//   sample_jic <folder> [RbfID in hex, default A3] [data bytes, default 786177]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "tools/jic_sample.h"

namespace {

void printUsage(std::FILE* out, const char* self) {
    std::fprintf(out,
                 "usage: %s <folder> [RbfID hex] [data bytes]\n"
                 "Writes a sample JIC image, K7qBase_<RbfID>.jic, and a K7qBas_SPI.cfg naming it\n"
                 "into <folder> (made when missing). RbfID 00..FF, default A3; data bytes\n"
                 "256..2031616, default 786177. A folder whose name begins with '-' is given\n"
                 "as ./-name.\n",
                 self);
}

}  // namespace

int main(int argc, char** argv) {
    // An option is never taken for a folder: a typo would make a folder named after it.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            printUsage(stdout, argv[0]);
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') {
            std::fprintf(stderr, "%s: unknown option %s\n", argv[0], argv[i]);
            printUsage(stderr, argv[0]);
            return 2;
        }
    }
    if (argc < 2 || argc > 4) {
        printUsage(stderr, argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const long id = argc > 2 ? std::strtol(argv[2], nullptr, 16) : 0xA3;
    // 0xC0000 bytes reach the flash (the loader keeps 255 bytes of the run).
    const long length = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 0xC0000 - 255;
    if (id < 0 || id > 0xFF || length < 256 || length > 0x1F0000) {
        std::fprintf(stderr, "%s: RbfID 00..FF and data bytes 256..2031616 expected\n", argv[0]);
        return 2;
    }

    k7q::sample::JicLayout layout;
    layout.dataLength = static_cast<int>(length);
    layout.seed = static_cast<std::uint32_t>(id);
    const std::string name = k7q::sample::jicFileName(static_cast<int>(id));
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!k7q::sample::writeFile(folder / name, k7q::sample::makeJic(layout).bytes) ||
        !k7q::sample::writeText(folder / "K7qBas_SPI.cfg", k7q::sample::cfgText("", name))) {
        std::fprintf(stderr, "%s: cannot write into %s\n", argv[0], folder.c_str());
        return 1;
    }
    return 0;
}
