/*
 * Tests the key decoder by writing bytes into a pipe that a curses session reads as its terminal,
 * then comparing the tokens that come out. For each terminal type, the same table of sequences and
 * the type's own terminfo key strings must decode, and a sequence split across two writes must
 * still give one key. Other tests cover the fallback for an unknown TERM, random input, and a
 * CursesKeyboard over an InputPump that hands out Esc once its input ends. A token is either one
 * byte or two bytes, 0xFF followed by a code.
 */
#include "terminal/key_decoder.h"

#include <curses.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "terminal/terminal.h"
#include "tests/support/pipe_key_decoder.h"
#include "tests/terminal/terminal_types.h"

namespace k7q {
namespace {

using Tokens = std::vector<std::string>;

// Generous, so that a loaded machine never splits a sequence by accident;
// only the cases that end on a lone Esc pay it.
constexpr int TestEscDelayMs = 200;

// Two-byte token: the 0xFF marker, then the code; ext(0x48) is "\xFF\x48", which the table expects
// for Up.
std::string ext(unsigned char code) { return std::string{'\xFF', static_cast<char>(code)}; }

// The decoder on a pipe, with the test's Esc delay.
class PipeKeys {
public:
    explicit PipeKeys(const char* term) : pipe_(term, TestEscDelayMs) {}
    bool ready() const { return pipe_.ready(); }
    const CursesSession& session() const { return pipe_.session(); }
    // A fatal assertion here returns only from write; the failure is still recorded for the test.
    void write(std::string_view bytes) { ASSERT_TRUE(pipe_.write(bytes)); }
    Tokens tokens() {
        Tokens out;
        // Takes tokens until next() returns an empty string, the sign that nothing more is
        // pending.
        for (std::string t = pipe_.next(); !t.empty(); t = pipe_.next()) out.push_back(t);
        return out;
    }
    Tokens decode(std::string_view bytes) {
        write(bytes);
        return tokens();
    }

private:
    test::PipeKeyDecoder pipe_;
};

struct KeyCase {
    const char* name;
    std::string bytes;
    Tokens tokens;
};

// What xterm, tmux and screen send, in both cursor-key modes and the usual
// Home/End variants; every terminal type must give the same tokens.
const std::vector<KeyCase>& keyCases() {
    // Built once on first call and shared by every terminal type's run.
    static const std::vector<KeyCase> cases = {
        {"Up", "\x1b[A", {ext(0x48)}},          {"Up (application)", "\x1bOA", {ext(0x48)}},
        {"Down", "\x1b[B", {ext(0x50)}},        {"Down (application)", "\x1bOB", {ext(0x50)}},
        {"Left", "\x1b[D", {ext(0x4B)}},        {"Right", "\x1bOC", {ext(0x4D)}},
        {"PgUp", "\x1b[5~", {ext(0x49)}},       {"PgDn", "\x1b[6~", {ext(0x51)}},
        {"Home", "\x1b[1~", {ext(0x47)}},       {"Home CSI H", "\x1b[H", {ext(0x47)}},
        {"Home SS3 H", "\x1bOH", {ext(0x47)}},  {"End", "\x1b[4~", {ext(0x4F)}},
        {"End CSI F", "\x1b[F", {ext(0x4F)}},   {"End SS3 F", "\x1bOF", {ext(0x4F)}},
        {"Ctrl+Up", "\x1b[1;5A", {ext(0x8D)}},  {"Ctrl+Down", "\x1b[1;5B", {ext(0x91)}},
        {"Ctrl+PgUp", "\x1b[5;5~", {ext(0x84)}}, {"Ctrl+PgDn", "\x1b[6;5~", {ext(0x76)}},
        {"Ctrl+Home", "\x1b[1;5H", {ext(0x77)}}, {"Ctrl+End", "\x1b[1;5F", {ext(0x75)}},
        {"Shift+F2", "\x1b[1;2Q", {ext(0x55)}}, {"Shift+F3", "\x1b[1;2R", {ext(0x56)}},
        {"Shift+F4", "\x1b[1;2S", {ext(0x57)}}, {"F1", "\x1bOP", {ext(0x3B)}},
        {"F10", "\x1b[21~", {ext(0x44)}},
        {"Enter CR", "\r", {"\r"}},             {"Enter LF", "\n", {"\r"}},
        {"Backspace DEL", "\x7f", {"\b"}},      {"Backspace BS", "\x08", {"\b"}},
        {"Ctrl+C is a key", "\x03", {"\x03"}},  {"Tab", "\t", {"\t"}},
        {"printable", "aZ7 ?", {"a", "Z", "7", " ", "?"}},
        {"Esc alone", "\x1b", {"\x1b"}},
        {"keys back to back", "\x1b[6;5~x\x1b[Bq", {ext(0x76), "x", ext(0x50), "q"}},
        {"Esc before a key", "\x1b\x1b[A", {"\x1b", ext(0x48)}},
        {"unknown CSI dropped whole", "\x1b[99~a\x1b[1;9Zb", {"a", "b"}},
        {"unknown SS3 dropped whole", "\x1bOzc", {"c"}},
        {"Alt+letter dropped", "\x1bxd", {"d"}},
        {"typed letters to the PC code page", "\u00e9\u00c4\u00df\u2592", {"\x82", "\x8E", "\xE1", "\xB1"}},
        {"characters the PC lacks dropped", "\u20ac\U0001F600x", {"x"}},
        {"high byte that is not UTF-8 kept", "\xE9" "a", {"\xE9", "a"}},
        {"key inside a broken sequence kept", "\x1b[1\r\x1bO\x7f", {"\r", "\b"}},
    };
    return cases;
}

class KeyDecoderTest : public testing::TestWithParam<const char*> {};

TEST_P(KeyDecoderTest, EachKeyGivesItsToken) {
    PipeKeys keys(GetParam());
    ASSERT_TRUE(keys.ready());
    // The session reports the requested type, so these types are decoded without the xterm
    // fallback.
    EXPECT_EQ(keys.session().termName(), GetParam());
    // All cases go through one decoder in turn, so each case also checks that the one before left
    // no bytes pending.
    for (const KeyCase& c : keyCases()) EXPECT_EQ(keys.decode(c.bytes), c.tokens) << c.name;
}

// The terminal type's own description is the oracle: whatever it says a key
// sends must come out as that key.
TEST_P(KeyDecoderTest, SequencesOfTheTerminalDescriptionAreDecoded) {
    PipeKeys keys(GetParam());
    ASSERT_TRUE(keys.ready());
    // terminfo capability names paired with their expected tokens; kf14 to kf16 must give the same
    // tokens as Shift+F2 to Shift+F4 in the table.
    const std::pair<const char*, std::string> caps[] = {
        {"kcuu1", ext(0x48)}, {"kcud1", ext(0x50)}, {"kcub1", ext(0x4B)}, {"kcuf1", ext(0x4D)},
        {"kpp", ext(0x49)},   {"knp", ext(0x51)},   {"khome", ext(0x47)}, {"kend", ext(0x4F)},
        {"kUP5", ext(0x8D)},  {"kDN5", ext(0x91)},  {"kPRV5", ext(0x84)}, {"kNXT5", ext(0x76)},
        {"kHOM5", ext(0x77)}, {"kEND5", ext(0x75)}, {"kf14", ext(0x55)},  {"kf15", ext(0x56)},
        {"kf16", ext(0x57)},  {"kbs", "\b"},
    };
    int checked = 0;
    for (const auto& [cap, token] : caps) {
        // Called before each lookup because tigetstr answers for curses's current terminal.
        keys.session().select();
        const char* sequence = tigetstr(cap);
        // tigetstr gives null for an absent capability and (char*)-1 for one that is not a string;
        // both are skipped and not counted.
        if (sequence == nullptr || sequence == reinterpret_cast<const char*>(-1)) continue;
        EXPECT_EQ(keys.decode(sequence), Tokens{token}) << cap;
        ++checked;
    }
    EXPECT_GE(checked, 9);  // at least the plain keys every type describes
}

TEST_P(KeyDecoderTest, SequenceArrivingInTwoPiecesIsOneKey) {
    PipeKeys keys(GetParam());
    ASSERT_TRUE(keys.ready());
    // The rest arrives 30 ms later from another thread, well within the 200 ms Esc delay, so the
    // decoder must wait for it rather than give Esc.
    keys.write("\x1b[6;");
    std::thread late([&keys] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        keys.write("5~");
    });
    Tokens tokens;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (tokens.empty() && std::chrono::steady_clock::now() < deadline) tokens = keys.tokens();
    late.join();
    // Tokens that arrive after the join are appended, so a split sequence that gave extra tokens
    // still fails the comparison.
    const Tokens rest = keys.tokens();
    tokens.insert(tokens.end(), rest.begin(), rest.end());
    EXPECT_EQ(tokens, Tokens{ext(0x76)});
}

INSTANTIATE_TEST_SUITE_P(TerminalTypes, KeyDecoderTest,
                         test::TerminalTypeValues, test::terminalTypeName);

TEST(KeyDecoder, UnknownOrMissingTermFallsBackToXterm) {
    // Both an unknown name and an empty one must fall back.
    for (const char* term : {"no-such-terminal-k7q", ""}) {
        PipeKeys keys(term);
        ASSERT_TRUE(keys.ready()) << term;
        EXPECT_EQ(keys.session().termName(), "xterm-256color");
        EXPECT_EQ(keys.decode("\x1b[1;5A"), Tokens{ext(0x8D)});
    }
}

// Whatever arrives (sequences cut short, nested, unknown), decoding ends and
// only well-formed tokens come out.
TEST(KeyDecoder, ArbitraryInputGivesOnlyWellFormedTokens) {
    PipeKeys keys("screen-256color");
    ASSERT_TRUE(keys.ready());
    // A fixed seed, so a failure repeats with the same bytes.
    std::mt19937 random(20261216);
    // Esc, '[' and 'O' appear several times to weight the picks toward sequence starts; one byte
    // in eight is any value from 0 to 255.
    const std::string alphabet = "\x1b\x1b\x1b[[[O;~0123456789ABCDFHPQRSabz\r\n\x7f\x03";
    std::string bytes;
    for (int i = 0; i < 20000; ++i) {
        bytes.push_back(random() % 8 == 0 ? static_cast<char>(random() % 256)
                                          : alphabet[random() % alphabet.size()]);
    }
    const Tokens tokens = keys.decode(bytes);
    // 20000 bytes giving more than 1000 tokens shows that decoding does not stall on broken
    // sequences.
    EXPECT_GT(tokens.size(), 1000u);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        EXPECT_TRUE(t.size() == 1 || (t.size() == 2 && t[0] == '\xFF')) << "token " << i;
    }
}

// Keys from a file: decoded the same way; at its end the keyboard closes and
// hands out Esc, so an unattended run always ends.
TEST(CursesKeyboard, InputFromAFileClosesAtItsEnd) {
    int source[2];
    ASSERT_EQ(::pipe(source), 0);
    auto pump = InputPump::open(source[0]);
    ASSERT_TRUE(pump);
    // The screen's output is thrown away; only the keys matter here.
    std::FILE* out = std::fopen("/dev/null", "w");
    {
        auto session = CursesSession::open(out, pump->readEnd(), "xterm-256color", TestEscDelayMs);
        ASSERT_TRUE(session);
        CursesKeyboard keyboard(*session, pump.get(), TestEscDelayMs);
        EXPECT_FALSE(keyboard.keyWaiting());
        // Nothing has been written yet: read gives the empty "no key", and the keyboard is not
        // closed while the write end is open.
        EXPECT_EQ(keyboard.read(), "");
        EXPECT_FALSE(keyboard.closed());

        const std::string bytes = "\x1b[Bq";
        ASSERT_EQ(::write(source[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
        ::close(source[1]);
        EXPECT_TRUE(keyboard.keyWaiting());
        EXPECT_TRUE(keyboard.keyWaiting());  // still there: looking does not take it
        EXPECT_EQ(keyboard.read(), ext(0x50));
        EXPECT_EQ(keyboard.read(), "q");
        EXPECT_FALSE(keyboard.keyWaiting());
        // The keyboard reports closed only after the queued keys have been taken.
        EXPECT_TRUE(keyboard.closed());
        // Once closed, every read gives Esc, so a loop waiting for Esc always ends.
        EXPECT_EQ(keyboard.read(), "\x1b");
        EXPECT_EQ(keyboard.read(), "\x1b");
    }
    // The session's scope has ended first; the pump goes next, and only then is the pipe end it
    // reads from closed.
    pump.reset();
    ::close(source[0]);
    std::fclose(out);
}

}  // namespace
}  // namespace k7q
