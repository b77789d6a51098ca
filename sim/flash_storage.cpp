/*
 * Gives the chip's bytes either as a vector filled with 0xFF or as a shared read-write mapping of
 * a file first padded with 0xFF to the chip size; failures throw std::system_error carrying errno
 * and the path.
 */
#include "sim/flash_storage.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "files/regular_file.h"

namespace k7q::sim {
namespace {

// Reads errno at the call, so it must come directly after the failing system call.
[[noreturn]] void fail(const char* what, const std::filesystem::path& file) {
    throw std::system_error(errno, std::generic_category(), std::string(what) + " " + file.string());
}

// Appends 0xFF bytes from from to to: erased flash, not the zeros a plain
// extension would give.
void fillErased(int fd, off_t from, off_t to, const std::filesystem::path& file) {
    std::vector<std::uint8_t> chunk(1 << 16, 0xFF);
    while (from < to) {
        const auto n = static_cast<std::size_t>(std::min<off_t>(to - from, static_cast<off_t>(chunk.size())));
        const ssize_t written = ::pwrite(fd, chunk.data(), n, from);
        if (written < 0) {
            // An interrupted write is retried at the same offset.
            if (errno == EINTR) continue;
            fail("cannot extend", file);
        }
        // A short write advances only by the bytes actually written.
        from += written;
    }
}

}  // namespace

FlashStorage::FlashStorage(const std::filesystem::path& file, std::size_t size) : size_(size) {
    if (file.empty()) {
        memory_.assign(size, 0xFF);
        data_ = memory_.data();
        return;
    }
    const RegularFile f = RegularFile::openToWrite(file, true);
    if (!f.isOpen())
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "cannot open " + file.string() + ": " + f.error());
    const std::int64_t had = f.size();
    if (had < 0) fail("cannot stat", file);
    // A longer file is not truncated; only its first size bytes are mapped.
    if (had < static_cast<std::int64_t>(size)) fillErased(f.fd(), had, static_cast<off_t>(size), file);
    // MAP_SHARED makes each store reach the file.
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd(), 0);
    if (p == MAP_FAILED) fail("cannot map", file);
    data_ = static_cast<std::uint8_t*>(p);
    // Tells the destructor to unmap; the vector case needs nothing.
    mapped_ = true;
}

FlashStorage::~FlashStorage() {
    if (mapped_) ::munmap(data_, size_);
}

}  // namespace k7q::sim
