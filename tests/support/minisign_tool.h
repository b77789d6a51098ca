#pragma once
// Key pairs and signatures made by the minisign command itself, an oracle
// apart from the program's own verification; keys are made per test, never
// kept in the repository.

#include <filesystem>
#include <string>

namespace k7q::test {

struct MinisignPair {
    std::filesystem::path publicKey;
    std::filesystem::path secretKey;
    std::string id;  // as minisign shows it in the public key's comment
};

// A pair without a password, named <name>.pub and <name>.key in folder.
MinisignPair makeMinisignPair(const std::filesystem::path& folder, const std::string& name);

// Signs file into <file>.minisig (or signature), prehashed unless legacy.
void minisignFile(const std::filesystem::path& file, const MinisignPair& pair, const std::string& trustedComment,
                  bool legacy = false, const std::filesystem::path& signature = {});

// What minisign itself says of a signature: true when it verifies.
bool minisignVerifies(const std::filesystem::path& file, const std::filesystem::path& publicKey,
                      const std::filesystem::path& signature);

}  // namespace k7q::test
