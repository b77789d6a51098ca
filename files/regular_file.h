#pragma once
// Every file the program (and the simulated board) opens by name goes
// through here: opened without blocking, and taken only when it is a regular
// file. A FIFO would hold the run for good, a device or a socket is no file
// to read or rewrite; they, and folders, are refused with a reason that says
// what was found. Files the program makes are made here too.

#include <cstdint>
#include <filesystem>
#include <optional>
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
    // copy is never cut short.
    static RegularFile openToWrite(const std::filesystem::path& path, bool readWrite = false);

    bool isOpen() const { return fd_ >= 0; }
    // Why the file is not open or the last step failed, for a message that
    // names the file: "a FIFO, not a regular file", or the system's reason.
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
    // Its size in bytes, -1 when it cannot be had.
    std::int64_t size() const;
    void close();

private:
    static RegularFile openChecked(const std::filesystem::path& path, int flags);
    bool fail();

    int fd_ = -1;
    std::string error_;
};

}  // namespace k7q
