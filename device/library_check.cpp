/*
 * Decides whether a file or folder may be trusted from its owner and write bits. refusalOf judges
 * one entry, and folderChainRefusal walks from a folder up to the root. libraryRefusal and
 * folderRefusal resolve links, check the real target and every folder above it, and then also
 * check the folders above the link itself. Each returns an empty string when all is well, or one
 * sentence naming the entry and the chown or chmod command that mends it.
 */
#include "device/library_check.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace k7q {
namespace {

namespace fs = std::filesystem;

std::string userName(uid_t uid) {
    const passwd* entry = ::getpwuid(uid);
    // A user id with no passwd entry is shown as its number.
    return entry != nullptr ? std::string(entry->pw_name) : std::to_string(uid);
}

// A path as the shell takes it.
std::string shellWord(const std::string& text) {
    // A path made only of these characters is returned unquoted. Any other path is single-quoted,
    // with each quote written as '\'', so it's becomes 'it'\''s'.
    if (text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._+-") ==
        std::string::npos)
        return text;
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string refusalOf(const fs::path& path, bool folder, uid_t user) {
    struct stat st {};
    const std::string what = (folder ? "folder " : "file ") + path.string();
    // lstat judges the entry itself, not whatever a link there leads to.
    if (::lstat(path.c_str(), &st) != 0) return what + ": " + std::strerror(errno);
    if (st.st_uid != 0 && st.st_uid != user)
        return what + " belongs to " + userName(st.st_uid) + ", neither root nor " + userName(user) +
               ", who runs the program: chown " + userName(user) + " " + shellWord(path.string());
    // Others may write a sticky folder, but not rename or remove what they do not own.
    const bool sticky = folder && (st.st_mode & S_ISVTX) != 0;
    const bool group = (st.st_mode & S_IWGRP) != 0;
    const bool others = (st.st_mode & S_IWOTH) != 0;
    // A file with mode 0775 is refused as writable by its group, and the mode is printed as four
    // octal digits; a folder with mode 1777 passes because of its sticky bit.
    if ((group || others) && !sticky) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        const std::string who = group && others ? "its group and others" : group ? "its group" : "others";
        return what + " is writable by " + who + " (mode " + mode + "): chmod go-w " + shellWord(path.string());
    }
    return {};
}

// The folders from `folder` up to the root, each checked.
std::string folderChainRefusal(fs::path folder, uid_t user) {
    for (;;) {
        if (std::string refusal = refusalOf(folder, true, user); !refusal.empty()) return refusal;
        // Stops after the root has been checked, or when parent_path runs out on a relative path.
        if (folder == folder.root_path() || folder.empty()) return {};
        folder = folder.parent_path();
    }
}

}  // namespace

std::string libraryRefusal(const fs::path& library, uid_t user) {
    std::error_code ec;
    // canonical follows every link, so the checks below judge the file that would actually load; a
    // missing file fails here.
    const fs::path real = fs::canonical(library, ec);
    if (ec) return "file " + library.string() + ": " + ec.message();
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) return "file " + real.string() + ": " + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "file " + real.string() + " is not a regular file";
    if (std::string refusal = refusalOf(real, false, user); !refusal.empty()) return refusal;
    if (std::string refusal = folderChainRefusal(real.parent_path(), user); !refusal.empty()) return refusal;
    // Whoever may write the folder that holds a link may point it elsewhere.
    const fs::path linkFolder = fs::canonical(library.parent_path().empty() ? "." : library.parent_path(), ec);
    if (ec) return "folder " + library.parent_path().string() + ": " + ec.message();
    // When the link lies in its target's own folder, that chain has already been checked.
    return linkFolder == real.parent_path() ? std::string() : folderChainRefusal(linkFolder, user);
}

std::string folderRefusal(const fs::path& folder, uid_t user) {
    std::error_code ec;
    const fs::path real = fs::canonical(folder, ec);
    if (ec) return "folder " + folder.string() + ": " + ec.message();
    if (!fs::is_directory(real, ec)) return "folder " + real.string() + " is not a folder";
    if (std::string refusal = folderChainRefusal(real, user); !refusal.empty()) return refusal;
    // For a folder reached through a link, the folder that holds the link and those above it are
    // checked as well.
    const fs::path above = fs::canonical(folder.parent_path().empty() ? "." : folder.parent_path(), ec);
    if (ec) return "folder " + folder.parent_path().string() + ": " + ec.message();
    return above == real.parent_path() ? std::string() : folderChainRefusal(above, user);
}

}  // namespace k7q
