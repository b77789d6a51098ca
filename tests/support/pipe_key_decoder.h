#pragma once
// The key decoder reading a pipe, as keys from a file arrive: ncurses on the
// pipe, its output thrown away. Bytes written to the pipe come out of next()
// as tokens.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "terminal/key_decoder.h"
#include "terminal/terminal.h"

namespace k7q::test {

class PipeKeyDecoder {
public:
    PipeKeyDecoder(const char* term, int escDelayMs) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        writeFd_ = fds[1];
        in_ = ::fdopen(fds[0], "r");
        if (in_ == nullptr) ::close(fds[0]);
        out_ = std::fopen("/dev/null", "w");
        if (in_ == nullptr || out_ == nullptr) return;
        session_ = CursesSession::open(out_, in_, term, escDelayMs);
        if (session_) decoder_.emplace(*session_, escDelayMs);
    }
    ~PipeKeyDecoder() {
        decoder_.reset();
        session_.reset();
        if (writeFd_ >= 0) ::close(writeFd_);
        if (in_ != nullptr) std::fclose(in_);
        if (out_ != nullptr) std::fclose(out_);
    }
    PipeKeyDecoder(const PipeKeyDecoder&) = delete;
    PipeKeyDecoder& operator=(const PipeKeyDecoder&) = delete;

    bool ready() const { return decoder_.has_value(); }
    const CursesSession& session() const { return *session_; }
    // False when the pipe did not take every byte.
    bool write(std::string_view bytes) {
        return ::write(writeFd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    std::string next() { return decoder_->next(); }

private:
    int writeFd_ = -1;
    std::FILE* in_ = nullptr;
    std::FILE* out_ = nullptr;
    std::unique_ptr<CursesSession> session_;
    std::optional<KeyDecoder> decoder_;
};

}  // namespace k7q::test
