#pragma once
// Whether the image a run loaded carries a good signature by a trusted key.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "files/regular_file.h"
#include "update/trusted_keys.h"

namespace k7q {

struct ImageSignature {
    bool checked = false;  // a signature was looked for: the workstation requires one
    std::string keyId;     // of the key that made a good signature
    std::string trustedComment;
    // Why the image may not be used, a sentence naming the image or the keys;
    // empty when the signature is good or none is required.
    std::string refusal;
};

// Reads the rest of the image (after loaded) once, hashing it for both its
// SHA-256 (into sha256) and the signature in signatureFile, and judges that
// signature by keys. imageName names the image in a refusal.
ImageSignature verifyImageSignature(std::span<const std::uint8_t> loaded, RegularFile& rest,
                                    const std::filesystem::path& signatureFile, const std::string& imageName,
                                    const TrustedKeys& keys, std::string& sha256);

}  // namespace k7q
