/*
 * Decides whether a loaded image may be used by checking its minisign signature file against the
 * trusted keys, and it also hands back the image's SHA-256. A refusal made before a key is found
 * still hashes the file through refuse, so the caller gets a digest on every path that reads the
 * file to its end. Once a key is found, a single pass feeds both the SHA-256 and the signed
 * message.
 */
#include "update/image_signature.h"

#include <optional>
#include <system_error>

#include "update/image_digest.h"

namespace k7q {
namespace {

namespace fs = std::filesystem;

// Four lines; minisign keeps a trusted comment under 1 KB.
constexpr std::size_t SignatureFileLimit = 8192;

}  // namespace

ImageSignature verifyImageSignature(std::span<const std::uint8_t> loaded, RegularFile& rest,
                                    const fs::path& signatureFile, const std::string& imageName,
                                    const TrustedKeys& keys, std::string& sha256) {
    ImageSignature result;
    result.checked = true;
    const std::string file = "File " + imageName;
    const std::string signatureName = signatureFile.filename().string();
    auto refuse = [&](std::string why) {
        result.refusal = std::move(why);
        sha256 = fileSha256(loaded, rest);
        return result;
    };
    if (!keys.failure.empty()) return refuse("Trusted keys: " + keys.failure);

    std::error_code ec;
    // symlink_status makes a link count as present even when its target is missing, and the open
    // below then reports why it cannot be read.
    if (!fs::exists(fs::symlink_status(signatureFile, ec)))
        return refuse(file + " has no signature " + signatureName + " beside it");
    RegularFile in = RegularFile::openToRead(signatureFile);
    // Reading one byte past the limit lets an oversized file be told apart from one of exactly the
    // limit.
    const std::optional<std::string> text = in.isOpen() ? in.readAll(SignatureFileLimit + 1) : std::nullopt;
    if (!text) return refuse(file + ": signature " + signatureName + " cannot be read: " + in.error());
    MinisignSignature signature;
    const std::string wrong =
        text->size() > SignatureFileLimit ? "longer than a signature file" : parseSignature(*text, signature);
    if (!wrong.empty()) return refuse(file + ": signature " + signatureName + " is malformed (" + wrong + ")");
    const std::string keyId = keyIdText(signature.keyId);
    const TrustedKey* key = keys.find(signature.keyId);
    if (key == nullptr)
        return refuse(file + " is signed by key " + keyId + ", which this workstation does not trust");

    // The signature's algorithm tag decides whether the message is hashed as it streams or kept
    // whole.
    SignedMessage message(signature.prehashed);
    sha256 = fileSha256(loaded, rest, [&message](std::span<const std::uint8_t> bytes) { message.add(bytes); });
    if (sha256.empty()) {
        result.refusal = file + " cannot be read to its end";
        return result;
    }
    if (!message.signatureMatches(signature, key->key)) {
        result.refusal = file + " does not match its signature " + signatureName + " (key " + keyId + ")";
        return result;
    }
    // The trusted comment is reported only when the global signature under the same key covers it.
    if (!SignedMessage::commentMatches(signature, key->key)) {
        result.refusal = file + ": the trusted comment in " + signatureName + " does not match its signature";
        return result;
    }
    result.keyId = keyId;
    result.trustedComment = signature.trustedComment;
    return result;
}

}  // namespace k7q
