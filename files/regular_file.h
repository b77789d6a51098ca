#pragma once
// Every file the program (and the simulated board) opens by name goes
// through here: opened without blocking, and taken only when it is a regular
// file. A FIFO would hold the run for good, a device or a socket is no file
// to read or rewrite; they, and folders, are refused with a reason that says
// what was found. Files the program makes are made here too.
//
// A file to write is never reached through a link: in a folder a team shares,
// anyone of the team could plant a symbolic or hard link to a file of another
// user, and the next run would rewrite it with that user's rights. Folders on
// the way are followed; only the name itself is judged.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace k7q {

class RegularFile {
public:
    RegularFile() = default;
    ~RegularFile();
    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    // An existing file, to read.
    static RegularFile openToRead(const std::filesystem::path& path);
    // A file to write (and read, with readWrite), made when absent; its
    // content stays until empty() is called, so that a file held by another
    // copy is never cut short. A symbolic link, or a file with more than one
    // name, is refused, judged on what was opened.
    static RegularFile openToWrite(const std::filesystem::path& path, bool readWrite = false);

    bool isOpen() const { return fd_ >= 0; }
    // Why the file is not open or the last step failed, for a message that
    // names the file: "a FIFO, not a regular file", "is a symbolic link",
    // "has 2 hard links", or the system's reason.
    const std::string& error() const { return error_; }
    int fd() const { return fd_; }

    // Takes the advisory lock on the file if nobody holds it, without waiting.
    bool lockNow();
    // Empties the file; false (with error()) when it cannot.
    bool empty();
    // All of bytes, or false (with error()).
    bool write(std::string_view bytes);
    // The file from where it stands, up to limit bytes, or none (with error()).
    std::optional<std::string> readAll(std::size_t limit = std::string::npos);
    // Fills buffer from where the file stands, as far as the file goes: the
    // count read, or none (with error()).
    std::optional<std::size_t> readInto(std::span<std::uint8_t> buffer);
    // Its size in bytes, -1 when it cannot be had.
    std::int64_t size() const;
    void close();

private:
    static RegularFile openChecked(const std::filesystem::path& path, int flags, bool toWrite);
    bool fail();

    int fd_ = -1;
    std::string error_;
};

// "a FIFO, not a regular file" and its kin for a mode that is no regular
// file (nor a link, which the caller judges), empty for a regular file.
std::string notRegularFile(mode_t mode);

// Why a file must not be written under this name, judged without opening it:
// "is a symbolic link", "has 2 hard links", or empty. For a name about to be
// removed and made afresh; openToWrite judges on its own.
std::string linkRefusal(const std::filesystem::path& path);

// True for the two reasons above, which read as what the name is.
bool isLinkRefusal(std::string_view reason);

// What follows a file's name in the message for it not written: " is a
// symbolic link: not written" for a link (what the name is), otherwise +
// reason else.
std::string notWrittenAfter(std::string_view reason, std::string_view otherwise);

}  // namespace k7q
