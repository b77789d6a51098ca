/*
 * Runs the simulated build of the library the way the program meets it. Each test copies the built
 * .so into a temporary install folder, with an optional K7qSim.ini of settings. It then either
 * starts the program's device access through systemLibraryLoader, or calls the exported entry
 * points itself with dlopen and dlsym. Start sends SPI flash commands through the device window.
 * The tests check the flash file beside the library, which holds the board's flash across unloads,
 * power cuts and a file lock. The ini chooses the JEDEC id, busy lengths and injected faults.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "console/program_exit.h"
#include "device/pcie_dll.h"
#include "tests/console/console_fixture.h"
#include "tests/support/temp_folder.h"

namespace k7q {
namespace {

namespace fs = std::filesystem;

// Opening at the end lets tellg give the size. A missing file leaves the stream failed, so the
// vector is empty and the seek and read that follow do nothing.
std::vector<std::uint8_t> fileBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    std::vector<std::uint8_t> bytes(in ? static_cast<std::size_t>(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// A folder holding one build of the library and its settings, as an
// operator's installation would.
struct Install {
    // Must stay declared before folder, which binds a reference to this member's path; in the
    // other order it would bind to a path not yet built.
    k7q::test::TempFolder temp{"k7q_lib"};
    const fs::path& folder = temp.path();
    // A null library leaves the folder without a .so, and an empty ini writes no settings file, so
    // both missing cases can be staged.
    explicit Install(const char* library, const std::string& ini = {}) {
        if (library != nullptr) fs::copy_file(library, folder / "libPCIAccessDll.so");
        if (!ini.empty()) std::ofstream(folder / "K7qSim.ini", std::ios::binary) << ini;
    }
    fs::path flashFile() const { return folder / "K7qSim_flash.bin"; }
};

// The program's start-up against an installed library.
struct Start : testing::ConsoleFixture {
    Device device;
    std::string ended;

    explicit Start(const Install& install) {
        // The loader looks in the install folder, so each start binds the copy the test installed.
        device.loader = systemLibraryLoader(install.folder);
        // One key is queued for a prompt the start-up may show; the failure cases expect it to be
        // consumed.
        keys.push("x");
        // InitPcieDllAccess either returns with the device mapped, or throws ProgramExit, whose
        // how names the ending, such as fatal or busy.
        try {
            InitPcieDllAccess(console, device);
            ended = "ready";
        } catch (const ProgramExit& e) {
            ended = e.how;
        }
    }
    // Only a start that got ready holds the library. A test that closes it itself must change
    // ended first, as the lock test does.
    ~Start() {
        if (ended == "ready") ClosePcieDllAccess(device);
    }
    std::string firstLine() const {
        const std::string row = console.screen.rowText(1);
        // Trims trailing blanks. On an all-blank row find_last_not_of gives npos, and npos plus
        // one wraps to zero, so the result is empty.
        return row.substr(0, row.find_last_not_of(' ') + 1);
    }

    // SPI commands through the window, as the engine sends them.
    std::vector<std::uint8_t> spi(const std::vector<std::uint8_t>& cmd, int responses) {
        const DeviceWindow& w = device.window;
        w.write8(0x1B351, 0x15);
        w.write8(0x1B350, 0xA5);
        w.write8(0x1B351, 0x14);
        for (const std::uint8_t c : cmd) w.write8(0x1B350, c);
        std::vector<std::uint8_t> out;
        // A data read returns the byte received by the previous transfer and clocks the next one.
        // The first read therefore only discards the byte that came in with the last command byte.
        // Each of the next responses-1 reads returns one response. The last is read after
        // switching the select to 0x15, where a read clocks nothing and returns the byte already
        // received.
        if (responses > 0) {
            w.read8(0x1B350);
            for (int k = 0; k < responses - 1; ++k) out.push_back(w.read8(0x1B350));
            w.write8(0x1B351, 0x15);
            out.push_back(w.read8(0x1B350));
        }
        // This closing pair is the deselect. A page program lands only once it arrives, as the
        // power-cut test shows with a page whose deselect never came.
        w.write8(0x1B351, 0x15);
        w.write8(0x1B350, 0x01);
        return out;
    }
    void program(std::uint32_t a, const std::vector<std::uint8_t>& data) {
        spi({0x06}, 0);
        std::vector<std::uint8_t> cmd{0x02, std::uint8_t(a >> 16), std::uint8_t(a >> 8), std::uint8_t(a)};
        cmd.insert(cmd.end(), data.begin(), data.end());
        spi(cmd, 0);
        // Polls status until bit 0, the busy bit, clears. With busy_page_program = 5 that means
        // five busy answers first.
        while (spi({0x05}, 1)[0] & 1) {
        }
    }
    std::vector<std::uint8_t> read(std::uint32_t a, int n) {
        // Read command with a 24-bit big-endian address; the n bytes come back through spi's
        // response reads.
        return spi({0x03, std::uint8_t(a >> 16), std::uint8_t(a >> 8), std::uint8_t(a)}, n);
    }
};

TEST(SimulatedLibrary, BindsFromTheProgramsFolderAndProgramsTheFlashFile) {
    // The ini makes the byte shown under select 3 read 0x3C, and makes each page program answer
    // busy for five status reads.
    Install install(K7Q_SIM_LIBRARY, "running_id = 3C\nbusy_page_program = 5\n");
    Start run(install);
    ASSERT_EQ(run.ended, "ready") << run.firstLine();
    EXPECT_NE(run.device.dll.WindowAccessors, nullptr);
    // Config space begins with the vendor and device ids, little-endian: 0x1172 gives 72 11 and
    // 0x5680 gives 80 56.
    EXPECT_EQ(run.device.ConfigSpaceCopy[0], 0x72);
    EXPECT_EQ(run.device.ConfigSpaceCopy[1], 0x11);
    EXPECT_EQ(run.device.ConfigSpaceCopy[2], 0x80);
    EXPECT_EQ(run.device.ConfigSpaceCopy[3], 0x56);
    // With no jedec_id set the chip answers 20 BA 18. Capacity code 0x18 is why the flash file
    // checked below is 16 MB.
    EXPECT_EQ(run.spi({0x9F}, 3), (std::vector<std::uint8_t>{0x20, 0xBA, 0x18}));
    run.device.window.write8(0x1B351, 3);
    EXPECT_EQ(run.device.window.read8(0x1B350), 0x3C);

    // 0x7F1000 lies inside the 16 MB file, so the three bytes land at that offset and the byte
    // after them stays erased.
    run.program(0x7F1000, {0x12, 0x34, 0x56});
    const auto bytes = fileBytes(install.flashFile());
    ASSERT_EQ(bytes.size(), 16u << 20);
    EXPECT_EQ(bytes[0x7F1000], 0x12);
    EXPECT_EQ(bytes[0x7F1002], 0x56);
    EXPECT_EQ(bytes[0x7F1003], 0xFF);

    // The program's window is the library's pair: once the library unmaps
    // the window, the same commands reach nothing.
    ASSERT_EQ(run.device.dll.MUnmap(run.device.BarBase), 0);
    // These still go through the program's window after the unmap; the read gives 0xFF and the
    // file stays byte for byte the same.
    run.spi({0x06}, 0);
    run.spi({0x02, 0x7F, 0x10, 0x03, 0x00}, 0);
    EXPECT_EQ(run.device.window.read8(0x1B350), 0xFF);
    EXPECT_EQ(fileBytes(install.flashFile()), bytes);
}

// The pair is checked once, when it is handed out, and stays harmless after:
// outside the window, after MUnmap, after Close.
TEST(SimulatedLibrary, TheAccessorPairReachesTheMappedBoardOnly) {
    Install install(K7Q_SIM_LIBRARY, "running_id = 3C\n");
    void* h = ::dlopen((install.folder / "libPCIAccessDll.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr);
    const auto sym = [h](const char* name) { return ::dlsym(h, name); };
    const auto init = reinterpret_cast<decltype(&::InitPCIAccess)>(sym("InitPCIAccess"));
    const auto mmap = reinterpret_cast<decltype(&::Mmap)>(sym("Mmap"));
    const auto unmap = reinterpret_cast<decltype(&::MUnmap)>(sym("MUnmap"));
    const auto close = reinterpret_cast<decltype(&::Close)>(sym("Close"));
    const auto readB = reinterpret_cast<decltype(&::ReadB)>(sym("ReadB"));
    const auto accessors = reinterpret_cast<decltype(&::WindowAccessors)>(sym("WindowAccessors"));
    ASSERT_TRUE(init && mmap && unmap && close && readB && accessors);

    PCIAccessRead8 read8 = nullptr;
    PCIAccessWrite8 write8 = nullptr;
    void* context = nullptr;
    ASSERT_EQ(init(0x1172, 0x5680, 0), 0);
    // Before Mmap there is no window, so any base is refused.
    EXPECT_EQ(accessors(nullptr, &read8, &write8, &context), -1) << "nothing mapped yet";
    void* base = nullptr;
    ASSERT_EQ(mmap(&base, 0, 0), 0);
    int probe = 0;
    EXPECT_EQ(accessors(&probe, &read8, &write8, &context), -1) << "not the library's window";
    EXPECT_EQ(read8, nullptr);
    // Only the exact base Mmap handed out earns the pair; read8 stayed null after the refusal
    // above.
    ASSERT_EQ(accessors(base, &read8, &write8, &context), 0);
    ASSERT_TRUE(read8 && write8 && context);

    // One page program of value at address, with its write enable, as the
    // engine sends them; then the status until the flash is ready.
    const auto programByte = [&](std::uint32_t address, std::uint8_t value) {
        // Each command is framed alone: 0x15, begin byte 0xA5, 0x14, the bytes, then the 0x15 and
        // 0x01 deselect. There is no status wait here; ready() does that.
        const auto command = [&](const std::vector<std::uint8_t>& bytes) {
            write8(context, 0x1B351, 0x15);
            write8(context, 0x1B350, 0xA5);
            write8(context, 0x1B351, 0x14);
            for (const std::uint8_t b : bytes) write8(context, 0x1B350, b);
            write8(context, 0x1B351, 0x15);
            write8(context, 0x1B350, 0x01);
        };
        command({0x06});
        command({0x02, std::uint8_t(address >> 16), std::uint8_t(address >> 8), std::uint8_t(address), value});
    };
    const auto ready = [&] {
        // Bounded at 100000 polls, so a busy bit that never clears fails the assertion instead of
        // looping for ever.
        for (int polls = 0; polls < 100000; ++polls) {
            write8(context, 0x1B351, 0x15);
            write8(context, 0x1B350, 0xA5);
            write8(context, 0x1B351, 0x14);
            write8(context, 0x1B350, 0x05);
            // The first read discards the byte received with the command byte; the read after
            // switching to 0x15 is the status itself.
            read8(context, 0x1B350);
            write8(context, 0x1B351, 0x15);
            const std::uint8_t status = read8(context, 0x1B350);
            write8(context, 0x1B350, 0x01);
            if ((status & 1) == 0) return true;
        }
        return false;
    };
    programByte(0x000100, 0x5A);
    ASSERT_TRUE(ready());
    EXPECT_EQ(fileBytes(install.flashFile())[0x100], 0x5A) << "the pair reaches the board";
    write8(context, 0x1B351, 3);
    EXPECT_EQ(read8(context, 0x1B350), 0x3C);
    // 0x1C003 is inside the plain register block, so 0x77 is kept and checked again later.
    write8(context, 0x1C003, 0x77);

    // Offsets past the window, on a board selecting the running id: no
    // register moves, even at an offset that aliases one in its low bits.
    for (const std::uint32_t offset : {0x1C010u, 0x1C0FFu, 0x11B351u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(offset);
        write8(context, offset, 0x14);
        EXPECT_EQ(read8(context, offset), 0xFF);
    }
    EXPECT_EQ(readB(base, 0x1B351), 3);
    EXPECT_EQ(readB(base, 0x1B350), 0x3C);
    EXPECT_EQ(readB(base, 0x1C003), 0x77);

    // Snapshot taken before the unmap, so every later stray write can be compared against it.
    const auto flashBefore = fileBytes(install.flashFile());
    ASSERT_EQ(unmap(base), 0);
    EXPECT_EQ(accessors(base, &read8, &write8, &context), -1) << "an unmapped window gets no pair";
    // The stale pair still runs, and a page program through it reaches no flash.
    programByte(0x000200, 0x00);
    EXPECT_EQ(read8(context, 0x1B350), 0xFF);
    // Remapping gives the same board back: registers written before the unmap are still there.
    ASSERT_EQ(mmap(&base, 0, 0), 0);
    EXPECT_EQ(readB(base, 0x1B351), 3) << "the select register kept what it had before the unmap";
    EXPECT_EQ(readB(base, 0x1C003), 0x77);
    EXPECT_EQ(fileBytes(install.flashFile()), flashBefore);

    // After Close the stale pair stays harmless as well.
    ASSERT_EQ(close(), 0);
    programByte(0x000300, 0x00);
    EXPECT_EQ(read8(context, 0x1B350), 0xFF);
    EXPECT_EQ(fileBytes(install.flashFile()), flashBefore);
    ::dlclose(h);
}

TEST(SimulatedLibrary, FlashContentSurvivesUnloadAndReload) {
    Install install(K7Q_SIM_LIBRARY);
    {
        // Leaving this scope closes the library through Start's destructor, so the second start
        // loads it afresh from the same folder.
        Start first(install);
        ASSERT_EQ(first.ended, "ready");
        first.program(0x000100, {0xCA, 0xFE});
    }
    Start second(install);
    ASSERT_EQ(second.ended, "ready");
    // Reading from 0xFF shows the bytes at 0x100 and 0x101 with erased bytes on both sides.
    EXPECT_EQ(second.read(0x0000FF, 4), (std::vector<std::uint8_t>{0xFF, 0xCA, 0xFE, 0xFF}));
}

TEST(SimulatedLibrary, SettingsChooseTheChipAndBadOnesFallBackToDefaults) {
    {
        Install install(K7Q_SIM_LIBRARY, "jedec_id = EF 40 16\n");
        Start run(install);
        ASSERT_EQ(run.ended, "ready");
        EXPECT_EQ(run.spi({0x9F}, 3), (std::vector<std::uint8_t>{0xEF, 0x40, 0x16}));
        // Capacity code 0x16 makes the flash file 4 MB.
        EXPECT_EQ(fs::file_size(install.flashFile()), 4u << 20);
    }
    {
        const char bad[] = "\xFF\x00garbage\njedec_id = nonsense\n= =\n";
        // The explicit length keeps the embedded zero byte; building the string from the array
        // alone would stop at it.
        Install install(K7Q_SIM_LIBRARY, std::string(bad, sizeof bad - 1));
        Start run(install);
        ASSERT_EQ(run.ended, "ready");
        // No line of the bad ini is usable, so the default id comes back.
        EXPECT_EQ(run.spi({0x9F}, 3), (std::vector<std::uint8_t>{0x20, 0xBA, 0x18}));
    }
}

TEST(SimulatedLibrary, EachFailureOfTheRealLibraryEndsWithItsText) {
    struct Case {
        const char* name;
        const char* library;
        const char* ini;
        const char* text;
    };
    const Case cases[] = {
        {"no library", nullptr, "", "InitPcieDllAccess failed - invalid dll handle"},
        {"no Mmap", K7Q_SIM_LIBRARY_NO_MMAP, "", "InitPcieDllAccess failed - at least a function pointer is null"},
        {"no board", K7Q_SIM_LIBRARY, "device_present = 0\n", "Cannot Open Selected Device"},
        {"map fails", K7Q_SIM_LIBRARY, "mmap_fails = 1\n", "Cannot Map Memory"},
        {"map leaves null", K7Q_SIM_LIBRARY, "mmap_leaves_null = 1\n", "Cannot Map Memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null library copies nothing, and the NO_MMAP build lacks that export; each case gets a
        // fresh folder.
        Install install(c.library, c.ini);
        Start run(install);
        EXPECT_EQ(run.ended, "fatal");
        EXPECT_EQ(run.firstLine(), c.text);
        // The fatal path used up the queued key, so no input is left over.
        EXPECT_EQ(run.keys.remaining(), 0u);
    }
    // ReadB is optional: a build without it still starts, with the pointer left null.
    Install noReadB(K7Q_SIM_LIBRARY_NO_READB);
    Start run(noReadB);
    EXPECT_EQ(run.ended, "ready");
    EXPECT_EQ(run.device.dll.ReadB, nullptr);
}

TEST(SimulatedLibrary, AFlashFileThatCannotBeHadMeansNoBoard) {
    // A flash file path that names a folder cannot be opened as the board, and the program reports
    // that as no device.
    Install install(K7Q_SIM_LIBRARY, "flash_file = .\n");  // a folder
    Start run(install);
    EXPECT_EQ(run.ended, "fatal");
    EXPECT_EQ(run.firstLine(), "Cannot Open Selected Device");
}

TEST(SimulatedLibrary, PowerCutKillsTheProcessAndKeepsWhatWasProgrammed) {
    Install install(K7Q_SIM_LIBRARY, "power_cut_after = 2000\n");
    // EXPECT_EXIT runs the block in a child process. The loop never ends by itself; only the power
    // cut after 2000 accesses kills it.
    EXPECT_EXIT(
        {
            Start run(install);
            for (std::uint32_t page = 0;; ++page) run.program(page << 8, {0x00, 0x11, std::uint8_t(page)});
        },
        ::testing::KilledBySignal(SIGKILL), "");
    const auto bytes = fileBytes(install.flashFile());
    ASSERT_EQ(bytes.size(), 16u << 20);
    // 14 accesses of InitBoardRegs, then 27 a page (write enable 6, program
    // 12, one status read 9): 73 pages whole; the 74th lost its deselect.
    std::uint32_t pages = 0;
    while (bytes[pages << 8] == 0x00) ++pages;
    EXPECT_EQ(pages, 73u);
    // Byte 2 of each whole page holds the low eight bits of its own page number.
    for (std::uint32_t p = 0; p < pages; ++p) EXPECT_EQ(bytes[(p << 8) + 2], std::uint8_t(p));
    EXPECT_EQ(bytes[(pages << 8) + 1], 0xFF);
}

// The flash file is the board: whoever holds it, no one else touches it.
TEST(SimulatedLibrary, ABoardHeldByAnotherCopyIsLeftAlone) {
    Install install(K7Q_SIM_LIBRARY);
    const auto lockedByUs = [&] {
        // Opens or creates the flash file and tries a non-blocking exclusive flock. flock
        // conflicts between separate opens even within one process, so this also sees the
        // library's lock. Returns the held descriptor, or -1.
        const int fd = ::open(install.flashFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
        if (fd >= 0) ::close(fd);
        return -1;
    };
    {
        const int other = lockedByUs();  // another copy at work
        ASSERT_GE(other, 0);
        Start start(install);
        // The start ends as busy, with its message on row 24 of what the display showed.
        EXPECT_EQ(start.ended, "busy");
        EXPECT_NE(start.display.seen.rowText(24).find("Board in use by another K7qBas_SPI"), std::string::npos)
            << start.display.seen.rowText(24);
        // Our open created the file empty; size zero shows the library neither wrote it nor sized
        // it.
        EXPECT_EQ(fs::file_size(install.flashFile()), 0u) << "the held board was touched";
        ::close(other);
    }
    Start start(install);
    ASSERT_EQ(start.ended, "ready");
    EXPECT_EQ(lockedByUs(), -1) << "the board is ours while the library holds it";
    // Closed by hand, so ended is changed to keep the destructor from closing a second time.
    ClosePcieDllAccess(start.device);
    start.ended = "closed";
    const int after = lockedByUs();
    EXPECT_GE(after, 0) << "Close lets the board go";
    if (after >= 0) ::close(after);
}

// The entry points the program never calls still behave like a library's.
TEST(SimulatedLibrary, OtherEntryPointsWorkOnTheWindow) {
    Install install(K7Q_SIM_LIBRARY);
    void* h = ::dlopen((install.folder / "libPCIAccessDll.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr);
    const auto sym = [h](const char* name) { return ::dlsym(h, name); };
    const auto init = reinterpret_cast<decltype(&::InitPCIAccess)>(sym("InitPCIAccess"));
    const auto mmap = reinterpret_cast<decltype(&::Mmap)>(sym("Mmap"));
    const auto writeDw = reinterpret_cast<decltype(&::WriteDW)>(sym("WriteDW"));
    const auto readB = reinterpret_cast<decltype(&::ReadB)>(sym("ReadB"));
    const auto readW = reinterpret_cast<decltype(&::ReadW)>(sym("ReadW"));
    const auto readDwBuffer = reinterpret_cast<decltype(&::ReadDWBuffer)>(sym("ReadDWBuffer"));
    const auto config = reinterpret_cast<decltype(&::ReadWriteConfigSpace)>(sym("ReadWriteConfigSpace"));
    const auto allocate = reinterpret_cast<decltype(&::AllocateMemory)>(sym("AllocateMemory"));
    const auto release = reinterpret_cast<decltype(&::ReleaseMemory)>(sym("ReleaseMemory"));
    const auto unmap = reinterpret_cast<decltype(&::MUnmap)>(sym("MUnmap"));
    const auto close = reinterpret_cast<decltype(&::Close)>(sym("Close"));

    // 0x1234 is not the board's device id, so init fails and Mmap has nothing open.
    EXPECT_NE(init(0x1172, 0x1234, 0), 0);
    void* base = nullptr;
    EXPECT_NE(mmap(&base, 0, 0), 0) << "nothing open yet";
    ASSERT_EQ(init(0x1172, 0x5680, 0), 0);
    // Only BAR 0 maps.
    EXPECT_NE(mmap(&base, 1, 0), 0);
    ASSERT_EQ(mmap(&base, 0, 0), 0);
    // A little-endian store: 04 at 0x1C004, 12 at 0x1C005, 13 at 0x1C006 and 63 at 0x1C007.
    writeDw(base, 0x1C004, 0x63131204);
    EXPECT_EQ(readB(base, 0x1C005), 0x12);
    EXPECT_EQ(readW(base, 0x1C006), 0x6313);
    unsigned int dws[2] = {};
    // Two dwords from 0x1C000; the second is the one just written at 0x1C004, and the call returns
    // the count read.
    EXPECT_EQ(readDwBuffer(base, 0x1C000, dws, 2), 2);
    EXPECT_EQ(dws[1], 0x63131204u);

    unsigned char space[300];
    std::fill(std::begin(space), std::end(space), 0xEE);
    // A 300-byte request is cut to the 256 bytes of config space.
    EXPECT_EQ(config(space, 300, 0, -1), 256);
    EXPECT_EQ(space[0], 0x72);
    EXPECT_EQ(space[3], 0x56);
    EXPECT_EQ(space[256], 0xEE) << "never past the 256 bytes";
    // From offset 254 only two bytes remain, and from 256 none.
    EXPECT_EQ(config(space, 4, 254, -1), 2);
    EXPECT_EQ(config(space, 4, 256, -1), 0);

    auto* mem = static_cast<unsigned char*>(allocate(64));
    ASSERT_NE(mem, nullptr);
    // Allocated memory comes back zeroed.
    EXPECT_EQ(std::count(mem, mem + 64, 0), 64);
    release(mem);

    EXPECT_EQ(unmap(base), 0);
    EXPECT_EQ(readB(base, 0x1C005), 0xFF) << "unmapped window reads nothing";
    EXPECT_EQ(close(), 0);
    // Close after Close still answers 0.
    EXPECT_EQ(close(), 0);
    ::dlclose(h);
}

}  // namespace
}  // namespace k7q
