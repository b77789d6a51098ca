// The key decoder on any bytes from a pipe, as keys from a file arrive: every
// token is one character or 0xFF and one code, each takes at least one byte,
// and decoding ends once the bytes are used up. Byte 0 picks the terminal
// type; the rest is what the terminal sent.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "console/key_decoder.h"
#include "console/terminal.h"
#include "tests/fuzz/fuzz_support.h"

using namespace k7q;

namespace {

constexpr std::array<const char*, 3> TermNames = {"xterm-256color", "tmux-256color", "screen-256color"};
// The pipe takes this much without a reader.
constexpr std::size_t MaxBytes = 4096;

// ncurses reading a pipe, its output thrown away. All bytes are in the pipe
// before decoding starts, so no Esc delay is needed to keep a sequence whole.
class PipeDecoder {
public:
    explicit PipeDecoder(const char* term) {
        int fds[2];
        fuzz::require(::pipe(fds) == 0, "a pipe");
        writeFd_ = fds[1];
        in_ = ::fdopen(fds[0], "r");
        out_ = std::fopen("/dev/null", "w");
        fuzz::require(in_ != nullptr && out_ != nullptr, "the decoder's streams");
        session_ = CursesSession::open(out_, in_, term, 0);
        fuzz::require(session_ != nullptr, "a terminal type");
        decoder_.emplace(*session_, 0);
    }
    ~PipeDecoder() {
        decoder_.reset();
        session_.reset();
        ::close(writeFd_);
        std::fclose(in_);
        std::fclose(out_);
    }
    PipeDecoder(const PipeDecoder&) = delete;
    PipeDecoder& operator=(const PipeDecoder&) = delete;

    void write(const std::uint8_t* data, std::size_t size) {
        fuzz::require(::write(writeFd_, data, size) == static_cast<ssize_t>(size), "the pipe takes the input");
    }
    std::string next() { return decoder_->next(); }

private:
    int writeFd_ = -1;
    std::FILE* in_ = nullptr;
    std::FILE* out_ = nullptr;
    std::unique_ptr<CursesSession> session_;
    std::optional<KeyDecoder> decoder_;
};

PipeDecoder& decoderFor(std::size_t term) {
    static std::array<std::unique_ptr<PipeDecoder>, TermNames.size()> decoders;
    if (!decoders[term]) decoders[term] = std::make_unique<PipeDecoder>(TermNames[term]);
    return *decoders[term];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    PipeDecoder& decoder = decoderFor(data[0] % TermNames.size());
    const std::size_t count = std::min(size - 1, MaxBytes);
    decoder.write(data + 1, count);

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
