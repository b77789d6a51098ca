/*
 * Checks the simulator's file-backed flash and its settings text. FlashStorage must create, pad,
 * keep and refuse flash files. parseSimSettings must read every key and report one problem per bad
 * line while keeping defaults, and loadSimSettings must fall back to defaults when K7qSim.ini is
 * missing. parseSimChassis must turn [board] sections into boards sorted by PCI address and refuse
 * shared flash files or addresses. Flash contents are checked both through the board and by
 * reading the file's bytes directly.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "sim/board.h"
#include "sim/flash_storage.h"
#include "sim/sim_settings.h"
#include "tests/sim/spi_driver.h"
#include "tests/support/temp_folder.h"

namespace k7q::sim {
namespace {

namespace fs = std::filesystem;
using simtest::Spi;

std::vector<std::uint8_t> fileBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Tests below rely on this size: 0x10000 bytes, so 0xFFFF is the last address on the chip.
BoardConfig fileChip(const fs::path& file) {
    BoardConfig c;
    c.jedec.capacity = 0x10;  // 64 KB
    c.flashFile = file;
    return c;
}

TEST(FlashFile, CreatedErasedAndEveryWriteIsInItAtOnce) {
    k7q::test::TempFolder dir{"k7q_sim"};
    const fs::path file = dir.path() / "flash.bin";
    Board board(fileChip(file));
    // A new file exists as soon as the board is built, with the chip's full size and every byte
    // erased to 0xFF.
    auto bytes = fileBytes(file);
    ASSERT_EQ(bytes.size(), 0x10000u);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](auto b) { return b == 0xFF; }));

    Spi spi{board};
    spi.program(0x1234, {0x12, 0x34});
    bytes = fileBytes(file);  // read through the file while the board lives
    EXPECT_EQ(bytes[0x1234], 0x12);
    EXPECT_EQ(bytes[0x1235], 0x34);
}

TEST(FlashFile, ContentSurvivesIntoTheNextBoard) {
    k7q::test::TempFolder dir{"k7q_sim"};
    const fs::path file = dir.path() / "flash.bin";
    {
        // The inner scope destroys the first board before the second opens the same file, so only
        // what reached the file can be read back.
        Board board(fileChip(file));
        Spi{board}.program(0xFF00, {0xA1, 0xB2});
    }
    Board again(fileChip(file));
    // Reading three bytes also takes the neighbour at 0xFF02, which must still be erased, so only
    // the two programmed bytes changed.
    EXPECT_EQ(Spi{again}.read(0xFF00, 3), (std::vector<std::uint8_t>{0xA1, 0xB2, 0xFF}));
}

TEST(FlashFile, WrongSizesAreMendedWithoutLosingBytes) {
    k7q::test::TempFolder dir{"k7q_sim"};
    const fs::path shortFile = dir.path() / "short.bin";
    // A two-byte file is shorter than the 64 KB chip: its bytes stay at 0 and 1, and the rest
    // reads as erased 0xFF.
    std::ofstream(shortFile, std::ios::binary) << "AB";
    {
        Board board(fileChip(shortFile));
        EXPECT_EQ(board.flash()[0], 'A');
        EXPECT_EQ(board.flash()[1], 'B');
        EXPECT_EQ(board.flash()[2], 0xFF);
        EXPECT_EQ(board.flash()[0xFFFF], 0xFF);
    }
    // Once the board is gone, the short file has grown to the chip size.
    EXPECT_EQ(fs::file_size(shortFile), 0x10000u);

    const fs::path longFile = dir.path() / "long.bin";
    // A 128 KB file is twice the chip. The board sees only the first 0x10000 bytes, and erasing
    // the sector holding 0xFFFF must leave the file's byte at 0x10000 untouched.
    std::vector<char> big(0x20000, 'x');
    std::ofstream(longFile, std::ios::binary).write(big.data(), static_cast<std::streamsize>(big.size()));
    {
        Board board(fileChip(longFile));
        EXPECT_EQ(board.flash().size(), 0x10000u);
        Spi{board}.erase(0xFFFF);
    }
    const auto bytes = fileBytes(longFile);
    ASSERT_EQ(bytes.size(), 0x20000u) << "the tail beyond the chip is kept";
    EXPECT_EQ(bytes[0xFFFF], 0xFF);
    EXPECT_EQ(bytes[0x10000], 'x');
}

TEST(FlashFile, UnusablePathIsAnErrorNotACrash) {
    k7q::test::TempFolder dir{"k7q_sim"};
    // Both a folder and a path whose parent folders don't exist must make the constructor throw
    // std::system_error.
    EXPECT_THROW(FlashStorage(dir.path(), 0x10000), std::system_error);  // a folder
    EXPECT_THROW(FlashStorage(dir.path() / "no" / "such" / "f.bin", 0x10000), std::system_error);
}

TEST(SimSettings, ParsesEveryKey) {
    // Ids, masks and addresses are read as hex with or without 0x, so fault_stuck_bits = 81 gives
    // 0x81. Counts and times are read as decimal, so busy_sector_erase = 700 gives 700. A trailing
    // # remark, a CRLF ending and no spaces around = are all accepted. A relative flash_file is
    // joined to the folder given as the second argument.
    const auto s = parseSimSettings(
        "# simulated board\n"
        "flash_file = sub/f.bin   # remark\r\n"
        "jedec_id = 20 20 16\n"
        "running_id = 0x3A\n"
        "device_present = 0\n"
        "mmap_fails=1\n"
        "mmap_leaves_null = 1\n"
        "busy_write_status = 4\n"
        "busy_page_program = 5\n"
        "busy_byte_program = 6\n"
        "busy_sector_erase = 700\n"
        "busy_write_status_us = 10000\n"
        "busy_page_program_us = 700\n"
        "busy_byte_program_us = 30\n"
        "busy_sector_erase_us = 150000\n"
        "read_latency_ns = 1000\n"
        "fault_busy_never_clears = 1\n"
        "fault_stuck_bits = 81\n"
        "fault_stuck_address = 7F1000\n"
        "fault_read_flip_mask = 0x10\n"
        "fault_read_flip_address = 123\n"
        "fault_wrong_id = EF 40 17\n"
        "power_cut_after = 1000000\n",
        "/lib/here");
    EXPECT_TRUE(s.problems.empty()) << s.problems.front();
    const BoardConfig& b = s.board;
    EXPECT_EQ(b.flashFile, fs::path("/lib/here/sub/f.bin"));
    EXPECT_EQ(b.jedec.manufacturer, 0x20);
    EXPECT_EQ(b.jedec.memoryType, 0x20);
    EXPECT_EQ(b.jedec.capacity, 0x16);
    EXPECT_EQ(b.runningId, 0x3A);
    EXPECT_FALSE(s.devicePresent);
    EXPECT_TRUE(s.mmapFails);
    EXPECT_TRUE(s.mmapLeavesNull);
    EXPECT_EQ(b.busy.writeStatus, 4);
    EXPECT_EQ(b.busy.pageProgram, 5);
    EXPECT_EQ(b.busy.byteProgram, 6);
    EXPECT_EQ(b.busy.sectorErase, 700);
    EXPECT_EQ(b.busyTime.writeStatusUs, 10000);
    EXPECT_EQ(b.busyTime.pageProgramUs, 700);
    EXPECT_EQ(b.busyTime.byteProgramUs, 30);
    EXPECT_EQ(b.busyTime.sectorEraseUs, 150000);
    EXPECT_EQ(b.readLatencyNs, 1000);
    EXPECT_TRUE(b.faults.busyNeverClears);
    EXPECT_EQ(b.faults.stuckBitsMask, 0x81);
    EXPECT_EQ(b.faults.stuckBitsAddress, 0x7F1000u);
    EXPECT_EQ(b.faults.readFlipMask, 0x10);
    EXPECT_EQ(b.faults.readFlipAddress, 0x123u);
    ASSERT_TRUE(b.faults.wrongId.has_value());
    EXPECT_EQ(b.faults.wrongId->capacity, 0x17);
    EXPECT_EQ(b.faults.powerCutAfter, 1000000u);
}

TEST(SimSettings, BadTextGivesDefaultsAndSaysWhy) {
    // Each line is wrong in one way: too few or too many id bytes, a non-hex digit, a value above
    // a byte, an empty value, a word for a flag, a negative or oversized count, a float, an
    // unknown key, no =, an empty path, a bare 0x and an empty key.
    const char* bad[] = {
        "jedec_id = 20 BA",     "jedec_id = 20 BA 18 00", "jedec_id = 20 BA 1G", "running_id = 100",
        "running_id =",         "device_present = yes",   "busy_page_program = -1",
        "busy_page_program = 99999999999", "power_cut_after = 1e3", "colour = red", "just text",
        "flash_file =",         "fault_stuck_bits = 0x",  "= 5",
    };
    // Each line on its own must give exactly one problem and leave the board at its defaults. The
    // default memory type 0xBA shows that a partly valid jedec_id line changes nothing.
    for (const char* line : bad) {
        const auto s = parseSimSettings(line, "/lib");
        EXPECT_EQ(s.problems.size(), 1u) << line;
        const BoardConfig defaults;
        EXPECT_EQ(s.board.jedec.capacity, defaults.jedec.capacity) << line;
        EXPECT_EQ(s.board.jedec.memoryType, 0xBA) << line;
        EXPECT_EQ(s.board.runningId, 0) << line;
        EXPECT_EQ(s.board.busy.pageProgram, 0) << line;
        EXPECT_FALSE(s.board.faults.powerCutAfter.has_value()) << line;
        EXPECT_TRUE(s.devicePresent) << line;
        EXPECT_EQ(s.board.flashFile, fs::path("/lib/K7qSim_flash.bin")) << line;
    }
    // The length argument keeps the leading NUL, so the parser sees NUL, 0xFF and control bytes.
    // It may report problems but must not fail fatally.
    const std::string binary("\0\xFF=\n\x01\x02", 6);
    EXPECT_NO_FATAL_FAILURE(parseSimSettings(binary, "/lib"));
}

TEST(SimSettings, MissingFileGivesDefaults) {
    k7q::test::TempFolder dir{"k7q_sim"};
    // Without K7qSim.ini there are no problems, and the flash file defaults to K7qSim_flash.bin in
    // the given folder.
    const auto s = loadSimSettings(dir.path());
    EXPECT_TRUE(s.problems.empty());
    EXPECT_TRUE(s.devicePresent);
    EXPECT_EQ(s.board.flashFile, dir.path() / "K7qSim_flash.bin");
    // Writing the file afterwards changes the next load, so each call reads the file afresh.
    std::ofstream(dir.path() / "K7qSim.ini") << "running_id = 2B\n";
    EXPECT_EQ(loadSimSettings(dir.path()).board.runningId, 0x2B);
}

TEST(SimChassis, WithoutSectionsOneBoardAsEver) {
    // With no section, the whole text describes one board at the first default address,
    // 0000:01:00.0.
    const auto c = parseSimChassis("running_id = 2B\n", "/lib");
    ASSERT_EQ(c.boards.size(), 1u);
    EXPECT_EQ(c.boards[0].board.runningId, 0x2B);
    EXPECT_EQ(c.boards[0].board.flashFile, fs::path("/lib/K7qSim_flash.bin"));
    EXPECT_EQ(c.boards[0].pciAddress, "0000:01:00.0");
    EXPECT_TRUE(c.refusal.empty());
}

TEST(SimChassis, SectionsAddBoardsOverTheCommonKeys) {
    // Keys before the first [board] are shared by all boards, and a section's own keys override
    // them. The second section's busy_page_program = 9 beats the shared 3, while jedec_id reaches
    // all three boards.
    const auto c = parseSimChassis(
        "jedec_id = 20 BA 16\n"
        "busy_page_program = 3\n"
        "[board]\n"
        "flash_file = a.bin\n"
        "[board]   # the second\n"
        "flash_file = b.bin\n"
        "running_id = 5C\n"
        "busy_page_program = 9\n"
        "[spare]\n"
        "running_id = 77\n"
        "[board]\n"
        "flash_file = c.bin\n"
        "pci_address = 0000:00:1F.7\n",
        "/lib");
    // The unknown [spare] section gives one problem naming its line, 9, and its running_id = 77
    // reaches no board.
    ASSERT_EQ(c.problems.size(), 1u);
    EXPECT_NE(c.problems[0].find("line 9: unknown section [spare]"), std::string::npos) << c.problems[0];
    EXPECT_TRUE(c.refusal.empty()) << c.refusal;
    ASSERT_EQ(c.boards.size(), 3u);
    // In address order: the third section's address comes first.
    EXPECT_EQ(c.boards[0].pciAddress, "0000:00:1f.7");
    EXPECT_EQ(c.boards[0].board.flashFile, fs::path("/lib/c.bin"));
    EXPECT_EQ(c.boards[0].board.runningId, 0) << "a section of another name changes no board";
    // Sections without pci_address take default addresses in section order: the first gets bus 01
    // and the second bus 02.
    EXPECT_EQ(c.boards[1].pciAddress, "0000:01:00.0");
    EXPECT_EQ(c.boards[1].board.flashFile, fs::path("/lib/a.bin"));
    EXPECT_EQ(c.boards[1].board.busy.pageProgram, 3);
    EXPECT_EQ(c.boards[2].pciAddress, "0000:02:00.0");
    EXPECT_EQ(c.boards[2].board.runningId, 0x5C);
    EXPECT_EQ(c.boards[2].board.busy.pageProgram, 9);
    for (const auto& b : c.boards) EXPECT_EQ(b.board.jedec.capacity, 0x16);
}

TEST(SimChassis, TwoBoardsOnOneFlashFileOrAddressAreRefused) {
    const struct {
        const char* text;
        const char* said;
    } cases[] = {
        {"[board]\n[board]\n", "[board] sections 1 and 2 both use flash file /lib/K7qSim_flash.bin"},
        {"[board]\nflash_file = x.bin\n[board]\nflash_file = y.bin\n[board]\nflash_file = sub/../x.bin\n",
         "[board] sections 1 and 3 both use flash file"},
        {"[board]\nflash_file = x.bin\n[board]\nflash_file = y.bin\npci_address = 0000:01:00.0\n",
         "[board] sections 1 and 2 both sit at pci_address 0000:01:00.0"},
    };
    for (const auto& c : cases) {
        // The refusal names the pair of sections. The second case shows that paths are compared
        // after normalising, so sub/../x.bin clashes with x.bin in section 1.
        const auto chassis = parseSimChassis(c.text, "/lib");
        EXPECT_NE(chassis.refusal.find(c.said), std::string::npos) << c.text << "\n" << chassis.refusal;
    }
    // Once [board] sections exist, pci_address among the shared keys is ignored with a problem.
    // With no sections, it sets the single board's address.
    const auto common = parseSimChassis("pci_address = 0000:07:00.0\n[board]\nflash_file = x.bin\n", "/lib");
    ASSERT_EQ(common.problems.size(), 1u);
    EXPECT_EQ(common.problems[0], "line 1: pci_address before the first [board] section ignored");
    EXPECT_EQ(common.boards.at(0).pciAddress, "0000:01:00.0");
    EXPECT_EQ(parseSimChassis("pci_address = 0000:07:00.0\n", "/lib").boards.at(0).pciAddress, "0000:07:00.0");
    // Each bad address breaks one rule: no domain, a device above 1F, a function above 7, or a
    // dash in place of the domain's colon.
    for (const char* bad : {"pci_address = 01:00.0", "pci_address = 0000:01:20.0", "pci_address = 0000:01:00.8",
                            "pci_address = 0000-01:00.0"})
        EXPECT_EQ(parseSimChassis(bad, "/lib").problems.size(), 1u) << bad;
}

}  // namespace
}  // namespace k7q::sim
