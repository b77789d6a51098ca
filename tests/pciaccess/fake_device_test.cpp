// The hardware library and the built program against a fake board on a PCI
// bus of our own (see fake_pci_bus.h): libpciaccess finds it in sysfs and maps
// its BAR 0 file as it would the board's.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "pciaccess/PCIAccessDll.h"
#include "tests/pciaccess/fake_pci_bus.h"
#include "tests/support/run_captured.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tmux_session.h"
#include "tools/jic_sample.h"

namespace k7q::test {
namespace {

namespace fs = std::filesystem;

// The entry points of one loading of the hardware library.
struct HwLibrary {
    // The handle is declared before the entry pointers and members initialise in declaration
    // order, so it is already set when each entry() below runs. A failed dlopen leaves it null,
    // every entry then comes out null, and complete() fails with dlerror() in the message.
    void* handle = ::dlopen(K7Q_HW_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    template <typename Fn>
    Fn entry(const char* name) const {
        // The function-pointer type comes from the header declaration through decltype, so each
        // call below uses the signature the header declares. The symbol is looked up only in this
        // loading of the library.
        return handle != nullptr ? reinterpret_cast<Fn>(::dlsym(handle, name)) : nullptr;
    }
    // A symbol the library does not export leaves its pointer null rather than failing here;
    // complete() is where that shows.
    const decltype(&::InitPCIAccess) init = entry<decltype(&::InitPCIAccess)>("InitPCIAccess");
    const decltype(&::Close) close = entry<decltype(&::Close)>("Close");
    const decltype(&::Mmap) mmap = entry<decltype(&::Mmap)>("Mmap");
    const decltype(&::MUnmap) munmap = entry<decltype(&::MUnmap)>("MUnmap");
    const decltype(&::ReadWriteConfigSpace) config = entry<decltype(&::ReadWriteConfigSpace)>("ReadWriteConfigSpace");
    const decltype(&::ReadB) readB = entry<decltype(&::ReadB)>("ReadB");
    const decltype(&::WriteB) writeB = entry<decltype(&::WriteB)>("WriteB");
    const decltype(&::ReadDW) readDW = entry<decltype(&::ReadDW)>("ReadDW");
    const decltype(&::WriteDW) writeDW = entry<decltype(&::WriteDW)>("WriteDW");
    const decltype(&::CountPCIBoards) count = entry<decltype(&::CountPCIBoards)>("CountPCIBoards");
    const decltype(&::PCIBoardAddress) address = entry<decltype(&::PCIBoardAddress)>("PCIBoardAddress");
    const decltype(&::InitPCIAccessAt) initAt = entry<decltype(&::InitPCIAccessAt)>("InitPCIAccessAt");

    // True only when all twelve entries resolved, so a test never calls through a null pointer.
    bool complete() const {
        return init && close && mmap && munmap && config && readB && writeB && readDW && writeDW && count && address &&
               initAt;
    }
    std::string addressOf(int index) const {
        // The buffer starts as "unchanged", so a call that returns 0 without writing the buffer
        // gives "unchanged" instead of an address. Any nonzero return becomes "none". The vendor
        // and device pair is the one every test opens.
        char text[32] = "unchanged";
        return address(0x1172, 0x5680, index, text, sizeof text) == 0 ? std::string(text) : "none";
    }
    // Close runs before dlclose because Close is code inside the library being unloaded. Tests
    // also call close themselves and expect 0, so it is called here a second time after they are
    // done.
    ~HwLibrary() {
        if (close) close();
        if (handle != nullptr) ::dlclose(handle);
    }
};

// Lines of this process's memory map that map the file.
int mappingsOf(const fs::path& file) {
    // Each mapped region is one line of /proc/self/maps, so one mapping of the whole BAR file
    // counts as 1 and an unmapped file counts as 0.
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.find(file.string()) != std::string::npos) ++count;
    return count;
}

class FakeDevice : public ::testing::Test {
protected:
    // Without a usable fake bus the test is skipped, with the bus's reason. A library that loaded
    // but lacks a symbol is a failure.
    void SetUp() override {
        if (!bus.ready()) GTEST_SKIP() << bus.reason();
        ASSERT_TRUE(lib.complete()) << K7Q_HW_LIBRARY << ": " << ::dlerror();
    }

    // The bus is declared before lib, so on teardown the library is closed and unloaded before the
    // fake bus is destroyed.
    FakePciBus bus;
    HwLibrary lib;
};

TEST_F(FakeDevice, FindsTheBoardAndMapsBarZeroOntoItsRegisters) {
    // A default device whose BAR 0 file is filled with 0xA5. The call returns the device's folder.
    const fs::path dir = bus.add({}, 0xA5);
    const fs::path bar = dir / "resource0";
    // The byte is planted in the file before the library opens it, so the mapped read below must
    // see it through the mapping.
    auto bytes = FakePciBus::readBytes(bar);
    bytes[0x1B350] = 0x5C;
    FakePciBus::writeBytes(bar, bytes);

    ASSERT_EQ(lib.init(0x1172, 0x5680, 0), 0);
    void* base = nullptr;
    ASSERT_EQ(lib.mmap(&base, 0, 0), 0);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(mappingsOf(bar), 1) << "BAR 0 is the device's resource0, mapped once";

    EXPECT_EQ(lib.readB(base, 0x1B350), 0x5C);
    lib.writeB(base, 0x1C00F, 0x63);
    lib.writeDW(base, 0x100, 0x11223344);
    // A plain volatile load through the mapped pointer, bypassing the library, shows that the
    // mapping and the library's stores share the same bytes.
    EXPECT_EQ(static_cast<volatile std::uint8_t*>(base)[0x1C00F], 0x63) << "the program's own stores see the same";
    // Outside the BAR, or a double word astride two: nothing is touched.
    EXPECT_EQ(lib.readB(base, 0x20000), 0xFF);
    // The BAR is 0x20000 bytes long, so 0x20000 is one past its end. The expected image below has
    // no 0x00 there because the file keeps its size.
    lib.writeB(base, 0x20000, 0x00);
    // 0x1FFFE plus four bytes would reach 0x20001, past the end, so the read returns all ones
    // instead.
    EXPECT_EQ(lib.readDW(base, 0x1FFFE), 0xFFFFFFFFu);
    // 0x102 is not a multiple of four. Bytes 0x102 and 0x103 therefore keep 0x22 and 0x11 from the
    // earlier double word, not zero.
    lib.writeDW(base, 0x102, 0);

    EXPECT_EQ(lib.munmap(base), 0);
    EXPECT_EQ(mappingsOf(bar), 0);
    EXPECT_EQ(lib.close(), 0);

    // 0x11223344 lands little-endian: 0x44 at 0x100, then 0x33, 0x22 and 0x11 at 0x103.
    std::vector<std::uint8_t> expected(0x20000, 0xA5);
    expected[0x1B350] = 0x5C;
    expected[0x1C00F] = 0x63;
    expected[0x100] = 0x44;
    expected[0x101] = 0x33;
    expected[0x102] = 0x22;
    expected[0x103] = 0x11;
    EXPECT_EQ(FakePciBus::readBytes(bar), expected);
}

TEST_F(FakeDevice, OpeningFailsCleanlyWithoutTheBoard) {
    const struct {
        const char* what;
        unsigned vendor;
        unsigned device;
    } buses[] = {
        {"an empty bus", 0, 0},
        {"another maker's device", 0x8086, 0x5680},
        {"another device of the same maker", 0x1172, 0x0004},
    };
    for (const auto& c : buses) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // Every device folder is removed and errors are ignored, so each case starts from an empty
        // bus whatever the last case left.
        for (const auto& entry : fs::directory_iterator(FakePciBus::Devices)) fs::remove_all(entry.path(), ec);
        fs::path bar;
        // Vendor 0 marks the empty-bus case. No device is added, so the path stays empty and the
        // file checks below are skipped.
        if (c.vendor != 0) bar = bus.add({.vendor = c.vendor, .device = c.device}, 0xA5) / "resource0";

        // The device must match both vendor and device, so the third case (same vendor, other
        // device) fails just as the empty bus does.
        EXPECT_NE(lib.init(0x1172, 0x5680, 0), 0);
        void* base = nullptr;
        // With nothing opened, Mmap must fail and leave the pointer null.
        EXPECT_NE(lib.mmap(&base, 0, 0), 0);
        EXPECT_EQ(base, nullptr);
        unsigned char space[256] = {};
        // With no device open, the configuration read reports 0 bytes.
        EXPECT_EQ(lib.config(space, 256, 0, -1), 0);
        // Close after a failed open still reports success.
        EXPECT_EQ(lib.close(), 0);
        if (!bar.empty()) {
            EXPECT_EQ(mappingsOf(bar), 0);
            EXPECT_EQ(FakePciBus::readBytes(bar), std::vector<std::uint8_t>(0x20000, 0xA5));
        }
    }
}

TEST_F(FakeDevice, MmapRefusesABarThatDoesNotCoverTheWindowAndTouchesNothing) {
    const struct {
        const char* what;
        FakePciDevice device;
        int bar;
    } cases[] = {
        {"a BAR 0 of 64 KB", {.barBytes = 0x10000}, 0},
        {"a BAR 0 one byte short of the highest offset", {.barBytes = 0x1C00F}, 0},
        {"an I/O BAR 0", {.barIsIo = true}, 0},
        {"BAR 1, which the board does not have", {}, 1},
        {"no BAR 6", {}, 6},
        {"no BAR -1", {}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path bar = bus.add(c.device, 0xA5) / "resource0";
        ASSERT_EQ(lib.init(0x1172, 0x5680, 0), 0);
        void* base = nullptr;
        EXPECT_NE(lib.mmap(&base, c.bar, 0), 0);
        EXPECT_EQ(base, nullptr);
        EXPECT_EQ(mappingsOf(bar), 0);
        EXPECT_EQ(lib.close(), 0);
        // The file keeps the case's size and every byte stays 0xA5, so a refused Mmap wrote
        // nothing.
        EXPECT_EQ(FakePciBus::readBytes(bar), std::vector<std::uint8_t>(c.device.barBytes, 0xA5));
    }
    // A BAR that covers the window is mapped, once; a second Mmap is refused.
    bus.add({.barBytes = 0x1C010}, 0xA5);
    ASSERT_EQ(lib.init(0x1172, 0x5680, 0), 0);
    void* base = nullptr;
    EXPECT_EQ(lib.mmap(&base, 0, 0), 0);
    void* again = nullptr;
    // A second Mmap while the first is still mapped is refused and leaves its output pointer null.
    EXPECT_NE(lib.mmap(&again, 0, 0), 0);
    EXPECT_EQ(again, nullptr);
    // The Close for this open comes from HwLibrary's destructor.
    EXPECT_EQ(lib.munmap(base), 0);
}

// Each case returns the number of bytes that came. For example, offset 0x40 with 256 available
// returns 256 - 0x40 = 192, and offset 0x80 with only 64 available returns 0.
TEST_F(FakeDevice, ConfigurationSpaceReadSaysHowManyBytesCame) {
    const struct {
        const char* what;
        std::size_t available;  // bytes the kernel lets this process read
        int offset;
        int count;
        int expected;
    } cases[] = {
        {"all of it, as root", 256, 0, 256, 256},
        {"the first 64 only, as other users", 64, 0, 256, 64},
        {"from an offset to the end", 256, 0x40, 256, 192},
        {"from an offset past what came", 64, 0x80, 16, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bus.add({.configBytes = c.available});
        ASSERT_EQ(lib.init(0x1172, 0x5680, 0), 0);
        // The buffer is prefilled with 0xEE, so a byte left unwritten would show as stale rather
        // than zero.
        std::vector<unsigned char> space(256, 0xEE);
        EXPECT_EQ(lib.config(space.data(), c.count, c.offset, -1), c.expected);
        // What came is the device's; what did not is zero, never stale.
        for (int i = 0; i < c.count && c.offset + i < 256; ++i) {
            const int at = c.offset + i;
            int want = 0;
            if (at < static_cast<int>(c.available))
                want = at == 0 ? 0x72 : at == 1 ? 0x11 : at == 2 ? 0x80 : at == 3 ? 0x56 : at >= 0x40 ? at : 0;
            ASSERT_EQ(space[static_cast<std::size_t>(i)], want) << "config offset " << at;
        }
        EXPECT_EQ(lib.close(), 0);
    }
}

// The program with the hardware library beside it starts against the fake
// board: the register block and the XT bus release land in BAR 0, and the
// status screen shows the running identifier read from there.
TEST_F(FakeDevice, TheProgramStartsUpAgainstTheBoardAndWritesOnlyItsRegisters) {
    // A prefetchable BAR 0 filled with 0xA5, with the identifier planted at the register port
    // before the program starts.
    const fs::path bar = bus.add({.prefetchable = true}, 0xA5) / "resource0";
    std::vector<std::uint8_t> bytes = FakePciBus::readBytes(bar);
    bytes[0x1B350] = 0x5C;  // the running RbfID on the FPGA register port
    FakePciBus::writeBytes(bar, bytes);

    TempFolder install{"k7q_hw"};
    // The program and the library are copied into one folder, beside the image file and the config
    // that names it.
    fs::copy_file(K7Q_PROGRAM, install / "K7qBas_SPI");
    fs::copy_file(K7Q_HW_LIBRARY, install / "libPCIAccessDll.so");
    ASSERT_TRUE(sample::writeFile(install / "K7qBase_A3.jic", sample::makeJic({}).bytes));
    ASSERT_TRUE(sample::writeText(install / "K7qBas_SPI.cfg", sample::cfgText("", "K7qBase_A3.jic")));

    // The program runs in a terminal session so the status screen can be read as text.
    TmuxSession tmux({(install / "K7qBas_SPI").string()});
    ASSERT_TRUE(tmux.started()) << tmux.error();
    ASSERT_TRUE(tmux.waitForText(" Current FPGA ID: 0x5C")) << joinRows(tmux.screen());
    EXPECT_TRUE(tmux.waitForText("FPGA Filename for Update....: K7qBase_A3.jic")) << joinRows(tmux.screen());
    // "q" quits, and the run must end with status 0.
    ASSERT_TRUE(tmux.sendText("q"));
    EXPECT_EQ(tmux.waitForExit(), 0) << joinRows(tmux.screen());

    // Every byte the program wrote, and nothing else.
    const std::vector<std::pair<std::uint32_t, std::uint8_t>> written = {
        {0x1C000, 0x04}, {0x1C001, 0x15}, {0x1C002, 0x17}, {0x1C004, 0x04}, {0x1C005, 0x12},
        {0x1C006, 0x13}, {0x1C007, 0x13}, {0x1C008, 0x04}, {0x1C009, 0x16}, {0x1C00A, 0x37},
        {0x1C00C, 0x04}, {0x1C00D, 0x12}, {0x1C00E, 0x13}, {0x1C00F, 0x63},
        {0x1B2A4, 0x00},  // XT bus released
        {0x1B351, 0x03},  // FPGA port select: the running RbfID
    };
    // The expected image is the planted file with exactly these bytes changed.
    for (const auto& [offset, value] : written) bytes[offset] = value;
    const std::vector<std::uint8_t> after = FakePciBus::readBytes(bar);
    ASSERT_EQ(after.size(), bytes.size());
    // The comparison is byte by byte so that a failure names the first differing BAR offset in
    // hex.
    for (std::size_t i = 0; i < after.size(); ++i)
        ASSERT_EQ(after[i], bytes[i]) << "BAR 0 offset 0x" << std::hex << i;
}

// Two boards and a device of another maker between them on the bus.
class TwoFakeBoards : public FakeDevice {
protected:
    void SetUp() override {
        // When the base skips, no devices are added and the fixture returns at once.
        FakeDevice::SetUp();
        if (IsSkipped()) return;
        // Made in reverse order: the index follows the address, not the scan.
        second = plant(bus.add({.address = "0000:05:00.0"}, 0xA5) / "resource0", 0xA3);
        bus.add({.address = "0000:04:00.0", .vendor = 0x8086, .device = 0x1234}, 0x11);
        first = plant(bus.add({.address = "0000:03:00.0"}, 0xA5) / "resource0", 0x5C);
        // Snapshots are taken after planting, so they hold each board's identifier.
        firstBefore = FakePciBus::readBytes(first);
        secondBefore = FakePciBus::readBytes(second);
    }
    // The running RbfID on the FPGA register port of a board's BAR 0.
    static fs::path plant(const fs::path& bar, std::uint8_t rbfId) {
        // This is a read-modify-write of the whole BAR file. The path is returned so the call can
        // wrap bus.add.
        auto bytes = FakePciBus::readBytes(bar);
        bytes[0x1B350] = rbfId;
        FakePciBus::writeBytes(bar, bytes);
        return bar;
    }
    // The program with the hardware library beside it.
    fs::path install() {
        // copy_file with default options fails if the target exists, so install() works only once
        // per fixture; the second run in the listing test reuses the installed program instead.
        fs::copy_file(K7Q_PROGRAM, folder / "K7qBas_SPI");
        fs::copy_file(K7Q_HW_LIBRARY, folder / "libPCIAccessDll.so");
        sample::writeFile(folder / "K7qBase_A3.jic", sample::makeJic({}).bytes);
        sample::writeText(folder / "K7qBas_SPI.cfg", sample::cfgText("", "K7qBase_A3.jic"));
        return folder / "K7qBas_SPI";
    }

    fs::path first;
    fs::path second;
    std::vector<std::uint8_t> firstBefore;
    std::vector<std::uint8_t> secondBefore;
    TempFolder folder{"k7q_hw2"};
};

TEST_F(TwoFakeBoards, TheLibraryCountsNamesAndOpensEachByIndex) {
    EXPECT_EQ(lib.count(0x1172, 0x5680), 2);
    EXPECT_EQ(lib.addressOf(0), "0000:03:00.0");
    EXPECT_EQ(lib.addressOf(1), "0000:05:00.0");
    EXPECT_EQ(lib.addressOf(2), "none");
    char tiny[12];
    // "0000:03:00.0" is 12 characters and needs 13 bytes with its terminating zero, so a 12-byte
    // buffer gets -1.
    EXPECT_EQ(lib.address(0x1172, 0x5680, 0, tiny, sizeof tiny), -1) << "no room for the terminating zero";
    // Only the other maker's device matches this pair.
    EXPECT_EQ(lib.count(0x8086, 0x1234), 1);

    // Index 1 is 05:00.0 because the index follows the address order.
    ASSERT_EQ(lib.initAt(0x1172, 0x5680, 1, 0), 0);
    EXPECT_NE(lib.initAt(0x1172, 0x5680, 0, 0), 0) << "one board at a time";
    void* base = nullptr;
    ASSERT_EQ(lib.mmap(&base, 0, 0), 0);
    EXPECT_EQ(mappingsOf(second), 1);
    EXPECT_EQ(mappingsOf(first), 0);
    // 0xA3 confirms that the second board's BAR is the one mapped.
    EXPECT_EQ(lib.readB(base, 0x1B350), 0xA3);
    EXPECT_EQ(lib.munmap(base), 0);
    EXPECT_EQ(lib.close(), 0);
    // Index 2 is past both boards, so the open fails and the Close that follows still reports 0.
    EXPECT_NE(lib.initAt(0x1172, 0x5680, 2, 0), 0);
    EXPECT_EQ(lib.close(), 0);
    // Only reads touched the boards, so both stay as snapshotted.
    EXPECT_EQ(FakePciBus::readBytes(first), firstBefore);
    EXPECT_EQ(FakePciBus::readBytes(second), secondBefore);
}

TEST_F(TwoFakeBoards, ListShowsBothBoardsWithTheirPlantedIdentifiers) {
    const Captured listed = runCaptured({install().string(), "--list"}, inheritedEnvironment());
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out,
              "0 0000:03:00.0 running RbfID 0x5C\n"
              "1 0000:05:00.0 running RbfID 0xA3\n");
    // The port select write is all the listing leaves on each board.
    firstBefore[0x1B351] = 0x03;
    secondBefore[0x1B351] = 0x03;
    EXPECT_EQ(FakePciBus::readBytes(first), firstBefore);
    EXPECT_EQ(FakePciBus::readBytes(second), secondBefore);

    // Another copy holds the first board: listed, never touched.
    FakePciBus::writeBytes(first, std::vector<std::uint8_t>(0x20000, 0xA5));
    const int held = ::open(first.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // The exclusive lock on the first board's BAR file is what makes the program report it as in
    // use. The lock is held only for the duration of the run.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const Captured again = runCaptured({(folder / "K7qBas_SPI").string(), "--list"}, inheritedEnvironment());
    ::close(held);
    EXPECT_EQ(again.out,
              "0 0000:03:00.0 in use\n"
              "1 0000:05:00.0 running RbfID 0xA3\n");
    EXPECT_EQ(FakePciBus::readBytes(first), std::vector<std::uint8_t>(0x20000, 0xA5));
}

TEST_F(TwoFakeBoards, TheChosenBoardAloneIsStartedUp) {
    const fs::path program = install();
    for (const char* choice : {"/BOARD=1", "/BOARD=0000:05:00.0"}) {
        SCOPED_TRACE(choice);
        // The second board is restored before each choice, so both runs start from the same image.
        FakePciBus::writeBytes(second, secondBefore);
        // The status screen; no key comes, so the run ends there.
        const Captured run = runCaptured({program.string(), choice}, inheritedEnvironment());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find(" Current FPGA ID: 0xA3"), std::string::npos) << run.out;
        // Choosing by index and choosing by address both name board 1 at 05:00.0 on standard
        // error.
        EXPECT_NE(run.err.find("board 1 at 0000:05:00.0"), std::string::npos) << run.err;

        std::vector<std::uint8_t> expected = secondBefore;
        const std::pair<std::uint32_t, std::uint8_t> written[] = {
            {0x1C000, 0x04}, {0x1C001, 0x15}, {0x1C002, 0x17}, {0x1C004, 0x04}, {0x1C005, 0x12},
            {0x1C006, 0x13}, {0x1C007, 0x13}, {0x1C008, 0x04}, {0x1C009, 0x16}, {0x1C00A, 0x37},
            {0x1C00C, 0x04}, {0x1C00D, 0x12}, {0x1C00E, 0x13}, {0x1C00F, 0x63}, {0x1B2A4, 0x00}, {0x1B351, 0x03},
        };
        // The same byte set as the single-board start-up, applied only to the chosen board.
        for (const auto& [offset, value] : written) expected[offset] = value;
        EXPECT_EQ(FakePciBus::readBytes(second), expected);
        EXPECT_EQ(FakePciBus::readBytes(first), firstBefore) << "the first board is never mapped";
    }
}

}  // namespace
}  // namespace k7q::test
