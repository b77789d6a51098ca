// The Debian package as CPack builds it from this build folder: unpacked into
// a scratch root, its layout and its declared dependencies, and the unpacked
// program running a job against the simulated library put beside it.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pciaccess/PCIAccessDll.h"
#include "tests/support/program_run.h"
#include "tests/support/run_captured.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tmux_session.h"
#include "tools/jic_sample.h"

namespace k7q::test {
namespace {

namespace fs = std::filesystem;

// One package for the suite: building it takes seconds.
class DebianPackage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        work = std::make_unique<TempFolder>("k7q_deb");
        // cpack first brings the build up to date: one build tool at a time in the folder.
        const int lock = ::open(K7Q_CPACK_LOCK, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock >= 0) ::flock(lock, LOCK_EX);
        const Captured built = runCaptured({K7Q_CPACK, "-G", "DEB", "-B", (*work / "out").string()},
                                           inheritedEnvironment(), K7Q_BUILD_DIR, std::chrono::seconds(240));
        if (lock >= 0) ::close(lock);
        cpackOutput = built.out + built.err;
        for (const auto& e : fs::directory_iterator(*work / "out"))
            if (e.path().extension() == ".deb") deb = e.path();
    }
    static void TearDownTestSuite() { work.reset(); }

    void SetUp() override { ASSERT_FALSE(deb.empty()) << "cpack made no package:\n" << cpackOutput; }

    static std::string field(const std::string& name) {
        const Captured r = runCaptured({"/usr/bin/dpkg-deb", "-f", deb.string(), name}, inheritedEnvironment());
        return r.status == 0 ? r.out : "dpkg-deb failed: " + r.err;
    }
    // A fresh scratch root holding the unpacked package.
    fs::path unpack(const std::string& name) const {
        const fs::path root = *work / name;
        const Captured r = runCaptured({"/usr/bin/dpkg-deb", "-x", deb.string(), root.string()}, inheritedEnvironment());
        EXPECT_EQ(r.status, 0) << r.err;
        return root;
    }

    static inline std::unique_ptr<TempFolder> work;
    static inline std::string cpackOutput;
    static inline fs::path deb;
};

TEST_F(DebianPackage, DeclaresItsNameAndRuntimeDependencies) {
    EXPECT_EQ(field("Package"), "k7q-reflash\n");
    EXPECT_EQ(field("Version"), "1.5\n");
    const std::string depends = field("Depends");
    for (const char* lib : {"libpciaccess0", "libncursesw6", "libtinfo6", "libstdc++6", "libc6"})
        EXPECT_NE(depends.find(lib), std::string::npos) << lib << " missing from: " << depends;
    const Captured control = runCaptured({"/usr/bin/dpkg-deb", "-I", deb.string(), "conffiles"}, inheritedEnvironment());
    EXPECT_EQ(control.out, "/opt/k7q-reflash/K7qBas_SPI.cfg\n") << "the operator's configuration survives upgrades";
}

TEST_F(DebianPackage, InstallsTheProgramWithTheHardwareLibraryAndItsDocuments) {
    const fs::path root = unpack("layout");
    const fs::path home = root / "opt/k7q-reflash";
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"K7qBas_SPI", "K7qBas_SPI.cfg", "libPCIAccessDll.so"}));
    EXPECT_NE(fs::status(home / "K7qBas_SPI").permissions() & fs::perms::others_exec, fs::perms::none);
    EXPECT_EQ(fs::read_symlink(root / "usr/bin/K7qBas_SPI"), "/opt/k7q-reflash/K7qBas_SPI");

    // The real board's library: the program's entry points, not the simulator's accessor pair.
    void* lib = ::dlopen((home / "libPCIAccessDll.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    EXPECT_NE(::dlsym(lib, "InitPCIAccess"), nullptr);
    EXPECT_NE(::dlsym(lib, "Mmap"), nullptr);
    EXPECT_EQ(::dlsym(lib, "WindowRead8"), nullptr);
    ::dlclose(lib);

    const std::string cfg = fileBytes(home / "K7qBas_SPI.cfg");
    EXPECT_NE(cfg.find("\n\"\"\n\"K7qBase_A3.jic\"\n"), std::string::npos) << cfg;

    const Captured man = runCaptured({"/bin/gzip", "-dc", (root / "usr/share/man/man1/K7qBas_SPI.1.gz").string()},
                                     inheritedEnvironment());
    EXPECT_EQ(man.out.rfind(".TH K7QBAS_SPI 1 ", 0), 0u) << man.err;
    for (const char* sw : {"/C", "/F", "/SURE", "/COND", "/RESET", "/MENU", "/ERRORLEVEL", "\\-\\-help", "\\-\\-version"})
        EXPECT_NE(man.out.find(".B " + std::string(sw) + "\n"), std::string::npos) << sw;

    // The udev rule is shipped, but where udev does not read it.
    const std::string rule = fileBytes(root / "usr/share/k7q-reflash/70-k7q-reflash.rules");
    EXPECT_NE(rule.find("ATTR{vendor}==\"0x1172\", ATTR{device}==\"0x5680\""), std::string::npos) << rule;
    EXPECT_NE(rule.find("chmod 0660 /sys%p/resource0"), std::string::npos) << rule;
    for (const char* active : {"etc/udev", "lib/udev", "usr/lib/udev"}) EXPECT_FALSE(fs::exists(root / active)) << active;
    EXPECT_TRUE(fs::exists(root / "usr/share/doc/k7q-reflash/README.md"));
    for (const char* example : {"k7q_update.yml", "roles/k7q_update/README.md", "roles/k7q_update/tasks/board.yml"})
        EXPECT_TRUE(fs::exists(root / "usr/share/doc/k7q-reflash/examples/ansible" / example)) << example;
}

TEST_F(DebianPackage, TheUnpackedProgramUpdatesTheSimulatedBoard) {
    const fs::path home = unpack("run") / "opt/k7q-reflash";
    fs::copy_file(K7Q_SIM_LIBRARY, home / "libPCIAccessDll.so", fs::copy_options::overwrite_existing);
    // The shipped configuration as it stands, with the image it names.
    const sample::Jic image = sample::makeJic({.dataLength = 0x10000});
    ASSERT_TRUE(sample::writeFile(home / "K7qBase_A3.jic", image.bytes));

    const Captured help = runCaptured({(home / "K7qBas_SPI").string(), "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: K7qBas_SPI", 0), 0u) << help.out;

    TmuxSession tmux({(home / "K7qBas_SPI").string(), "/F", "/SURE"});
    ASSERT_TRUE(tmux.started()) << tmux.error();
    ASSERT_EQ(tmux.waitForExit(std::chrono::seconds(120)), 0) << joinRows(tmux.screen());
    const auto lines = crlfLines(fileBytes(home / "K7qBas_SPI.log"));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Command: /F /SURE "), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  Data FPGA OK"), lines.end());
    const std::string flash = fileBytes(home / "K7qSim_flash.bin");
    const auto expected = expectedFlashFor(image);
    ASSERT_GE(flash.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin(),
                           [](std::uint8_t e, char f) { return e == static_cast<std::uint8_t>(f); }));
}

}  // namespace
}  // namespace k7q::test
