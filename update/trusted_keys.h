#pragma once
// The public keys a workstation trusts to sign images: one minisign public
// key file each in a folder that no one but root and the running user can
// change. Keys there mean every job that uses an image needs its signature.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "update/minisign.h"

namespace k7q {

struct TrustedKey {
    MinisignKey key;
    std::filesystem::path file;
};

struct TrustedKeys {
    std::filesystem::path folder;
    std::vector<TrustedKey> keys;
    // Why the keys cannot be trusted, naming the path and the mend; a
    // workstation whose keys are refused requires signatures all the same.
    std::string failure;

    bool required() const { return !keys.empty() || !failure.empty(); }
    const TrustedKey* find(const MinisignKeyId& id) const;
};

// No folder (or an empty path) is no key. Every entry in the folder is a key
// file; each, the folder and every folder above must pass the rule the access
// library passes (belong to root or user, writable by no one else).
TrustedKeys loadTrustedKeys(const std::filesystem::path& folder, uid_t user);

// For --help: whether signed images are required and how many keys are
// trusted, then the folder; lines of at most 80 characters but the path.
std::string signingSummary(const TrustedKeys& keys);
// For --list: one line when signatures are required, else empty.
std::string signingListLine(const TrustedKeys& keys);

}  // namespace k7q
