#pragma once
// Whether a library may be loaded: loading runs its code with the rights of
// whoever runs the program, so no one else may be able to change it.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace k7q {

// Empty when `library` and every folder above it (also those above the file
// a link leads to) belong to root or `user` and no one else can write them; a
// folder with the sticky bit may be writable by others. Otherwise what is
// wrong, naming the file or folder, and the command that mends it.
std::string libraryRefusal(const std::filesystem::path& library, uid_t user);
// The same for a folder: itself, every folder above it, and through a link
// also those above the link.
std::string folderRefusal(const std::filesystem::path& folder, uid_t user);

}  // namespace k7q
