// What checking an image's signature costs, beside what the flash itself
// takes for the same image: the SHA-256 and the BLAKE2b-512 of the whole
// file from one read, and the two Ed25519 checks.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"
#include "update/image_signature.h"
#include "update/program.h"

namespace {

using namespace k7q;

// The flash's own busy time for a 2 MB image (erase, program, verify), and
// in proportion for larger ones.
constexpr double FlashSecondsPer2MB = 10.55;

std::string base64(const std::vector<std::uint8_t>& bytes) {
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    ::sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);
    return text;
}

// An image of `size` bytes, its prehashed signature in minisign's format
// under a key made here, and that key trusted.
struct SignedFile {
    test::TempFolder folder{"k7q_sig_bench"};
    std::filesystem::path image = folder / "K7qBase_A3.jic";
    std::filesystem::path signature = folder / "K7qBase_A3.jic.minisig";
    TrustedKeys keys;

    explicit SignedFile(std::size_t size) {
        if (::sodium_init() < 0) throw std::runtime_error("libsodium");
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<std::uint8_t>(k * 7 % 251);
        std::ofstream(image, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));

        std::vector<std::uint8_t> secret(crypto_sign_SECRETKEYBYTES);
        TrustedKey key;
        ::crypto_sign_keypair(key.key.publicKey.data(), secret.data());
        ::randombytes_buf(key.key.id.data(), key.key.id.size());
        std::vector<std::uint8_t> hash(crypto_generichash_BYTES_MAX);
        ::crypto_generichash(hash.data(), hash.size(), bytes.data(), bytes.size(), nullptr, 0);
        std::vector<std::uint8_t> sig(crypto_sign_BYTES);
        ::crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), secret.data());
        std::vector<std::uint8_t> line(2 + key.key.id.size() + sig.size());
        line[0] = 'E';
        line[1] = 'D';
        std::copy(key.key.id.begin(), key.key.id.end(), line.begin() + 2);
        std::copy(sig.begin(), sig.end(), line.begin() + 2 + static_cast<std::ptrdiff_t>(key.key.id.size()));
        const std::string comment = "bench";
        std::vector<std::uint8_t> covered = sig;
        covered.insert(covered.end(), comment.begin(), comment.end());
        std::vector<std::uint8_t> global(crypto_sign_BYTES);
        ::crypto_sign_detached(global.data(), nullptr, covered.data(), covered.size(), secret.data());
        std::ofstream(signature) << "untrusted comment: bench\n"
                                 << base64(line) << "\ntrusted comment: " << comment << "\n"
                                 << base64(global) << "\n";
        keys.keys.push_back(key);
    }
};

// As the loader leaves it: the part that fits the image buffer read, the
// rest still in the file.
void verifyOnce(const SignedFile& f, std::vector<std::uint8_t>& buffer) {
    RegularFile in = RegularFile::openToRead(f.image);
    const std::size_t loaded = std::min<std::size_t>(buffer.size(), static_cast<std::size_t>(in.size()));
    if (in.readInto({buffer.data(), loaded}) != loaded) throw std::runtime_error("read");
    std::string sha256;
    const ImageSignature verdict =
        verifyImageSignature({buffer.data(), loaded}, in, f.signature, "K7qBase_A3.jic", f.keys, sha256);
    if (!verdict.refusal.empty()) throw std::runtime_error(verdict.refusal);
    benchmark::DoNotOptimize(sha256);
}

void BM_VerifySignature(benchmark::State& state) {
    const auto megabytes = static_cast<std::size_t>(state.range(0));
    const SignedFile file(megabytes << 20);
    std::vector<std::uint8_t> buffer(JicImageSize);
    for (auto _ : state) verifyOnce(file, buffer);
    state.counters["flash_s"] = FlashSecondsPer2MB * static_cast<double>(megabytes) / 2;
}

// The benchmark library's table, then each size's share of the flash's time.
class ShareReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            const double seconds = run.GetAdjustedRealTime() / 1e3;  // reported in ms
            const double flash = run.counters.at("flash_s");
            std::printf("%s: verify %.2f ms beside the flash's %.2f s: %.3f %% of it (limit 1 %%)\n",
                        run.benchmark_name().c_str(), seconds * 1e3, flash, 100 * seconds / flash);
        }
    }
};

}  // namespace

BENCHMARK(BM_VerifySignature)->Arg(2)->Arg(16)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ShareReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
