#include "files/regular_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/temp_folder.h"

namespace k7q {
namespace {

namespace fs = std::filesystem;

std::string bytesOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whatever stands under the name that is no regular file is refused, for
// reading and for writing, without waiting on it and without changing it.
TEST(RegularFile, WhatIsNoRegularFileIsRefusedByWhatItIs) {
    test::TempFolder temp{"k7q_file"};
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* reason;
        const char* writeReason = nullptr;  // when it differs
    };
    const Case cases[] = {
        {"fifo", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "a FIFO, not a regular file"},
        {"folder", [](const fs::path& at) { fs::create_directory(at); }, "a directory, not a regular file"},
        {"device", [](const fs::path& at) { fs::create_symlink("/dev/null", at); }, "a device, not a regular file",
         "is a symbolic link"},
        {"socket",
         [](const fs::path& at) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             ASSERT_GE(fd, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::strncpy(address.sun_path, at.c_str(), sizeof address.sun_path - 1);
             ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
             ::close(fd);
         },
         "a socket, not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path at = temp / c.name;
        c.make(at);
        const RegularFile reading = RegularFile::openToRead(at);
        EXPECT_FALSE(reading.isOpen());
        EXPECT_EQ(reading.error(), c.reason);
        const RegularFile writing = RegularFile::openToWrite(at);
        EXPECT_FALSE(writing.isOpen());
        EXPECT_EQ(writing.error(), c.writeReason ? c.writeReason : c.reason);
    }
}

// A name to write that is a link, symbolic or hard, leads to a file that is
// someone else's: refused, and the file it leads to neither made nor
// changed. Read, the same names give the file as ever.
TEST(RegularFile, ALinkIsNeverWrittenThroughButStillRead) {
    test::TempFolder temp{"k7q_file"};
    const fs::path victim = temp / "victim";
    {
        std::ofstream(victim, std::ios::binary) << "theirs";
    }
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* reason;
        bool readable;
    };
    const Case cases[] = {
        {"symbolic", [&](const fs::path& at) { fs::create_symlink(victim, at); }, "is a symbolic link", true},
        {"dangling", [&](const fs::path& at) { fs::create_symlink(temp / "not-yet", at); }, "is a symbolic link",
         false},
        {"hard", [&](const fs::path& at) { fs::create_hard_link(victim, at); }, "has 2 hard links", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path at = temp / c.name;
        c.make(at);
        for (const bool readWrite : {false, true}) {
            const RegularFile writing = RegularFile::openToWrite(at, readWrite);
            EXPECT_FALSE(writing.isOpen());
            EXPECT_EQ(writing.error(), c.reason);
            EXPECT_EQ(linkRefusal(at), c.reason);
        }
        EXPECT_EQ(RegularFile::openToRead(at).isOpen(), c.readable);
        EXPECT_EQ(bytesOf(victim), "theirs");
        EXPECT_FALSE(fs::exists(temp / "not-yet"));
        fs::remove(at);
    }
    // Once the second name is gone, the file has one again and may be written.
    EXPECT_EQ(linkRefusal(victim), "");
    EXPECT_TRUE(RegularFile::openToWrite(victim).isOpen());
    // A folder on the way may be a link: only the name itself is judged.
    fs::create_directory(temp / "real");
    fs::create_directory_symlink(temp / "real", temp / "via");
    EXPECT_TRUE(RegularFile::openToWrite(temp / "via" / "log.txt").isOpen());
    EXPECT_TRUE(fs::exists(temp / "real" / "log.txt"));
}

// The refusal reads as what the name is; every other reason as before.
TEST(RegularFile, AFileNotWrittenIsNamedWithItsReason) {
    struct Case {
        const char* reason;
        const char* text;
    };
    const Case cases[] = {
        {"is a symbolic link", "K7qBas_SPI.log is a symbolic link: not written"},
        {"has 2 hard links", "K7qBas_SPI.log has 2 hard links: not written"},
        {"has 12 hard links", "K7qBas_SPI.log has 12 hard links: not written"},
        {"Permission denied", "K7qBas_SPI.log cannot be written: Permission denied"},
        {"a FIFO, not a regular file", "K7qBas_SPI.log cannot be written: a FIFO, not a regular file"},
    };
    for (const Case& c : cases)
        EXPECT_EQ("K7qBas_SPI.log" + notWrittenAfter(c.reason, " cannot be written: "), c.text);
}

// A file to write is made when absent and kept as it is until emptied, so
// that one held by another is never cut short.
TEST(RegularFile, AFileToWriteIsEmptiedOnlyWhenAsked) {
    test::TempFolder temp{"k7q_file"};
    const fs::path at = temp / "log.txt";
    {
        RegularFile made = RegularFile::openToWrite(at);
        ASSERT_TRUE(made.isOpen()) << made.error();
        EXPECT_TRUE(made.write("older"));
    }
    RegularFile first = RegularFile::openToWrite(at);
    ASSERT_TRUE(first.isOpen());
    EXPECT_EQ(bytesOf(at), "older");
    ASSERT_TRUE(first.lockNow());
    RegularFile second = RegularFile::openToWrite(at);
    ASSERT_TRUE(second.isOpen());
    EXPECT_FALSE(second.lockNow()) << "held by the first";
    ASSERT_TRUE(first.empty());
    EXPECT_TRUE(first.write("new"));
    EXPECT_EQ(bytesOf(at), "new");

    RegularFile reading = RegularFile::openToRead(at);
    EXPECT_EQ(reading.size(), 3);
    EXPECT_EQ(reading.readAll(2), "ne");
    EXPECT_EQ(reading.readAll(), "w");
    EXPECT_EQ(RegularFile::openToRead(temp / "missing").error(), std::strerror(ENOENT));
}

}  // namespace
}  // namespace k7q
