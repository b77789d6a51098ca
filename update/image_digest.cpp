/*
 * Streams a file's SHA-256 through libsodium: first the already-loaded prefix, then the rest in 64
 * KiB chunks until a zero-length read. Each piece is also offered to the optional observer.
 */
#include "update/image_digest.h"

#include <sodium.h>

#include <array>

namespace k7q {

std::string fileSha256(std::span<const std::uint8_t> loaded, RegularFile& rest,
                       const std::function<void(std::span<const std::uint8_t>)>& alsoSee) {
    if (::sodium_init() < 0) return {};
    crypto_hash_sha256_state state;
    ::crypto_hash_sha256_init(&state);
    ::crypto_hash_sha256_update(&state, loaded.data(), loaded.size());
    if (alsoSee) alsoSee(loaded);
    std::array<std::uint8_t, 1 << 16> chunk{};
    for (;;) {
        const std::optional<std::size_t> n = rest.readInto(chunk);
        // A failed read returns an empty string, never a partial digest.
        if (!n) return {};
        if (*n == 0) break;
        ::crypto_hash_sha256_update(&state, chunk.data(), *n);
        if (alsoSee) alsoSee({chunk.data(), *n});
    }
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    ::crypto_hash_sha256_final(&state, digest.data());
    std::string hex(2 * digest.size(), '0');
    ::sodium_bin2hex(hex.data(), hex.size() + 1, digest.data(), digest.size());
    return hex;
}

}  // namespace k7q
