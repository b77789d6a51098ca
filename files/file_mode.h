#pragma once
// The mode of the files a run leaves for people to read and rewrite: logs and
// the dump editor's saves.

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace k7q {

// 0664 in a folder its group may write (a team's data folder), so that the
// next operator of the group can start the file afresh; none where the umask
// decides, as for any file.
std::optional<mode_t> sharedFileMode(const std::filesystem::path& folder);

// Makes `file`, empty, when it does not exist yet, with the mode above
// whatever the umask; an existing file keeps its mode. Errors are left to the
// open that follows.
void makeWithSharedMode(const std::filesystem::path& file);

}  // namespace k7q
