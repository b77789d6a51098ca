// Stand-in for libFuzzer where it is not available (g++, the CTest run): feeds
// the seed inputs, then a fixed number of mutations of them drawn from a
// seeded generator, so every run of a build sees the same inputs.
//
//   fuzz_<target> [--runs N] [--seed S] [--max-len L] [--write K FILE] SEED...
//
// A SEED is a file or a folder of files. --write K FILE saves the K-th input
// (counting the seeds from 0) instead of running anything, to replay a failure
// under a debugger or under libFuzzer.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;
using Input = std::vector<std::uint8_t>;

struct Options {
    long runs = 2000;
    std::uint64_t seed = 1;
    std::size_t maxLen = 4096;
    std::optional<long> writeIndex;
    std::string writePath;
    std::vector<std::string> seedPaths;
};

[[noreturn]] void usage(const char* program) {
    std::fprintf(stderr, "usage: %s [--runs N] [--seed S] [--max-len L] [--write K FILE] SEED...\n", program);
    std::exit(2);
}

Options parseArgs(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage(argv[0]);
            return argv[++i];
        };
        if (arg == "--runs") {
            o.runs = std::strtol(value(), nullptr, 10);
        } else if (arg == "--seed") {
            o.seed = std::strtoull(value(), nullptr, 10);
        } else if (arg == "--max-len") {
            o.maxLen = std::strtoull(value(), nullptr, 10);
        } else if (arg == "--write") {
            o.writeIndex = std::strtol(value(), nullptr, 10);
            o.writePath = value();
        } else if (arg.starts_with("--")) {
            usage(argv[0]);
        } else {
            o.seedPaths.emplace_back(arg);
        }
    }
    return o;
}

Input readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Input(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<Input> loadSeeds(const std::vector<std::string>& paths) {
    std::vector<Input> seeds;
    for (const std::string& given : paths) {
        std::vector<fs::path> files;
        if (fs::is_directory(given)) {
            for (const auto& entry : fs::directory_iterator(given))
                if (entry.is_regular_file()) files.push_back(entry.path());
            std::sort(files.begin(), files.end());  // the order must not depend on the file system
        } else if (fs::is_regular_file(given)) {
            files.emplace_back(given);
        } else {
            std::fprintf(stderr, "no such seed: %s\n", given.c_str());
            std::exit(2);
        }
        for (const fs::path& file : files) seeds.push_back(readFile(file));
    }
    if (seeds.empty()) seeds.emplace_back();
    return seeds;
}

// Bytes that mean something to one parser or another: quotes, line ends,
// remarks, assignments, escape sequences, the data marker, erased flash.
constexpr std::array<std::uint8_t, 16> Interesting = {0x00, 0xFF, 0x7F, 0x80, '"', '\n', '\r', '=',
                                                      '#', 0x1B, '[', 'O', 0x6A, ' ', '0', 0xC3};

class Mutator {
public:
    Mutator(std::uint64_t seed, std::size_t maxLen) : rng_(seed), maxLen_(maxLen) {}

    Input mutate(const std::vector<Input>& pool) {
        Input x = pool[pick(pool.size())];
        const std::size_t steps = 1 + pick(4);
        for (std::size_t s = 0; s < steps; ++s) step(x, pool);
        if (x.size() > maxLen_) x.resize(maxLen_);
        return x;
    }

private:
    std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    std::uint8_t anyByte() { return static_cast<std::uint8_t>(pick(256)); }

    void step(Input& x, const std::vector<Input>& pool) {
        switch (pick(8)) {
        case 0:  // flip a bit
            if (!x.empty()) x[pick(x.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
            break;
        case 1:  // a byte that matters somewhere
            if (!x.empty()) x[pick(x.size())] = Interesting[pick(Interesting.size())];
            break;
        case 2:  // any byte
            if (!x.empty()) x[pick(x.size())] = anyByte();
            break;
        case 3: {  // insert a few bytes
            const std::size_t at = pick(x.size() + 1);
            Input extra(1 + pick(8));
            for (auto& b : extra) b = pick(2) ? anyByte() : Interesting[pick(Interesting.size())];
            x.insert(x.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(), extra.end());
            break;
        }
        case 4: {  // erase a stretch
            if (x.empty()) break;
            const std::size_t at = pick(x.size());
            const std::size_t n = 1 + pick(std::min<std::size_t>(x.size() - at, 16));
            x.erase(x.begin() + static_cast<std::ptrdiff_t>(at), x.begin() + static_cast<std::ptrdiff_t>(at + n));
            break;
        }
        case 5: {  // repeat a stretch elsewhere
            if (x.empty()) break;
            const std::size_t from = pick(x.size());
            const std::size_t n = 1 + pick(std::min<std::size_t>(x.size() - from, 64));
            const Input part(x.begin() + static_cast<std::ptrdiff_t>(from),
                             x.begin() + static_cast<std::ptrdiff_t>(from + n));
            const std::size_t at = pick(x.size() + 1);
            x.insert(x.begin() + static_cast<std::ptrdiff_t>(at), part.begin(), part.end());
            break;
        }
        case 6: {  // head of this one, tail of another
            const Input& other = pool[pick(pool.size())];
            const std::size_t keep = pick(x.size() + 1);
            const std::size_t from = pick(other.size() + 1);
            x.resize(keep);
            x.insert(x.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
            break;
        }
        default:  // cut short
            x.resize(pick(x.size() + 1));
            break;
        }
    }

    std::mt19937_64 rng_;
    std::size_t maxLen_;
};

}  // namespace

int main(int argc, char** argv) {
    const Options options = parseArgs(argc, argv);
    std::vector<Input> pool = loadSeeds(options.seedPaths);
    const std::size_t seedCount = pool.size();
    Mutator mutator(options.seed, options.maxLen);

    const auto run = [&](long index, const Input& input) {
        if (options.writeIndex) {
            if (index != *options.writeIndex) return false;
            std::ofstream(options.writePath, std::ios::binary)
                .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
            std::printf("input %ld (%zu bytes) written to %s\n", index, input.size(), options.writePath.c_str());
            return true;
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
        return false;
    };

    long index = 0;
    for (std::size_t i = 0; i < seedCount; ++i, ++index)
        if (run(index, pool[i])) return 0;
    for (long n = 0; n < options.runs; ++n, ++index) {
        Input input = mutator.mutate(pool);
        if (run(index, input)) return 0;
        // Mutants join the pool now and then, so changes can pile up.
        if (n % 8 == 0) pool.push_back(std::move(input));
    }
    if (options.writeIndex) {
        std::fprintf(stderr, "there is no input %ld\n", *options.writeIndex);
        return 2;
    }
    std::printf("%ld inputs (%zu seeds), seed %llu: no failure\n", index, seedCount,
                static_cast<unsigned long long>(options.seed));
    return 0;
}
