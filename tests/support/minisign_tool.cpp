/*
 * Wraps the minisign command, run through runCaptured, to make password-free key pairs, sign files
 * and verify signatures, so the tests can check signatures with a tool apart from the program.
 * Every helper throws when minisign cannot be run; the generating and signing helpers also throw
 * when it fails, while minisignVerifies reports a failed check as false.
 */
#include "tests/support/minisign_tool.h"

#include <stdexcept>
#include <vector>

#include "tests/support/run_captured.h"

namespace k7q::test {

namespace fs = std::filesystem;

namespace {

Captured minisign(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"minisign"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Runs with the caller's environment and a 60-second limit; a status of -1 is taken to mean
    // the command could not be started.
    const Captured r = runCaptured(argv, inheritedEnvironment(), {}, std::chrono::seconds(60));
    if (r.status == -1) throw std::runtime_error("minisign is missing: scripts/install-deps.sh installs it");
    return r;
}

}  // namespace

MinisignPair makeMinisignPair(const fs::path& folder, const std::string& name) {
    MinisignPair pair{folder / (name + ".pub"), folder / (name + ".key"), {}};
    // -W makes a key with no password and -f overwrites files left by an earlier run.
    const Captured r = minisign({"-G", "-W", "-f", "-p", pair.publicKey.string(), "-s", pair.secretKey.string()});
    if (r.status != 0) throw std::runtime_error("minisign -G failed: " + r.err);
    // "untrusted comment: minisign public key <ID>"
    const Captured shown = runCaptured({"head", "-n1", pair.publicKey.string()});
    const auto at = shown.out.rfind(' ');
    if (at == std::string::npos) throw std::runtime_error("no key id in " + pair.publicKey.string());
    // The id is the text after the last space up to the line break; with no line break the length
    // wraps to a huge value and substr takes the rest of the output.
    pair.id = shown.out.substr(at + 1, shown.out.find_first_of("\r\n", at) - at - 1);
    return pair;
}

void minisignFile(const fs::path& file, const MinisignPair& pair, const std::string& trustedComment, bool legacy,
                  const fs::path& signature) {
    std::vector<std::string> args{"-S", "-s", pair.secretKey.string(), "-m", file.string(), "-t", trustedComment};
    // -l goes right after -S to ask for a legacy signature instead of a prehashed one.
    if (legacy) args.insert(args.begin() + 1, "-l");
    if (!signature.empty()) {
        args.push_back("-x");
        args.push_back(signature.string());
    }
    const Captured r = minisign(args);
    if (r.status != 0) throw std::runtime_error("minisign -S failed: " + r.err);
}

bool minisignVerifies(const fs::path& file, const fs::path& publicKey, const fs::path& signature) {
    return minisign({"-V", "-q", "-p", publicKey.string(), "-m", file.string(), "-x", signature.string()}).status ==
           0;
}

}  // namespace k7q::test
