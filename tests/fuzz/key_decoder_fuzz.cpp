// The key decoder on any bytes from a pipe, as keys from a file arrive: every
// token is one character or 0xFF and one code, each takes at least one byte,
// and decoding ends once the bytes are used up. Byte 0 picks the terminal
// type; the rest is what the terminal sent.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "tests/fuzz/fuzz_support.h"
#include "tests/support/pipe_key_decoder.h"

using namespace k7q;

namespace {

constexpr std::array<const char*, 3> TermNames = {"xterm-256color", "tmux-256color", "screen-256color"};
// The pipe takes this much without a reader.
constexpr std::size_t MaxBytes = 4096;

// All bytes are in the pipe before decoding starts, so no Esc delay is
// needed to keep a sequence whole.
test::PipeKeyDecoder& decoderFor(std::size_t term) {
    static std::array<std::unique_ptr<test::PipeKeyDecoder>, TermNames.size()> decoders;
    if (!decoders[term]) {
        decoders[term] = std::make_unique<test::PipeKeyDecoder>(TermNames[term], 0);
        fuzz::require(decoders[term]->ready(), "a decoder for the terminal type");
    }
    return *decoders[term];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    test::PipeKeyDecoder& decoder = decoderFor(data[0] % TermNames.size());
    const std::size_t count = std::min(size - 1, MaxBytes);
    fuzz::require(decoder.write({reinterpret_cast<const char*>(data + 1), count}), "the pipe takes the input");

    std::size_t tokens = 0;
    for (std::string token = decoder.next(); !token.empty(); token = decoder.next()) {
        const bool single = token.size() == 1;
        const bool extended = token.size() == 2 && token[0] == '\xFF';
        fuzz::require(single || extended, "a token is one character or 0xFF and one code");
        fuzz::require(++tokens <= count, "each token takes at least one byte");
    }
    fuzz::require(decoder.next().empty(), "nothing is left over for the next input");
    return 0;
}
