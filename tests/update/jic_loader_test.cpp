/*
 * Tests PrgSpi_LoadJIC on .jic files that the sample generator writes into a temporary folder,
 * which is made the current folder so the loader finds each file by bare name. Each load runs
 * through the fixture's console, and a ProgramExit thrown on a fatal error is caught and kept as
 * the run's end reason. The tests check where the configuration data is found, the length and
 * header patch the loader produces, and the messages drawn on row 24. They also cover truncation
 * past the buffer, the check callback, the file date, the CRC helper and the bit-reversal table.
 */
#include "update/jic_loader.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "console/program_exit.h"
#include "tests/console/console_fixture.h"
#include "tools/jic_sample.h"
#include "update/image_digest.h"
#include "update/program.h"
#include "tests/support/run_captured.h"
#include "tests/support/temp_folder.h"

namespace k7q {
namespace {

namespace fs = std::filesystem;

// Size of the loader's image buffer as these tests expect it; a file of this size fits exactly,
// and one byte more is truncated.
constexpr std::size_t Capacity = 2'097'409;

// What one load call produced, with -1 in length and start as long as the loader never set them.
struct Loaded {
    // Starts as JicImageSize zeros, so an untouched byte still reads 0 after a failed load.
    std::vector<std::uint8_t> image = std::vector<std::uint8_t>(JicImageSize, 0);
    int length = -1;
    int start = -1;
    std::string date;
    std::string ended;  // ProgramExit reason, empty when the loader returned
};

// Member order matters: temp_ is built before current_ switches into its path, and folder_ binds
// to that same path.
class JicLoaderTest : public ::testing::Test {
protected:
    // Generates a sample from the layout and writes it under name; the bytes are returned so tests
    // can compare the loaded image with the file.
    sample::Jic write(const sample::JicLayout& layout, const std::string& name = "K7qBase_A3.jic") {
        sample::Jic jic = sample::makeJic(layout);
        EXPECT_TRUE(sample::writeFile(folder_ / name, jic.bytes));
        return jic;
    }

    // Loads in file mode, and a ProgramExit leaves the outputs as the loader left them with its
    // reason in ended; an empty check is passed when the test gives none.
    Loaded load(const std::string& name = "K7qBase_A3.jic", const ImageBytesCheck& check = {}) {
        Loaded out;
        try {
            PrgSpi_LoadJIC(fx_.console, name, JicModeFile, out.image, out.length, out.start, out.date, check);
        } catch (const ProgramExit& exit) {
            out.ended = exit.how;
        }
        return out;
    }

    const Screen& seen() const { return fx_.display.seen; }

    testing::ConsoleFixture fx_;
    test::TempFolder temp_{"k7q_jic"};
    test::CurrentFolder current_{temp_.path()};
    const fs::path& folder_ = temp_.path();
};

// The residue of CRC-16/MODBUS: the covered bytes followed by their check
// value (low byte first) give 0.
void expectHeaderPatched(const Loaded& got, const std::vector<std::uint8_t>& file) {
    // Three header bytes may differ from the file: start + 41 gains bit 0x08, and start + 73 and +
    // 74 take the new check value; every other byte up to the buffer size must equal the file.
    const auto s = static_cast<std::size_t>(got.start);
    EXPECT_EQ(got.image[s + 41], file[s + 41] | 0x08);
    // PrgSpi_JicCrc(image, 75, start) covers start + 33 up to start + 74, so the stored check
    // value is included and the residue must be 0.
    EXPECT_EQ(PrgSpi_JicCrc(got.image, 75, got.start), 0) << "check value at start + 73, + 74";
    for (std::size_t i = 0; i < file.size() && i < Capacity; ++i) {
        if (i == s + 41 || i == s + 73 || i == s + 74) continue;
        ASSERT_EQ(got.image[i], file[i]) << "index " << i;
    }
}

// The data starts 31 bytes before the marker, so marker 100 gives start 69. The length is the data
// length plus 255, i.e. from start to 255 past the closing run's first byte: 69 + 5000 = 5069, and
// 5069 + 255 - 69 = 5255.
TEST_F(JicLoaderTest, LocatesTheDataAndPatchesItsHeader) {
    struct Case {
        const char* what;
        sample::JicLayout layout;
        int start;
        int length;
    };
    const Case cases[] = {
        {"marker at 100", {.markerIndex = 100, .dataLength = 5000}, 69, 5255},
        {"marker at 255", {.markerIndex = 255, .dataLength = 5000}, 224, 5255},
        {"marker at 31", {.markerIndex = 31, .dataLength = 4000}, 0, 4255},
        {"closing run of 1,025", {.markerIndex = 100, .dataLength = 3000, .endRun = 1025}, 69, 3255},
        {"no trailer", {.markerIndex = 100, .dataLength = 3000, .endRun = 1025, .trailing = 0}, 69, 3255},
        {"whole buffer", {.markerIndex = 100, .dataLength = 2'000'000, .fileSize = Capacity}, 69, 2'000'255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const sample::Jic jic = write(c.layout);
        // The draw count taken before loading shows that a good load draws nothing.
        const int drawsBefore = fx_.display.draws;
        const Loaded got = load();
        ASSERT_EQ(got.ended, "");
        EXPECT_EQ(got.start, c.start);
        EXPECT_EQ(got.length, c.length);
        expectHeaderPatched(got, jic.bytes);
        EXPECT_EQ(fx_.display.draws, drawsBefore) << "no message";
    }
}

// With start 69, the option byte sits at 69 + 41 = 110 and becomes 0x21 | 0x08 = 0x29; the check
// value over 102 to 141 is stored at 142 (low byte) and 143 (high byte).
TEST_F(JicLoaderTest, MarkerAt100PatchesIndex110AndStoresTheCheckValueAt142) {
    const sample::Jic jic = write({.markerIndex = 100, .optionByte = 0x21});
    const Loaded got = load();
    ASSERT_EQ(got.ended, "");
    EXPECT_EQ(got.start, 69);
    EXPECT_EQ(got.image[110], 0x29);
    const std::uint16_t crc = PrgSpi_JicCrc(got.image, 73, 69);
    EXPECT_EQ(got.image[142], crc & 0xFF);
    EXPECT_EQ(got.image[143], crc >> 8);
    EXPECT_NE(got.image[142] | got.image[143] << 8, jic.bytes[142] | jic.bytes[143] << 8)
        << "the file's own check value no longer fits the patched header";
}

// The check value is recomputed even when bit 0x08 is already set and the patched byte keeps its
// value.
TEST_F(JicLoaderTest, RecomputesTheCheckValueWhenTheOptionBitIsAlreadySet) {
    sample::Jic jic = sample::makeJic({.markerIndex = 100, .optionByte = 0x08});
    jic.bytes[142] ^= 0x5A;  // a stale check value in the file
    ASSERT_TRUE(sample::writeFile(folder_ / "K7qBase_A3.jic", jic.bytes));
    const Loaded got = load();
    ASSERT_EQ(got.ended, "");
    EXPECT_EQ(got.image[110], 0x08);
    EXPECT_EQ(PrgSpi_JicCrc(got.image, 75, 69), 0);
}

TEST_F(JicLoaderTest, ShortFFRunsInsideTheDataDoNotEndIt) {
    // A run of 1,024 bytes gives 1,023 matching pairs only.
    sample::Jic jic = sample::makeJic({.markerIndex = 100, .dataLength = 6000, .innerRuns = false});
    // Bytes 1,000 to 2,023 inside the data become one run of 1,024 0xFF bytes, one byte short of a
    // closing run.
    for (int i = 1000; i < 2024; ++i) jic.bytes[static_cast<std::size_t>(i)] = 0xFF;
    ASSERT_TRUE(sample::writeFile(folder_ / "K7qBase_A3.jic", jic.bytes));
    const Loaded got = load();
    ASSERT_EQ(got.ended, "");
    EXPECT_EQ(got.length, 6255);
}

// Counting from 256 gives start + length = 256 + 255 = 511, where a run counted from 219 would
// give 474.
TEST_F(JicLoaderTest, AClosingRunThatBeginsBefore256CountsFrom256) {
    // Data of 150 bytes from 69: the run starts at 219, so only 256 on counts.
    const sample::Jic jic = write({.markerIndex = 100, .dataLength = 150, .endRun = 2000, .innerRuns = false});
    const Loaded got = load();
    ASSERT_EQ(got.ended, "");
    EXPECT_EQ(got.start + got.length, 256 + 255);
    (void)jic;
}

// One byte over the buffer: the load goes on with what fits and shows a notice instead of failing.
TEST_F(JicLoaderTest, TruncatesAFileLongerThanTheBufferAfterAOneSecondNotice) {
    const sample::Jic jic = write({.markerIndex = 100, .dataLength = 1'000'000, .fileSize = Capacity + 1});
    const std::int64_t before = fx_.clock.nowMs();
    const Loaded got = load();
    ASSERT_EQ(got.ended, "");
    EXPECT_EQ(got.length, 1'000'255);
    EXPECT_EQ(got.image.size(), Capacity) << "the buffer never grows";
    EXPECT_EQ(got.image[Capacity - 1], jic.bytes[Capacity - 1]);

    // Casting npos to int gives a negative column, which the next assertion reports as the text
    // not being found.
    const int column = static_cast<int>(seen().rowText(24).find(" PrgSpi_LoadJIC: Load truncated to 2097409 Byte"));
    ASSERT_GT(column, 0) << seen().rowText(24);
    EXPECT_EQ(seen().cell(24, column + 2).fg, White);
    EXPECT_EQ(seen().cell(24, column + 2).bg, Blue);
    // The virtual clock must have moved on by at least a second while the notice was up.
    EXPECT_GE(fx_.clock.nowMs() - before, 1000);
    EXPECT_EQ(fx_.keys.remaining(), 0u);
}

// What the record names the image by is the whole file as it lies on disk,
// also past the buffer and before the header is patched.
TEST_F(JicLoaderTest, ShowsTheCheckTheFileAsReadAndTheRestBeyondTheBuffer) {
    // One file below the buffer size and one 70,000 bytes beyond it, so the rest handed to the
    // check is empty in one case and not in the other.
    for (const std::size_t size : {std::size_t{300'000}, Capacity + 70'000}) {
        SCOPED_TRACE(size);
        const sample::Jic jic = write({.markerIndex = 100, .dataLength = 200'000, .fileSize = size});
        std::vector<std::uint8_t> seenLoaded;
        std::string digest;
        // The check sees the buffered bytes before the header patch and the rest of the file
        // through the RegularFile, and fileSha256 hashes both together.
        const Loaded got = load("K7qBase_A3.jic", [&](std::span<const std::uint8_t> loaded, RegularFile& rest) {
            seenLoaded.assign(loaded.begin(), loaded.end());
            digest = fileSha256(loaded, rest);
        });
        ASSERT_EQ(got.ended, "");
        const std::size_t fitting = std::min(size, Capacity);
        ASSERT_EQ(seenLoaded.size(), fitting);
        EXPECT_TRUE(std::equal(seenLoaded.begin(), seenLoaded.end(), jic.bytes.begin())) << "unpatched";
        EXPECT_EQ(digest, test::sha256sumOf((folder_ / "K7qBase_A3.jic").string()));
        expectHeaderPatched(got, jic.bytes);
    }
}

// Each case must end the run through ProgramExit with its message in white on light red on row 24,
// after consuming the key typed beforehand.
TEST_F(JicLoaderTest, RefusesFilesItCannotLocateTheDataIn) {
    struct Case {
        const char* what;
        sample::JicLayout layout;
        std::size_t size;  // 0: as generated
        const char* message;
    };
    // Marker 255 is accepted above but 256 is not, and marker 30 would put the start before the
    // file. A run of 1,024 bytes gives 1,023 pairs only, so it ends nothing, also when it ends
    // exactly at the buffer's end.
    const Case cases[] = {
        {"no marker", {.markerIndex = std::nullopt}, 0, "has no FPGA data"},
        {"marker at 256", {.markerIndex = 256}, 0, "has no FPGA data"},
        {"empty file", {}, 1, "has no FPGA data"},
        {"marker before 31", {.markerIndex = 30}, 0, "has a bad header"},
        {"closing run of 1,024", {.endRun = 1024}, 0, "has no end of data"},
        {"no closing run", {.endRun = 0}, 0, "has no end of data"},
        {"run of 1,024 filling the buffer",
         {.markerIndex = 100, .dataLength = static_cast<int>(Capacity) - 1024 - 69, .endRun = 1024, .trailing = 0},
         0, "has no end of data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sample::Jic jic = sample::makeJic(c.layout);
        // Only a size of 1 changes the file: it is emptied completely.
        if (c.size == 1) jic.bytes.clear();
        ASSERT_TRUE(sample::writeFile(folder_ / "K7qBase_A3.jic", jic.bytes));
        fx_.keys.type("x");
        const Loaded got = load();
        EXPECT_EQ(got.ended, "exit");
        const std::string expected = " PrgSpi_LoadJIC: File K7qBase_A3.jic " + std::string(c.message) + ". Fatal error!";
        const auto at = seen().rowText(24).find(expected);
        ASSERT_NE(at, std::string::npos) << seen().rowText(24);
        EXPECT_EQ(seen().cell(24, static_cast<int>(at) + 2).fg, White);
        EXPECT_EQ(seen().cell(24, static_cast<int>(at) + 2).bg, LightRed);
        EXPECT_EQ(fx_.keys.remaining(), 0u) << "waits for a key";
    }
}

// Only a file with a different name exists, so the lookup fails.
TEST_F(JicLoaderTest, AMissingFileEndsTheRunWithItsMessage) {
    write({}, "K7qBase_A4.jic");
    fx_.keys.type("x");
    const Loaded got = load("K7qBase_A3.jic");
    EXPECT_EQ(got.ended, "exit");
    EXPECT_NE(seen().rowText(24).find(" PrgSpi_LoadJIC: File K7qBase_A3.jic not found. Fatal error!"),
              std::string::npos);
    // A failed lookup leaves length at its -1 starting value and the image buffer at zero.
    EXPECT_EQ(got.length, -1) << "nothing loaded";
    EXPECT_EQ(got.image[169], 0);
}

// Name and extension differ only in case, and the load still succeeds with the usual start.
TEST_F(JicLoaderTest, FindsTheFileWhateverTheCaseOfItsName) {
    write({}, "k7qbase_a3.JIC");
    const Loaded got = load("K7qBase_A3.jic");
    EXPECT_EQ(got.ended, "");
    EXPECT_EQ(got.start, 69);
}

// TZ is swapped for a fixed European rule so the local time is known, and the caller's TZ is put
// back before the date is checked.
TEST_F(JicLoaderTest, ReportsTheModificationTimeInLocalTime) {
    write({});
    const char* oldTz = ::getenv("TZ");
    const std::string savedTz = oldTz ? oldTz : "";
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    // 2026-03-07 23:59:40 UTC is 2026-03-08 00:59 in Central Europe.
    const timeval times[2] = {{1772927980, 0}, {1772927980, 0}};
    ASSERT_EQ(::utimes((folder_ / "K7qBase_A3.jic").c_str(), times), 0);
    const Loaded got = load();
    if (oldTz) ::setenv("TZ", savedTz.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(got.date, "2026-03-08 00:59");
}

// Only image[start + 33] onwards is covered, so 33 filler bytes of 0xEE are put in front of the
// text and the end index is 33 plus its length.
TEST(JicCrc, MatchesPublishedModbusCheckValues) {
    auto crcOf = [](std::string_view text) {
        // The CRC covers image[start + 33] onwards.
        std::vector<std::uint8_t> image(33, 0xEE);
        image.insert(image.end(), text.begin(), text.end());
        return PrgSpi_JicCrc(image, 33 + static_cast<int>(text.size()), 0);
    };
    EXPECT_EQ(crcOf("123456789"), 0x4B37);
    EXPECT_EQ(crcOf(std::string("\x01\x03\x00\x00\x00\x0A", 6)), 0xCDC5);
    // Nothing covered leaves the CRC at its starting value 0xFFFF.
    EXPECT_EQ(crcOf(""), 0xFFFF);
}

// 0x6A is 01101010 and mirrors to 01010110, which is 0x56.
TEST(BitRev, MirrorsTheEightBits) {
    std::array<std::int32_t, 256> bitRev{};
    InitBitRev(bitRev);
    EXPECT_EQ(bitRev[0x00], 0x00);
    EXPECT_EQ(bitRev[0x01], 0x80);
    EXPECT_EQ(bitRev[0x6A], 0x56);
    EXPECT_EQ(bitRev[0x0F], 0xF0);
    EXPECT_EQ(bitRev[0xFF], 0xFF);
    // Mirroring twice must give back every input, which also shows the table holds each value 0 to
    // 255 once.
    for (int i = 0; i < 256; ++i) EXPECT_EQ(bitRev[static_cast<std::size_t>(bitRev[static_cast<std::size_t>(i)])], i);
}

}  // namespace
}  // namespace k7q
