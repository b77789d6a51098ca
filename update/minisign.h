#pragma once
// Public keys and signatures in the format the minisign tool writes, and
// their verification with libsodium: Ed25519 over the BLAKE2b-512 hash of the
// file ("ED", what minisign writes today) or over the file itself ("Ed", the
// legacy form), and the global signature over the trusted comment.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

namespace k7q {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignKey {
    MinisignKeyId id{};
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> publicKey{};
};

struct MinisignSignature {
    bool prehashed = true;
    MinisignKeyId keyId{};
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    std::string trustedComment;
    std::array<std::uint8_t, crypto_sign_BYTES> globalSignature{};
};

// Empty when text is a public key file as `minisign -G` writes it (key filled
// in), else what is wrong with it.
std::string parsePublicKey(std::string_view text, MinisignKey& key);
// Empty when text is a signature file as `minisign -S` writes it.
std::string parseSignature(std::string_view text, MinisignSignature& signature);

// As minisign shows it: the id read little-endian, in upper-case hex digits
// without leading zeros.
std::string keyIdText(const MinisignKeyId& id);

// The bytes a signature covers, fed in pieces: hashed as they come for the
// prehashed form, kept whole for the legacy one, which signs the file itself.
class SignedMessage {
public:
    explicit SignedMessage(bool prehashed);
    void add(std::span<const std::uint8_t> bytes);
    // The signature over the bytes and the one over the trusted comment.
    bool signatureMatches(const MinisignSignature& signature, const MinisignKey& key);
    static bool commentMatches(const MinisignSignature& signature, const MinisignKey& key);

private:
    bool prehashed_;
    crypto_generichash_state hash_{};
    std::vector<std::uint8_t> whole_;
    bool tooLarge_ = false;
};

}  // namespace k7q
