/*
 * Loads the keys a workstation trusts into a TrustedKeys and words the result for help and list
 * output. A missing folder or an empty path yields no keys and no failure, so required() is false.
 * Otherwise the folder and then each entry, in sorted path order, must pass the refusal checks, be
 * readable within the size limit and parse as a minisign public key. The first problem stops
 * loading and goes into failure, which makes required() true even with keys already kept.
 */
#include "update/trusted_keys.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "files/regular_file.h"
#include "device/library_check.h"

namespace k7q {
namespace {

namespace fs = std::filesystem;

// A minisign public key file is two short lines.
constexpr std::size_t KeyFileLimit = 4096;

// 1 gives "1 trusted key", 3 gives "3 trusted keys".
std::string keyCount(std::size_t n) { return std::to_string(n) + (n == 1 ? " trusted key" : " trusted keys"); }

}  // namespace

// Linear search in sorted file order, so when two files carry the same id the first one wins; null
// when none matches.
const TrustedKey* TrustedKeys::find(const MinisignKeyId& id) const {
    const auto found = std::ranges::find_if(keys, [&](const TrustedKey& k) { return k.key.id == id; });
    return found == keys.end() ? nullptr : &*found;
}

TrustedKeys loadTrustedKeys(const fs::path& folder, uid_t user) {
    TrustedKeys result;
    result.folder = folder;
    std::error_code ec;
    // symlink_status checks the path itself, so a link there still counts as present and goes on
    // to the folder check instead of being followed.
    if (folder.empty() || !fs::exists(fs::symlink_status(folder, ec))) return result;
    if (std::string refusal = folderRefusal(folder, user); !refusal.empty()) {
        result.failure = refusal;
        return result;
    }
    std::vector<fs::path> files;
    // The loop stops at the first error code, and the failure return below then drops the paths
    // gathered so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) files.push_back(it->path());
    if (ec) {
        result.failure = "folder " + folder.string() + " cannot be read: " + ec.message();
        return result;
    }
    // Sorting makes the order of keys, and which bad file is reported first, independent of
    // directory order.
    std::ranges::sort(files);
    for (const fs::path& file : files) {
        if (std::string refusal = libraryRefusal(file, user); !refusal.empty()) {
            result.failure = refusal;
            return result;
        }
        RegularFile in = RegularFile::openToRead(file);
        // Asking for one byte past the limit lets the check below tell an overlong file from one
        // of exactly 4096 bytes: 4097 bytes read means too long.
        const std::optional<std::string> text = in.isOpen() ? in.readAll(KeyFileLimit + 1) : std::nullopt;
        if (!text) {
            result.failure = "file " + file.string() + " cannot be read: " + in.error();
            return result;
        }
        TrustedKey key;
        key.file = file;
        std::string wrong = text->size() > KeyFileLimit ? "longer than a key file" : parsePublicKey(*text, key.key);
        if (!wrong.empty()) {
            result.failure = "file " + file.string() + " is no minisign public key (" + wrong +
                             "): put the key file minisign -G wrote there, or remove it";
            return result;
        }
        result.keys.push_back(std::move(key));
    }
    return result;
}

std::string signingSummary(const TrustedKeys& keys) {
    std::string text;
    if (!keys.failure.empty()) {
        // Checked before required(), which is also true when only failure is set.
        text = "Signed images: required here, but the trusted keys are refused (a /C run\nsays why).\n";
    } else if (keys.required()) {
        text = "Signed images: required here, " + keyCount(keys.keys.size()) + ".\n";
    } else {
        text = "Signed images: not required here (no trusted key).\n";
    }
    return text + "Trusted keys are read from:\n  " + keys.folder.string() + "\n";
}

std::string signingListLine(const TrustedKeys& keys) {
    // Not required means no keys and no failure, so --list gets no line.
    if (!keys.required()) return {};
    if (!keys.failure.empty()) return "signed images required, trusted keys refused: " + keys.failure + "\n";
    return "signed images required, " + keyCount(keys.keys.size()) + "\n";
}

}  // namespace k7q
