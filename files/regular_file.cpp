#include "files/regular_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace k7q {
namespace {

// Made files may be read by everybody and written as the umask allows.
constexpr mode_t NewFileMode = 0666;

// What a name that is no regular file names, or empty for a regular file.
std::string kindOf(mode_t mode) {
    if (S_ISREG(mode)) return {};
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "no regular file";
}

std::string notRegular(const std::string& kind) { return kind + ", not a regular file"; }

constexpr std::string_view SymbolicLink = "is a symbolic link";
constexpr std::string_view HardLinksStart = "has ";
constexpr std::string_view HardLinksEnd = " hard links";

std::string hardLinks(nlink_t links) {
    return std::string(HardLinksStart).append(std::to_string(links)).append(HardLinksEnd);
}

}  // namespace

RegularFile::~RegularFile() { close(); }

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(std::move(other.error_)) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        error_ = std::move(other.error_);
    }
    return *this;
}

// Opens without blocking (a FIFO's open would wait for its other end) and
// refuses what is not a regular file, looked at before the open (opening a
// device may act on it) and again on what was opened. A name to write is not
// followed, and what was opened is judged, not what the name showed a moment
// before: it may have been swapped in between.
RegularFile RegularFile::openChecked(const std::filesystem::path& path, int flags, bool toWrite) {
    RegularFile file;
    struct stat st {};
    const int looked = toWrite ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
    if (looked == 0 && toWrite && S_ISLNK(st.st_mode)) {
        file.error_ = SymbolicLink;
        return file;
    }
    if (looked == 0 && !kindOf(st.st_mode).empty()) {
        file.error_ = notRegular(kindOf(st.st_mode));
        return file;
    }
    if (toWrite) flags |= O_NOFOLLOW;
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, NewFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // With O_NOFOLLOW the name itself is the link.
        if (toWrite && errno == ELOOP)
            file.error_ = SymbolicLink;
        else
            file.fail();
        return file;
    }
    file.fd_ = fd;
    if (::fstat(fd, &st) != 0) {
        file.fail();
        file.close();
    } else if (!kindOf(st.st_mode).empty()) {
        file.error_ = notRegular(kindOf(st.st_mode));
        file.close();
    } else if (toWrite && st.st_nlink > 1) {
        file.error_ = hardLinks(st.st_nlink);
        file.close();
    }
    return file;
}

RegularFile RegularFile::openToRead(const std::filesystem::path& path) { return openChecked(path, O_RDONLY, false); }

RegularFile RegularFile::openToWrite(const std::filesystem::path& path, bool readWrite) {
    return openChecked(path, (readWrite ? O_RDWR : O_WRONLY) | O_CREAT, true);
}

bool RegularFile::lockNow() { return fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }

bool RegularFile::empty() {
    if (fd_ < 0) return false;
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return fail();
    return true;
}

bool RegularFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        if (fd_ < 0) return false;
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return fail();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<std::string> RegularFile::readAll(std::size_t limit) {
    if (fd_ < 0) return std::nullopt;
    // Read in place up to the size the file has now; a file that grows, or
    // one whose size says nothing (in /proc), is read on in chunks.
    std::string content;
    const auto known = static_cast<std::size_t>(std::max<std::int64_t>(size() - ::lseek(fd_, 0, SEEK_CUR), 0));
    content.resize(std::min(known, limit));
    const std::optional<std::size_t> first =
        readInto({reinterpret_cast<std::uint8_t*>(content.data()), content.size()});
    if (!first) return std::nullopt;
    content.resize(*first);
    if (*first < known) return content;
    char chunk[1 << 16];
    while (content.size() < limit) {
        const std::optional<std::size_t> n =
            readInto({reinterpret_cast<std::uint8_t*>(chunk), std::min(sizeof chunk, limit - content.size())});
        if (!n) return std::nullopt;
        if (*n == 0) break;
        content.append(chunk, *n);
    }
    return content;
}

std::optional<std::size_t> RegularFile::readInto(std::span<std::uint8_t> buffer) {
    if (fd_ < 0) return std::nullopt;
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t n = ::read(fd_, buffer.data() + filled, buffer.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            fail();
            return std::nullopt;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    return filled;
}

std::int64_t RegularFile::size() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
    return st.st_size;
}

void RegularFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool RegularFile::fail() {
    error_ = std::strerror(errno);
    return false;
}

std::string linkRefusal(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode)) return std::string(SymbolicLink);
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) return hardLinks(st.st_nlink);
    return {};
}

std::string notRegularFile(mode_t mode) {
    const std::string kind = kindOf(mode);
    return kind.empty() ? kind : notRegular(kind);
}

bool isLinkRefusal(std::string_view reason) {
    return reason == SymbolicLink || (reason.starts_with(HardLinksStart) && reason.ends_with(HardLinksEnd));
}

std::string notWrittenAfter(std::string_view reason, std::string_view otherwise) {
    if (isLinkRefusal(reason)) return std::string(" ").append(reason).append(": not written");
    return std::string(otherwise).append(reason);
}

}  // namespace k7q
