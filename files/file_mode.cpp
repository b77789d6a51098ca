/*
 * Gives files made in a group-writable folder mode 0664: sharedFileMode judges the folder;
 * makeWithSharedMode creates an absent file and sets that mode by fchmod, past the umask.
 */
#include "files/file_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace k7q {

std::optional<mode_t> sharedFileMode(const std::filesystem::path& folder) {
    struct stat st {};
    // An empty parent, as of a bare name, means the current folder.
    const std::filesystem::path where = folder.empty() ? std::filesystem::path(".") : folder;
    if (::stat(where.c_str(), &st) != 0 || (st.st_mode & S_IWGRP) == 0) return std::nullopt;
    return 0664;
}

void makeWithSharedMode(const std::filesystem::path& file) {
    const std::optional<mode_t> mode = sharedFileMode(file.parent_path());
    if (!mode) return;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, *mode);
    if (fd < 0) return;
    ::fchmod(fd, *mode);
    ::close(fd);
}

}  // namespace k7q
