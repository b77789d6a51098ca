/*
 * Parses minisign public keys and signature files and verifies signatures with libsodium.
 * parseSignature splits the four lines into an algorithm tag, key id, signature, trusted comment
 * and global signature. SignedMessage is fed the file through add and then judges the signature,
 * either over a BLAKE2b-512 hash of the bytes or over the bytes kept whole. commentMatches
 * separately checks the global signature over the signature and the trusted comment.
 */
#include "update/minisign.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace k7q {
namespace {

constexpr std::string_view UntrustedPrefix = "untrusted comment:";
constexpr std::string_view TrustedPrefix = "trusted comment: ";
constexpr std::size_t HashBytes = crypto_generichash_BYTES_MAX;  // BLAKE2b-512
// The legacy form keeps the file in memory; far more than any flash holds is
// no image, and is not kept.
constexpr std::size_t LegacyLimit = std::size_t{256} << 20;

// The text's lines, a CR before each LF dropped; an empty last line is none.
std::vector<std::string_view> linesOf(std::string_view text) {
    // For "a\r\nb\n\n" the lines are "a", "b" and an empty one, which the trailing trim removes;
    // empty lines in the middle stay and are counted.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// Exactly `size` bytes of standard base64, or none.
std::optional<std::vector<std::uint8_t>> base64(std::string_view text, std::size_t size) {
    if (::sodium_init() < 0) return std::nullopt;
    // The spare byte lets a decode that is one byte too long still finish so the length test
    // rejects it, and the end test rejects any text after the base64.
    std::vector<std::uint8_t> bytes(size + 1);
    std::size_t length = 0;
    const char* end = nullptr;
    if (::sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                            sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size() || length != size)
        return std::nullopt;
    bytes.resize(size);
    return bytes;
}

}  // namespace

std::string parsePublicKey(std::string_view text, MinisignKey& key) {
    const std::vector<std::string_view> lines = linesOf(text);
    if (lines.size() != 2) return "not two lines";
    if (!lines[0].starts_with(UntrustedPrefix)) return "no \"untrusted comment:\" line";
    // The key line decodes to a two-byte algorithm tag, then the key id, then the public key.
    const auto bytes = base64(lines[1], 2 + key.id.size() + key.publicKey.size());
    if (!bytes) return "the key line is no base64 key of 42 bytes";
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return "not an Ed25519 key";
    std::copy_n(bytes->begin() + 2, key.id.size(), key.id.begin());
    std::copy_n(bytes->begin() + 2 + key.id.size(), key.publicKey.size(), key.publicKey.begin());
    return {};
}

std::string parseSignature(std::string_view text, MinisignSignature& signature) {
    const std::vector<std::string_view> lines = linesOf(text);
    if (lines.size() != 4) return "not four lines";
    if (!lines[0].starts_with(UntrustedPrefix)) return "no \"untrusted comment:\" line";
    const auto bytes = base64(lines[1], 2 + signature.keyId.size() + signature.signature.size());
    if (!bytes) return "the signature line is no base64 signature of 74 bytes";
    const std::string_view algorithm(reinterpret_cast<const char*>(bytes->data()), 2);
    // ED marks a signature over the BLAKE2b-512 hash of the file, and Ed marks one over the file's
    // bytes themselves.
    if (algorithm != "ED" && algorithm != "Ed") return "an unknown signature algorithm";
    signature.prehashed = algorithm == "ED";
    std::copy_n(bytes->begin() + 2, signature.keyId.size(), signature.keyId.begin());
    std::copy_n(bytes->begin() + 2 + signature.keyId.size(), signature.signature.size(), signature.signature.begin());
    // If this or a later check fails, the key id and signature have already been copied into
    // signature.
    if (!lines[2].starts_with(TrustedPrefix)) return "no \"trusted comment:\" line";
    signature.trustedComment = std::string(lines[2].substr(TrustedPrefix.size()));
    const auto global = base64(lines[3], signature.globalSignature.size());
    if (!global) return "the last line is no base64 signature of 64 bytes";
    std::copy(global->begin(), global->end(), signature.globalSignature.begin());
    return {};
}

std::string keyIdText(const MinisignKeyId& id) {
    std::string text;
    // Bytes are printed from last to first, so an id starting 34 12 with the rest zero reads as
    // 1234 once the leading zeros are dropped.
    for (auto b = id.rbegin(); b != id.rend(); ++b) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(*b));
        text += digits;
    }
    // minisign prints it without leading zeros.
    const std::size_t first = text.find_first_not_of('0');
    return first == std::string::npos ? std::string("0") : text.substr(first);
}

SignedMessage::SignedMessage(bool prehashed) : prehashed_(prehashed) {
    // The BLAKE2b state is set up with no key and the full 64-byte output.
    if (prehashed_) ::crypto_generichash_init(&hash_, nullptr, 0, HashBytes);
}

void SignedMessage::add(std::span<const std::uint8_t> bytes) {
    if (prehashed_) {
        ::crypto_generichash_update(&hash_, bytes.data(), bytes.size());
    } else if (!tooLarge_) {
        // Once the kept bytes would pass LegacyLimit nothing more is kept, and signatureMatches
        // then returns false.
        tooLarge_ = whole_.size() + bytes.size() > LegacyLimit;
        if (!tooLarge_) whole_.insert(whole_.end(), bytes.begin(), bytes.end());
    }
}

bool SignedMessage::signatureMatches(const MinisignSignature& signature, const MinisignKey& key) {
    // A signature of the other form than the one this message was built for never matches.
    if (::sodium_init() < 0 || signature.prehashed != prehashed_) return false;
    if (!prehashed_)
        return !tooLarge_ && ::crypto_sign_verify_detached(signature.signature.data(), whole_.data(), whole_.size(),
                                             key.publicKey.data()) == 0;
    // Finalizing consumes the hash state, so a prehashed message can be judged only once.
    std::array<std::uint8_t, HashBytes> digest{};
    ::crypto_generichash_final(&hash_, digest.data(), digest.size());
    return ::crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                         key.publicKey.data()) == 0;
}

bool SignedMessage::commentMatches(const MinisignSignature& signature, const MinisignKey& key) {
    if (::sodium_init() < 0) return false;
    // The global signature covers the signature bytes followed directly by the trusted comment
    // text.
    std::vector<std::uint8_t> covered(signature.signature.begin(), signature.signature.end());
    covered.insert(covered.end(), signature.trustedComment.begin(), signature.trustedComment.end());
    return ::crypto_sign_verify_detached(signature.globalSignature.data(), covered.data(), covered.size(),
                                         key.publicKey.data()) == 0;
}

}  // namespace k7q
