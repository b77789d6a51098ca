// The Debian package as CPack builds it: its layout and control data,
// lintian's verdict, and the package installed for real, used by two
// operators of the group in turn (and by root after one of them planted a
// link in the data folder) and purged again.
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fleet/playbook_run.h"
#include "tests/support/minisign_tool.h"
#include "tests/support/program_run.h"
#include "tests/support/run_captured.h"
#include "tests/support/temp_folder.h"
#include "tools/jic_sample.h"

namespace k7q::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program's install folder and the shared data folder that post-install makes; the purge must
// leave neither.
const fs::path ProgramFolder = "/usr/lib/k7q-reflash";
const fs::path DataFolder = "/var/lib/k7q-reflash";

// One package for the suite: building it takes seconds.
class DebianPackage : public ::testing::Test {
protected:
    // Builds the package once for the whole suite in a fresh temp folder. If no .deb appears, deb
    // stays empty and SetUp fails each test with cpack's output.
    static void SetUpTestSuite() {
        work = std::make_unique<TempFolder>("k7q_deb");
        // cpack first brings the build up to date: one build tool at a time in the folder.
        const int lock = ::open(K7Q_CPACK_LOCK, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        // If the lock file cannot be opened, cpack runs without the lock.
        if (lock >= 0) ::flock(lock, LOCK_EX);
        // Runs in K7Q_BUILD_DIR, with four minutes for the build and the packaging together.
        const Captured built = runCaptured({K7Q_CPACK, "-G", "DEB", "-B", (*work / "out").string()},
                                           inheritedEnvironment(), K7Q_BUILD_DIR, std::chrono::seconds(240));
        // Closing the descriptor also releases the flock.
        if (lock >= 0) ::close(lock);
        // Both streams are kept, for SetUp's failure message.
        cpackOutput = built.out + built.err;
        // The .deb is picked by its extension; if there were several, the last one the iteration
        // yields would be used.
        for (const auto& e : fs::directory_iterator(*work / "out"))
            if (e.path().extension() == ".deb") deb = e.path();
    }
    static void TearDownTestSuite() { work.reset(); }

    // Each test needs the package, so a failed build stops every test here with the reason.
    void SetUp() override { ASSERT_FALSE(deb.empty()) << "cpack made no package:\n" << cpackOutput; }

    // dpkg-deb -f prints the value with a trailing newline, which the expected strings include. On
    // failure the text names the failure, so the EXPECT_EQ that compares it shows the reason.
    static std::string field(const std::string& name) {
        const Captured r = runCaptured({"/usr/bin/dpkg-deb", "-f", deb.string(), name}, inheritedEnvironment());
        return r.status == 0 ? r.out : "dpkg-deb failed: " + r.err;
    }
    // A fresh scratch root holding the unpacked package.
    fs::path unpack(const std::string& name) const {
        // dpkg-deb -x unpacks only the data part and runs no maintainer script, so nothing
        // post-install would make shows up here.
        const fs::path root = *work / name;
        const Captured r = runCaptured({"/usr/bin/dpkg-deb", "-x", deb.string(), root.string()}, inheritedEnvironment());
        // EXPECT rather than ASSERT, since gtest's ASSERT only works in a function returning void.
        // A failed unpack shows up as missing files in the caller.
        EXPECT_EQ(r.status, 0) << r.err;
        return root;
    }

    // Suite-wide state set once in SetUpTestSuite and shared by every test in the fixture.
    static inline std::unique_ptr<TempFolder> work;
    static inline std::string cpackOutput;
    static inline fs::path deb;
};

TEST_F(DebianPackage, DeclaresItsNameAndDependencies) {
    EXPECT_EQ(field("Package"), "k7q-reflash\n");
    EXPECT_EQ(field("Version"), "1.5-1\n");
    EXPECT_EQ(field("Recommends"), "udev\n");
    const std::string depends = field("Depends");
    // The library names are matched with "(>=" so that each one must carry a version bound; passwd
    // is matched by name alone.
    for (const char* lib : {"passwd", "libpciaccess0 (>=", "libncursesw6 (>=", "libtinfo6 (>=", "libstdc++6 (>=",
                            "libc6 (>="})
        EXPECT_NE(depends.find(lib), std::string::npos) << lib << " missing from: " << depends;
    // The operators' configuration is made by post-install, never a conffile.
    const Captured control = runCaptured({"/usr/bin/dpkg-deb", "-I", deb.string(), "conffiles"}, inheritedEnvironment());
    // dpkg-deb -I with a member name fails when the control part has no conffiles, which is what
    // this expects.
    EXPECT_NE(control.status, 0) << control.out;
}

TEST_F(DebianPackage, InstallsTheProgramWithTheHardwareLibraryAndItsDocuments) {
    const fs::path root = unpack("layout");
    const fs::path home = root / ProgramFolder.relative_path();
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // The folder is sorted, then compared whole, so any extra file there fails the test.
    EXPECT_EQ(names, (std::vector<std::string>{"K7qBas_SPI", "libPCIAccessDll.so"}));
    EXPECT_EQ(fs::status(home / "K7qBas_SPI").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(home / "libPCIAccessDll.so").permissions(), fs::perms(0644));
    // The link is relative, so it resolves inside the unpacked root as well as after installing.
    EXPECT_EQ(fs::read_symlink(root / "usr/bin/K7qBas_SPI"), "../lib/k7q-reflash/K7qBas_SPI");
    EXPECT_FALSE(fs::exists(root / "opt"));
    EXPECT_FALSE(fs::exists(root / "var")) << "the data folder is made after installing";

    // The real board's library: the program's entry points, not the simulator's accessor pair.
    void* lib = ::dlopen((home / "libPCIAccessDll.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW resolves every symbol at load, so an unresolved dependency of the library fails
    // here.
    ASSERT_NE(lib, nullptr) << ::dlerror();
    EXPECT_NE(::dlsym(lib, "InitPCIAccess"), nullptr);
    EXPECT_NE(::dlsym(lib, "Mmap"), nullptr);
    // The simulator's library exports WindowAccessors. Its absence tells the real library apart,
    // since both have the program's entry points.
    EXPECT_EQ(::dlsym(lib, "WindowAccessors"), nullptr);
    ::dlclose(lib);

    const std::string cfg = fileBytes(root / "usr/share/k7q-reflash/K7qBas_SPI.cfg");
    // The shipped configuration has an empty quoted value on one line and the quoted image name on
    // the next.
    EXPECT_NE(cfg.find("\n\"\"\n\"K7qBase_A3.jic\"\n"), std::string::npos) << cfg;

    const Captured man = runCaptured({"/bin/gzip", "-dc", (root / "usr/share/man/man1/K7qBas_SPI.1.gz").string()},
                                     inheritedEnvironment());
    // rfind at position 0 is a starts-with test: the page must open with its .TH line.
    EXPECT_EQ(man.out.rfind(".TH K7QBAS_SPI 1 ", 0), 0u) << man.err;
    // Each switch must be a bold line of its own; in the roff source a hyphen is written \-.
    for (const char* sw : {"/C", "/F", "/SURE", "/COND", "/RESET", "/MENU", "/ERRORLEVEL", "\\-\\-help", "\\-\\-version"})
        EXPECT_NE(man.out.find(".B " + std::string(sw) + "\n"), std::string::npos) << sw;
    for (const char* folder : {"/usr/lib/k7q\\-reflash/", "/var/lib/k7q\\-reflash/"})
        EXPECT_NE(man.out.find(".I " + std::string(folder)), std::string::npos) << folder << " in FILES";

    // The udev rule is active: the group may use this board, and only it.
    const std::string rule = fileBytes(root / "usr/lib/udev/rules.d/70-k7q-reflash.rules");
    // The rule matches the board by vendor and device id and hands its resource0 to the group k7q
    // with mode 0660.
    EXPECT_NE(rule.find("ATTR{vendor}==\"0x1172\", ATTR{device}==\"0x5680\", RUN+=\"/bin/chgrp k7q /sys%p/resource0\", "
                        "RUN+=\"/bin/chmod 0660 /sys%p/resource0\""),
              std::string::npos)
        << rule;
    // The documents and the ansible example tree that the playbook part of the install test later
    // runs from.
    for (const char* doc : {"README.md", "copyright", "changelog.Debian.gz"})
        EXPECT_TRUE(fs::exists(root / "usr/share/doc/k7q-reflash" / doc)) << doc;
    for (const char* example : {"k7q_update.yml", "roles/k7q_update/README.md", "roles/k7q_update/library/k7q_board.py",
                                "roles/k7q_update/templates/report.html.j2"})
        EXPECT_TRUE(fs::exists(root / "usr/share/doc/k7q-reflash/examples/ansible" / example)) << example;
}

// lintian gets up to five minutes; status -1 is taken to mean the tool could not be run.
TEST_F(DebianPackage, LintianFindsNoErrorAndNoWarning) {
    const Captured lint = runCaptured({"lintian", "--no-cfg", deb.string()}, inheritedEnvironment(), {}, 300s);
    ASSERT_NE(lint.status, -1) << "lintian is missing: scripts/install-deps.sh installs it";
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
    std::istringstream lines(lint.out + lint.err);
    // Besides the exit status, every output line is checked for E: or W: tags, so a warning alone
    // fails the test.
    for (std::string line; std::getline(lines, line);)
        EXPECT_FALSE(line.starts_with("E: ") || line.starts_with("W: ")) << line;
}

// What the installed-package test adds to the machine, taken away again
// whatever happens: the package purged, the users and (when the test made
// it) the group removed.
class MachineGuard {
public:
    // Notes whether k7q existed before, so the destructor deletes the group only when the test's
    // install made it.
    MachineGuard() : groupExisted_(::getgrnam("k7q") != nullptr) {}
    // Undoes the test in reverse: the files placed in the program folder, the package, each user
    // the test added, and then the group.
    ~MachineGuard() {
        std::error_code ec;
        for (const char* extra : {"K7qSim.ini", "loaded-mark"}) fs::remove(ProgramFolder / extra, ec);
        if (installed) dpkg({"-P", "k7q-reflash"});
        for (const std::string& user : users_) runCaptured({"/usr/sbin/userdel", user}, inheritedEnvironment());
        if (!groupExisted_ && ::getgrnam("k7q") != nullptr)
            runCaptured({"/usr/sbin/groupdel", "k7q"}, inheritedEnvironment());
    }
    // Not copyable, so the cleanup runs exactly once.
    MachineGuard(const MachineGuard&) = delete;
    MachineGuard& operator=(const MachineGuard&) = delete;

    // dpkg, waiting while another package tool holds its lock.
    static Captured dpkg(std::vector<std::string> args) {
        // Retries up to 120 times, a second apart, while the output mentions a lock. Success or
        // any other failure returns at once with dpkg's status and text.
        args.insert(args.begin(), "/usr/bin/dpkg");
        Captured r;
        for (int attempt = 0; attempt < 120; ++attempt) {
            r = runCaptured(args, inheritedEnvironment(), {}, 300s);
            if (r.status == 0 || (r.out + r.err).find("lock") == std::string::npos) break;
            std::this_thread::sleep_for(1s);
        }
        return r;
    }
    // A throw-away operator in the group k7q, without a home or a login.
    bool addOperator(const std::string& user) {
        // A system account with no home and nologin as its shell, with k7q as a supplementary
        // group.
        const Captured r = runCaptured({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell",
                                        "/usr/sbin/nologin", "--groups", "k7q", user},
                                       inheritedEnvironment());
        // Only users that were really made are recorded for the destructor to delete.
        if (r.status == 0) users_.push_back(user);
        return r.status == 0;
    }

    // Set right after the first dpkg -i and before its status is checked, so even a half-done
    // install gets purged.
    bool installed = false;

private:
    bool groupExisted_;
    std::vector<std::string> users_;
};

// Runs the command as user through runuser, from the root folder, with a two-minute limit.
Captured runAs(const std::string& user, std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/sbin/runuser", "-u", user, "--"});
    return runCaptured(args, inheritedEnvironment(), "/", 120s);
}

// Strips the trailing newlines, then returns what follows the last newline left. For "a\nb\n\n"
// that is "b"; text with no newline comes back whole, and empty text stays empty.
std::string lastLine(const std::string& text) {
    const std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
    return trimmed.substr(trimmed.find_last_of('\n') + 1);
}

TEST_F(DebianPackage, InstalledTwoOperatorsOfTheGroupEachLeaveTheirLogAndPurgingLeavesOnlyTheGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "installing a package and adding users needs root";
    // One such test on the machine at a time: a lock on dpkg's own folder,
    // which leaves no file behind (dpkg locks files in it, not the folder).
    const int machineLock = ::open("/var/lib/dpkg", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The lock is taken on the folder itself, so it needs no file of its own.
    ASSERT_GE(machineLock, 0);
    ::flock(machineLock, LOCK_EX);
    // An installed package would be purged along with its data, so the test skips instead. The
    // lock is released first.
    if (runCaptured({"/usr/bin/dpkg-query", "-W", "-f=${Status}", "k7q-reflash"}, inheritedEnvironment()).out.find(
            "installed") != std::string::npos) {
        ::close(machineLock);
        GTEST_SKIP() << "k7q-reflash is installed on this machine; the test would purge it with its data";
    }
    // The pid suffix keeps the user names of one run apart from those of another run.
    const std::string suffix = std::to_string(::getpid());
    const std::string first = "k7qop1_" + suffix;
    const std::string second = "k7qop2_" + suffix;
    {
        // The guard's scope ends before the lock is closed, so its cleanup also runs under the
        // lock.
        MachineGuard machine;
        const Captured install = MachineGuard::dpkg({"-i", deb.string()});
        machine.installed = true;
        ASSERT_EQ(install.status, 0) << install.out << install.err;
        ASSERT_NE(::getgrnam("k7q"), nullptr) << "post-install made the group";
        // 02775: setgid, so files made in the folder take the group k7q, and group-writable for
        // every operator.
        EXPECT_EQ(fs::status(DataFolder).permissions(), fs::perms(02775));
        EXPECT_EQ(fs::status(DataFolder / "K7qBas_SPI.cfg").permissions(), fs::perms(0664));
        // Post-install copies the shipped configuration into the data folder.
        EXPECT_EQ(fileBytes(DataFolder / "K7qBas_SPI.cfg"), fileBytes("/usr/share/k7q-reflash/K7qBas_SPI.cfg"));
        ASSERT_TRUE(machine.addOperator(first));
        ASSERT_TRUE(machine.addOperator(second));

        // Root puts the simulated board in place of the real one: its library
        // beside the program, its flash in the data folder for the group, as
        // the udev rule does with the board's registers.
        fs::copy_file(K7Q_SIM_LIBRARY, ProgramFolder / "libPCIAccessDll.so", fs::copy_options::overwrite_existing);
        // Made 0644 like the shipped library, so the program's checks on the library's mode pass.
        fs::permissions(ProgramFolder / "libPCIAccessDll.so", fs::perms(0644));
        // The simulator's settings point its flash at a file in the data folder.
        std::ofstream(ProgramFolder / "K7qSim.ini") << "flash_file = " << (DataFolder / "K7qSim_flash.bin").string()
                                                    << "\n";
        // 16 << 20 is 16 MiB of 0xFF, an erased flash.
        ASSERT_TRUE(sample::writeFile(DataFolder / "K7qSim_flash.bin", std::vector<std::uint8_t>(16 << 20, 0xFF)));
        // Root owns the flash file, the group k7q can write it, like the access the udev rule
        // grants to the board's registers.
        ASSERT_EQ(::chown((DataFolder / "K7qSim_flash.bin").c_str(), 0, ::getgrnam("k7q")->gr_gid), 0);
        fs::permissions(DataFolder / "K7qSim_flash.bin", fs::perms(0664));
        // An operator puts an image into the data folder and sets its name
        // in the configuration.
        const sample::Jic image = sample::makeJic({.dataLength = 0x10000});
        const std::string imageFile = (DataFolder / "K7qBase_5C.jic").string();
        // Same layout as the shipped configuration: an empty value, then the image's name.
        const std::string cfg = sample::cfgText("", "K7qBase_5C.jic");
        ASSERT_TRUE(sample::writeFile(work->path() / "K7qBase_5C.jic", image.bytes));
        ASSERT_TRUE(sample::writeText(work->path() / "K7qBas_SPI.cfg", cfg));
        // Opened up so the operators can read the files they copy from here.
        fs::permissions(work->path(), fs::perms(0755));
        for (const char* name : {"K7qBase_5C.jic", "K7qBas_SPI.cfg"}) {
            // Copied as the first operator, so that user owns the files, and they take the
            // folder's setgid group.
            const Captured put =
                runAs(first, {"/bin/cp", (work->path() / name).string(), (DataFolder / name).string()});
            ASSERT_EQ(put.status, 0) << put.err;
        }

        // user is a reference to the names above, which outlive the loop.
        struct Run {
            const std::string& user;
            std::vector<std::string> args;
            std::string command;
        };
        // First an update with /F /SURE by one operator, then a check with /C by the other. Each
        // run's log must begin with that run's own command line.
        for (const Run& run : {Run{first, {"/F", "/SURE", "/ERRORLEVEL"}, "Command: /F /SURE /ERRORLEVEL "},
                               Run{second, {"/C", "/ERRORLEVEL"}, "Command: /C /ERRORLEVEL "}}) {
            SCOPED_TRACE(run.user + " " + run.command);
            std::vector<std::string> argv{"/usr/bin/K7qBas_SPI"};
            argv.insert(argv.end(), run.args.begin(), run.args.end());
            const Captured r = runAs(run.user, argv);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            // The program's last stderr line must not report the log as NOT written.
            EXPECT_EQ(lastLine(r.err).find("NOT written"), std::string::npos) << r.err;
            // The log starts with the second run's command after the second run, so each run
            // writes its log anew.
            const auto lines = crlfLines(fileBytes(DataFolder / "K7qBas_SPI.log"));
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.front(), run.command);
            EXPECT_NE(std::find(lines.begin(), lines.end(), "  Data FPGA OK"), lines.end());
            // 0664 keeps the log writable for whichever operator runs next.
            EXPECT_EQ(fs::status(DataFolder / "K7qBas_SPI.log").permissions(), fs::perms(0664));
        }
        // Both runs are rows of the workstation's history, which every
        // operator of the group adds to and reads.
        const Captured shown = runAs(first, {"/usr/bin/K7qBas_SPI", "--history", "--json"});
        ASSERT_EQ(shown.status, 0) << shown.err;
        std::vector<nlohmann::json> rows;
        std::istringstream listed(shown.out);
        // One JSON object per line, parsed without exceptions.
        for (std::string line; std::getline(listed, line);) rows.push_back(nlohmann::json::parse(line, nullptr, false));
        ASSERT_EQ(rows.size(), 2u) << shown.out;
        // The rows come oldest first: the first operator's update, then the second's check.
        EXPECT_EQ(rows[0].value("user", ""), first);
        EXPECT_EQ(rows[0].value("job", ""), "update");
        EXPECT_EQ(rows[0].value("verdict", ""), "ok");
        EXPECT_EQ(rows[1].value("user", ""), second);
        EXPECT_EQ(rows[1].value("job", ""), "check");
        EXPECT_EQ(rows[1].value("verdict", ""), "ok");
        EXPECT_EQ(fs::status(DataFolder / "K7qBas_SPI.history").permissions(), fs::perms(0664));
        struct stat history {};
        ASSERT_EQ(::stat((DataFolder / "K7qBas_SPI.history").c_str(), &history), 0);
        // The history takes the group k7q from the setgid folder, so every operator can add to it.
        EXPECT_EQ(history.st_gid, ::getgrnam("k7q")->gr_gid);

        const std::string flash = fileBytes(DataFolder / "K7qSim_flash.bin");
        // The flash must begin with the bytes expectedFlashFor derives from the image.
        const auto expected = expectedFlashFor(image);
        ASSERT_GE(flash.size(), expected.size());
        // The flash is read as chars, so each byte is converted before it is compared.
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin(),
                               [](std::uint8_t e, char f) { return e == static_cast<std::uint8_t>(f); }));

        // An operator of the group plants a link under the log's name to a
        // file of root's: root's next run neither follows nor removes it.
        const fs::path victim = work->path() / "root-only";
        ASSERT_TRUE(sample::writeText(victim, "root's own\n"));
        fs::permissions(victim, fs::perms(0600));
        const std::string logFile = (DataFolder / "K7qBas_SPI.log").string();
        // ln -sf as the second operator replaces the log with a link to root's file. The group
        // write on the data folder allows it.
        const Captured planted = runAs(second, {"/bin/ln", "-sf", victim.string(), logFile});
        ASSERT_EQ(planted.status, 0) << planted.err;
        // Run by root directly, not through runuser.
        const Captured rootRun =
            runCaptured({"/usr/bin/K7qBas_SPI", "/C", "/ERRORLEVEL"}, inheritedEnvironment(), "/", 60s);
        EXPECT_EQ(rootRun.status, 0) << rootRun.err;
        // The refusal names the log's path and appears as the last stderr line.
        EXPECT_NE(lastLine(rootRun.err).find(logFile + " is a symbolic link: not written"), std::string::npos)
            << rootRun.err;
        EXPECT_EQ(fileBytes(victim), "root's own\n");
        EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0600));
        // The link is still in place, neither followed nor removed; the test then removes it so
        // later runs write a real log.
        EXPECT_TRUE(fs::is_symlink(logFile));
        fs::remove(logFile);

        // The shipped fleet playbook, run by an operator of the group without
        // root (no become) against this workstation's two boards: the udev
        // rule's part played by the group's flash files.
        if (onPath("ansible-playbook")) {
            const fs::path fleet = work->path() / "fleet";
            fs::create_directories(fleet);
            // The fleet folder belongs to the second operator, who runs the playbook there.
            ASSERT_EQ(::chown(fleet.c_str(), ::getpwnam(second.c_str())->pw_uid, 0), 0);
            // Two [board] sections make two simulated boards, each with its own flash file in the
            // data folder.
            std::ofstream(ProgramFolder / "K7qSim.ini") << "[board]\nflash_file = " << (DataFolder / "fleet-0.bin").string()
                                                        << "\n[board]\nflash_file = " << (DataFolder / "fleet-1.bin").string()
                                                        << "\n";
            for (const char* name : {"fleet-0.bin", "fleet-1.bin"}) {
                ASSERT_TRUE(sample::writeFile(DataFolder / name, std::vector<std::uint8_t>(16 << 20, 0xFF)));
                ASSERT_EQ(::chown((DataFolder / name).c_str(), 0, ::getgrnam("k7q")->gr_gid), 0);
                fs::permissions(DataFolder / name, fs::perms(0664));
            }
            std::ofstream(fleet / "inventory.ini") << "workstation ansible_connection=local\n";
            ASSERT_EQ(::chown((fleet / "inventory.ini").c_str(), ::getpwnam(second.c_str())->pw_uid, 0), 0);
            // Runs as the second operator, with the fleet folder as the working folder, and passes
            // the image and the results folder as extra variables.
            const PlaybookRun run = runPlaybook(
                {"ansible-playbook", "-i", (fleet / "inventory.ini").string(),
                 "/usr/share/doc/k7q-reflash/examples/ansible/k7q_update.yml", "-e",
                 "k7q_image=" + (work->path() / "K7qBase_5C.jic").string(), "-e", "k7q_results=" + (fleet / "results").string()},
                fleet, second);
            EXPECT_EQ(run.result.status, 0) << run.output();
            // Three lines: one ahead of the boards, then board 0's and board 1's, which is why
            // each board is looked up at index board + 1.
            const auto summary = textLines(fileBytes(fleet / "results" / "summary.csv"));
            ASSERT_EQ(summary.size(), 3u) << run.output();
            for (int board : {0, 1}) {
                SCOPED_TRACE("board " + std::to_string(board));
                // Each board's line says updated with status 0 and gives its log's path under the
                // host's folder.
                EXPECT_NE(summary[board + 1].find(",updated,0,workstation/board-" + std::to_string(board) + "/update.log,"),
                          std::string::npos)
                    << summary[board + 1];
                const std::string written = fileBytes(DataFolder / ("fleet-" + std::to_string(board) + ".bin"));
                EXPECT_TRUE(std::equal(expected.begin(), expected.end(), written.begin(),
                                       [](std::uint8_t e, char f) { return e == static_cast<std::uint8_t>(f); }));
                const std::string record =
                    fileBytes(fleet / "results" / "workstation" / ("board-" + std::to_string(board)) / "update.json");
                // The per-board record names the operator who ran the playbook.
                EXPECT_NE(record.find("\"user\": \"" + second + "\""), std::string::npos) << record;
            }
            EXPECT_TRUE(fs::exists(fleet / "results" / "report.html"));
            // Back to the one board the rest of the test works on.
            std::ofstream(ProgramFolder / "K7qSim.ini") << "flash_file = " << (DataFolder / "K7qSim_flash.bin").string()
                                                        << "\n";
        }

        // An upgrade keeps the operators' configuration.
        const Captured again = MachineGuard::dpkg({"-i", deb.string()});
        // Installing over the package keeps cfg, the operator's copy written above, instead of
        // putting back the shipped file.
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        EXPECT_EQ(fileBytes(DataFolder / "K7qBas_SPI.cfg"), cfg);

        // The group shares the data, not the program: no operator can swap
        // what root runs.
        for (const char* name : {"K7qBas_SPI", "libPCIAccessDll.so"}) {
            const std::string target = (ProgramFolder / name).string();
            for (const std::vector<std::string>& attempt :
                 {std::vector<std::string>{"/bin/cp", imageFile, target},
                  std::vector<std::string>{"/bin/mv", target, target + ".old"},
                  std::vector<std::string>{"/bin/cp", imageFile, (ProgramFolder / "new").string()}}) {
                const Captured r = runAs(second, attempt);
                EXPECT_NE(r.status, 0) << attempt[0] << " " << target;
                EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
            }
        }
        // The new file was not made, even partly.
        EXPECT_FALSE(fs::exists(ProgramFolder / "new"));

        // Root's run never loads a library someone else could have changed;
        // its code never runs (this one would leave a mark).
        fs::copy_file(K7Q_MARKING_LIBRARY, ProgramFolder / "libPCIAccessDll.so", fs::copy_options::overwrite_existing);
        // First the library and then its folder get group write for one root run and then get
        // their mode back. The marking library would create loaded-mark if its code ran.
        for (const fs::path& loosened : {ProgramFolder / "libPCIAccessDll.so", ProgramFolder}) {
            SCOPED_TRACE(loosened);
            const fs::perms before = fs::status(loosened).permissions();
            fs::permissions(loosened, fs::perms::group_write, fs::perm_options::add);
            const Captured r = runCaptured({"/usr/bin/K7qBas_SPI", "/C", "/ERRORLEVEL"}, inheritedEnvironment(), "/",
                                           60s);
            fs::permissions(loosened, before);
            // Status 2, with the refusal and the chmod advice on the last stderr line.
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_NE(lastLine(r.err).find(loosened.string() + " is writable by its group"), std::string::npos)
                << r.err;
            EXPECT_NE(lastLine(r.err).find("chmod go-w " + loosened.string()), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(ProgramFolder / "loaded-mark")) << "the refused library's code ran";
            const auto lines = crlfLines(fileBytes(DataFolder / "K7qBas_SPI.log"));
            ASSERT_FALSE(lines.empty());
            // The log's last line records that the job never started because the library was
            // refused.
            EXPECT_EQ(lines.back().rfind("Job not started: InitPcieDllAccess failed - invalid dll handle", 0), 0u);
        }

        // The key folder is there, root's and empty; with a key in it, only
        // signed images reach the flash, and the dump editor's raw writes
        // are root's alone.
        const fs::path keys = "/etc/k7q-reflash/trusted-keys";
        // Root's key folder, 0755 and empty after install, so signatures are not yet required.
        EXPECT_EQ(fs::status(keys).permissions(), fs::perms(0755));
        EXPECT_TRUE(fs::is_empty(keys));
        // The simulator library goes back in, so runs reach the flash again.
        fs::copy_file(K7Q_SIM_LIBRARY, ProgramFolder / "libPCIAccessDll.so", fs::copy_options::overwrite_existing);
        fs::permissions(ProgramFolder / "libPCIAccessDll.so", fs::perms(0644));
        // A minisign key pair; copying its public key into the key folder makes signed images
        // required.
        const MinisignPair team = makeMinisignPair(work->path(), "team");
        fs::copy_file(team.publicKey, keys / "team.pub");
        fs::permissions(keys / "team.pub", fs::perms(0644));
        // The image has no .minisig yet, so the update is refused with status 2 and the missing
        // signature is named.
        const Captured unsigned_ = runAs(second, {"/usr/bin/K7qBas_SPI", "/F", "/SURE", "/ERRORLEVEL"});
        EXPECT_EQ(unsigned_.status, 2) << unsigned_.err;
        EXPECT_NE(lastLine(unsigned_.err).find("has no signature K7qBase_5C.jic.minisig"), std::string::npos)
            << unsigned_.err;
        // Signs the image in the work folder with a trusted comment, which the check run must
        // print back.
        minisignFile(work->path() / "K7qBase_5C.jic", team, "release 5C");
        const Captured putSignature = runAs(first, {"/bin/cp", (work->path() / "K7qBase_5C.jic.minisig").string(),
                                                   (DataFolder / "K7qBase_5C.jic.minisig").string()});
        ASSERT_EQ(putSignature.status, 0) << putSignature.err;
        // With the signature beside the image, a check run passes and names the key id and the
        // trusted comment.
        const Captured signedRun = runAs(second, {"/usr/bin/K7qBas_SPI", "/C", "/ERRORLEVEL"});
        EXPECT_EQ(signedRun.status, 0) << signedRun.err;
        EXPECT_NE(lastLine(signedRun.err).find("signed by key " + team.id + ", trusted comment \"release 5C\""),
                  std::string::npos)
            << signedRun.err;
        const std::string refusal = "W, L refused: only root writes raw bytes where signed images are required";
        const auto byteZero = [] { return fileBytes(DataFolder / "K7qSim_flash.bin").at(0); };
        // The flash is erased again, so that byte 0 starts at 0xFF.
        ASSERT_TRUE(sample::writeFile(DataFolder / "K7qSim_flash.bin", std::vector<std::uint8_t>(16 << 20, 0xFF)));
        const char before = byteZero();
        // A scripted keystroke session for the menu that writes 0 at flash byte 0 when it is
        // allowed to.
        const std::string writeZero = "printf 'UW00\\rQQ' | /usr/bin/K7qBas_SPI /MENU";
        const Captured operatorDump = runAs(first, {"/bin/sh", "-c", writeZero});
        // The operator's session prints the refusal and leaves byte 0 as it was.
        EXPECT_NE(operatorDump.out.find(refusal), std::string::npos) << operatorDump.out;
        EXPECT_EQ(byteZero(), before) << "the operator's W changed the flash";
        const Captured rootDump = runCaptured({"/bin/sh", "-c", writeZero}, inheritedEnvironment(), "/", 60s);
        // Root's session gets no refusal, and byte 0 becomes 0.
        EXPECT_EQ(rootDump.out.find(refusal), std::string::npos) << rootDump.out;
        EXPECT_EQ(byteZero(), 0) << "root's W is allowed";

        std::error_code ec;
        // Removed here as well as in the guard, which only does it if the test stops early.
        for (const char* extra : {"K7qSim.ini", "loaded-mark"}) fs::remove(ProgramFolder / extra, ec);
        // Removing keeps the operators' data; purging takes it.
        const Captured remove = MachineGuard::dpkg({"-r", "k7q-reflash"});
        // A remove takes the program but keeps the configuration, the log and the trusted keys.
        EXPECT_EQ(remove.status, 0) << remove.out << remove.err;
        EXPECT_FALSE(fs::exists(ProgramFolder / "K7qBas_SPI"));
        EXPECT_EQ(fileBytes(DataFolder / "K7qBas_SPI.cfg"), cfg);
        EXPECT_TRUE(fs::exists(DataFolder / "K7qBas_SPI.log"));
        EXPECT_TRUE(fs::exists(keys / "team.pub")) << "a remove keeps the trusted keys";
        const Captured purge = MachineGuard::dpkg({"-P", "k7q-reflash"});
        EXPECT_EQ(purge.status, 0) << purge.out << purge.err;
        // The guard purges again only if this purge failed.
        machine.installed = purge.status != 0;
        for (const char* left : {"/usr/lib/k7q-reflash", "/var/lib/k7q-reflash", "/usr/share/k7q-reflash",
                                 "/usr/share/doc/k7q-reflash", "/usr/bin/K7qBas_SPI",
                                 "/usr/lib/udev/rules.d/70-k7q-reflash.rules", "/usr/share/man/man1/K7qBas_SPI.1.gz",
                                 "/usr/share/lintian/overrides/k7q-reflash", "/etc/k7q-reflash"})
            EXPECT_FALSE(fs::exists(fs::symlink_status(left))) << left << " left after the purge";
        const Captured status = runCaptured({"/usr/bin/dpkg-query", "-W", "k7q-reflash"}, inheritedEnvironment());
        EXPECT_NE(status.status, 0) << "dpkg still knows the package: " << status.out;
        // The group k7q survives the purge, as system groups do.
        EXPECT_NE(::getgrnam("k7q"), nullptr) << "the group stays, as system groups do";
    }
    ::close(machineLock);
}

}  // namespace
}  // namespace k7q::test
