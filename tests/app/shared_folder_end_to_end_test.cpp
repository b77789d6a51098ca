// The built program in a folder its group may write, as the installed data
// folder is: whatever link an operator of the group leaves under a name the
// program writes, the file it leads to stays as it was, the run says so and
// the job does what it does without the link. Run as root, this is the run
// that the link was planted for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/app/bin_dir.h"
#include "tests/support/program_process.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_pattern.h"
#include "tools/jic_sample.h"

namespace k7q::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t ChipBytes = 4 * 1024 * 1024;  // jedec 20 20 16
const std::string VictimBytes = "another user's file, not the program's\n";

enum class Flash { Erased, Image, TestPattern };

struct Job {
    const char* what;
    std::vector<std::string> args;
    std::string keys;
    std::string file;  // the name it writes in the folder
    int board;
    Flash before;
    Flash after;
    int status;  // with /ERRORLEVEL
};

enum class Link { None, Symbolic, Dangling, Hard };

const char* nameOf(Link link) {
    switch (link) {
        case Link::None: return "no link";
        case Link::Symbolic: return "a symbolic link to a file of root's";
        case Link::Dangling: return "a dangling symbolic link";
        case Link::Hard: return "a second hard link of a file of root's";
    }
    return "";
}

class SharedFolder : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"K7qBas_SPI", "libPCIAccessDll.so"})
            fs::copy_file(fs::path(BinDir) / name, folder / name);
        image = sample::makeJic({.dataLength = 0x20000 - 255});
        ASSERT_TRUE(sample::writeFile(folder / "K7qBase_5C.jic", image.bytes));
        ASSERT_TRUE(sample::writeText(folder / "K7qBas_SPI.cfg", sample::cfgText("", "K7qBase_5C.jic")));
        std::ofstream(folder / "K7qSim.ini")
            << "jedec_id = 20 20 16\nbusy_write_status = 2\nbusy_page_program = 3\nbusy_byte_program = 2\n"
               "busy_sector_erase = 40\n[board]\nflash_file = K7qSim_flash.bin\n"
               "[board]\nflash_file = K7qSim_flash_1.bin\n";
        // As the data folder: the group may make, remove and rename files.
        // The sticky bit lets the copy load the library beside it; it guards
        // nothing here, as the kernel's link protection covers only folders
        // that everybody may write, and a link of root's is followed anyway.
        fs::permissions(folder.path(), fs::perms(03775));
        imageFlash.assign(ChipBytes, '\xFF');
        const auto expected = expectedFlashFor(image);
        std::copy(expected.begin(), expected.end(), imageFlash.begin());
    }

    fs::path flashFile(int board) const {
        return folder / (board == 0 ? "K7qSim_flash.bin" : "K7qSim_flash_1.bin");
    }
    void setFlash(int board, Flash content) const {
        const std::string bytes = content == Flash::Image ? imageFlash : std::string(ChipBytes, '\xFF');
        std::ofstream(flashFile(board), std::ios::binary | std::ios::trunc) << bytes;
    }
    // The file of root's, made afresh: readable by root alone.
    void makeVictim() const {
        fs::remove(victim);
        std::ofstream(victim, std::ios::binary) << VictimBytes;
        fs::permissions(victim, fs::perms(0600));
    }
    void plant(Link link, const fs::path& at) const {
        switch (link) {
            case Link::None: break;
            case Link::Symbolic: fs::create_symlink(victim, at); break;
            case Link::Dangling: fs::create_symlink(notYet, at); break;
            // Root may link any file whatever fs.protected_hardlinks says; an
            // operator of the group only where it is off. The run sees the
            // same second name either way, so the machine's setting is left
            // alone (other tests may run beside this one).
            case Link::Hard: fs::create_hard_link(victim, at); break;
        }
    }
    // The victim as it was, and nothing made where the dangling link leads.
    void expectUntouched() const {
        EXPECT_EQ(fileBytes(victim), VictimBytes);
        EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0600));
        EXPECT_FALSE(fs::exists(notYet));
    }
    std::vector<std::string> argv(const std::vector<std::string>& args) const {
        std::vector<std::string> all{(folder / "K7qBas_SPI").string()};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    TempFolder folder{"k7q_shared"};
    TempFolder elsewhere{"k7q_victim"};
    const fs::path victim = elsewhere / "victim";
    const fs::path notYet = elsewhere / "not-yet";
    sample::Jic image;
    std::string imageFlash;  // the flash as an update leaves it
};

TEST_F(SharedFolder, NoFileTheProgramWritesIsReachedThroughALink) {
    const std::vector<std::string> menu{"/MENU", "/ERRORLEVEL"};
    const Job jobs[] = {
        {"/C", {"/C", "/ERRORLEVEL"}, "", "K7qBas_SPI.log", 0, Flash::Image, Flash::Image, 0},
        // A waiting key cuts the closing pause short.
        {"/F /SURE", {"/F", "/SURE", "/ERRORLEVEL"}, "x", "K7qBas_SPI.log", 0, Flash::Erased, Flash::Image, 0},
        {"/BOARD=1 /C", {"/BOARD=1", "/C", "/ERRORLEVEL"}, "", "K7qBas_SPI-1.log", 1, Flash::Image, Flash::Image, 0},
        {"the menu's C", menu, "C", "K7qBas_Chk.log", 0, Flash::Image, Flash::Image, 0},
        {"the menu's L", menu, "L", "K7qBas_Prg.log", 0, Flash::Erased, Flash::Image, 1},
        {"the menu's B", menu, "B", "K7qBas_All.log", 0, Flash::Erased, Flash::Image, 0},
        {"self-test 1", menu, "1", "K7qBas_Tst.txt", 0, Flash::Image, Flash::TestPattern, 1},
        {"the dump editor's S", menu, "USOUT.BIN\r0\rFF\r", "OUT.BIN", 0, Flash::Image, Flash::Image, 0},
    };
    for (const Job& job : jobs) {
        for (const Link link : {Link::None, Link::Symbolic, Link::Dangling, Link::Hard}) {
            SCOPED_TRACE(std::string(job.what) + " writing " + job.file + " with " + nameOf(link));
            fs::remove(folder / job.file);
            setFlash(0, job.before);
            setFlash(1, job.before);
            makeVictim();
            plant(link, folder / job.file);

            ProgramProcess run(argv(job.args), {.keys = job.keys});
            ASSERT_TRUE(run.wait()) << run.output();
            EXPECT_EQ(run.exitStatus(), job.status) << run.lastErrorLine();
            const std::string flash = fileBytes(flashFile(job.board));
            if (job.after == Flash::TestPattern) {
                EXPECT_TRUE(holdsTestPattern(flash, 16));
            } else {
                EXPECT_TRUE(flash == imageFlash) << "the flash is not the image";
            }
            expectUntouched();

            const bool isLog = job.file != "OUT.BIN";
            if (link == Link::None) {
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / job.file)));
                if (isLog) {
                    EXPECT_EQ(run.lastErrorLine().find("not written"), std::string::npos) << run.lastErrorLine();
                } else {
                    EXPECT_EQ(fileBytes(folder / job.file), imageFlash.substr(0, 256));
                }
                continue;
            }
            const std::string said =
                job.file + (link == Link::Hard ? " has 2 hard links: not written" : " is a symbolic link: not written");
            if (isLog) {
                EXPECT_NE(run.output().find(" Log " + said), std::string::npos) << run.output();
                EXPECT_NE(run.lastErrorLine().find(said), std::string::npos) << run.lastErrorLine();
            } else {
                EXPECT_NE(run.output().find(" File " + said), std::string::npos) << run.output();
            }
            // The planted name stays as it was: not removed, not replaced.
            EXPECT_EQ(fs::is_symlink(fs::symlink_status(folder / job.file)), link != Link::Hard);
            if (link == Link::Hard) {
                EXPECT_EQ(fs::hard_link_count(victim), 2u);
            }
        }
    }
}

// The flash file is the board: under a link it is no board to open, and the
// run ends before its job, naming the file.
TEST_F(SharedFolder, AFlashFileUnderALinkIsNoBoard) {
    for (const Link link : {Link::Symbolic, Link::Dangling, Link::Hard}) {
        SCOPED_TRACE(nameOf(link));
        fs::remove(flashFile(0));
        makeVictim();
        plant(link, flashFile(0));
        ProgramProcess run(argv({"/C", "/ERRORLEVEL"}), {});
        ASSERT_TRUE(run.wait()) << run.output();
        EXPECT_EQ(run.exitStatus(), 2) << run.lastErrorLine();
        const std::string said = flashFile(0).string() + (link == Link::Hard ? " has 2 hard links: not written"
                                                                               : " is a symbolic link: not written");
        EXPECT_NE(run.errors().find(said), std::string::npos) << run.errors();
        expectUntouched();
    }
}

}  // namespace
}  // namespace k7q::test
