// The real console I/O in a real pseudo-terminal (tmux): keys as a terminal
// sends them, the screen as a person sees it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/ending_signals.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tmux_session.h"
#include "tests/terminal/terminal_types.h"

namespace k7q::test {
namespace {

const std::string Driver = K7Q_TTY_DRIVER;

TmuxOptions withTerm(const char* term, int rows = 25) {
    TmuxOptions options;
    options.term = term;
    options.rows = rows;
    return options;
}

// ---- keys -------------------------------------------------------------------

class TerminalKeys : public testing::TestWithParam<const char*> {};

// Every key of the vocabulary, as tmux sends it for this terminal type,
// arrives with its own token; Ctrl+C is a key, not a signal.
TEST_P(TerminalKeys, EveryKeyArrivesWithItsToken) {
    TmuxSession tmux({Driver, "keys"}, withTerm(GetParam()));
    ASSERT_TRUE(tmux.started()) << tmux.error();
    ASSERT_TRUE(tmux.waitForText("Keys:")) << joinRows(tmux.screen());
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"Up", "FF 48"},       {"Down", "FF 50"},     {"Left", "FF 4B"},    {"Right", "FF 4D"},
        {"PPage", "FF 49"},    {"NPage", "FF 51"},    {"Home", "FF 47"},    {"End", "FF 4F"},
        {"C-Up", "FF 8D"},     {"C-Down", "FF 91"},   {"C-PPage", "FF 84"}, {"C-NPage", "FF 76"},
        {"C-Home", "FF 77"},   {"C-End", "FF 75"},    {"S-F2", "FF 55"},    {"S-F3", "FF 56"},
        {"S-F4", "FF 57"},     {"Escape", "1B"},      {"Enter", "0D"},      {"BSpace", "08"},
        {"C-h", "08"},         {"C-c", "03"},         {"a", "61"},          {"Z", "5A"},
        {"\u00e9", "82"},  // typed as UTF-8, read in the PC code page
    };
    int n = 0;
    for (const auto& [key, token] : keys) {
        ASSERT_TRUE(tmux.sendKeys({key}));
        const std::string line = std::to_string(++n) + ": " + token;
        // Waiting for each line keeps Esc from running into the next key.
        EXPECT_TRUE(tmux.waitForText(line)) << key << " should give " << line << "\n" << joinRows(tmux.screen());
    }
    ASSERT_TRUE(tmux.sendKeys({"q"}));
    EXPECT_EQ(tmux.waitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(TerminalTypes, TerminalKeys,
                         TerminalTypeValues, terminalTypeName);

// Ended by any of the ending signals: the terminal modes are the shell's
// again and the program's screen is gone, whatever state the run was in.
class TerminalSignals : public testing::TestWithParam<EndingSignal> {};

TEST_P(TerminalSignals, RestoreTheTerminal) {
    TmuxSession tmux({"sh", "-c",
                      "before=$(stty -g); \"$0\" keys; status=$?; "
                      "if [ \"$(stty -g)\" = \"$before\" ]; then modes=same; else modes=changed; fi; "
                      "echo \"status=$status modes=$modes\"; sleep 30",
                      Driver},
                     withTerm("tmux-256color"));
    ASSERT_TRUE(tmux.started()) << tmux.error();
    ASSERT_TRUE(tmux.waitForText("Keys: pid ")) << joinRows(tmux.screen());
    const std::string first = tmux.screen()[0];
    const int pid = std::atoi(first.substr(first.find("pid ") + 4).c_str());
    ASSERT_GT(pid, 1) << first;
    ASSERT_EQ(::kill(pid, GetParam().number), 0);
    EXPECT_TRUE(tmux.waitForText("status=" + std::to_string(128 + GetParam().number) + " modes=same"))
        << joinRows(tmux.screen());
    EXPECT_FALSE(tmux.waitForText("Keys:", std::chrono::milliseconds(0)));
}

INSTANTIATE_TEST_SUITE_P(EndingSignals, TerminalSignals, EndingSignalValues, endingSignalCaseName);

// ---- drawing ----------------------------------------------------------------

struct ShownCell {
    std::string glyph;
    int fg = -1;  // ANSI colour number 0-15, -1 for the terminal's default
    int bg = -1;
    bool bold = false;
};

// Reads capture-pane -e: SGR state carries over from cell to cell and row to row.
std::vector<std::vector<ShownCell>> parseColours(const std::string& text) {
    std::vector<std::vector<ShownCell>> rows(1);
    int fg = -1;
    int bg = -1;
    bool bold = false;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            rows.emplace_back();
            ++i;
        } else if (c == 0x1B && i + 1 < text.size() && text[i + 1] == '[') {
            const std::size_t end = text.find('m', i);
            std::vector<int> params;
            std::string number;
            for (std::size_t j = i + 2; j <= end; ++j) {
                if (j == end || text[j] == ';') {
                    params.push_back(number.empty() ? 0 : std::atoi(number.c_str()));
                    number.clear();
                } else {
                    number.push_back(text[j]);
                }
            }
            for (std::size_t p = 0; p < params.size(); ++p) {
                const int v = params[p];
                if (v == 0) {
                    fg = bg = -1;
                    bold = false;
                } else if (v == 1) bold = true;
                else if (v == 22) bold = false;
                else if (v >= 30 && v <= 37) fg = v - 30;
                else if (v == 39) fg = -1;
                else if (v >= 40 && v <= 47) bg = v - 40;
                else if (v == 49) bg = -1;
                else if (v >= 90 && v <= 97) fg = v - 90 + 8;
                else if (v >= 100 && v <= 107) bg = v - 100 + 8;
                else if ((v == 38 || v == 48) && p + 2 < params.size() && params[p + 1] == 5) {
                    (v == 38 ? fg : bg) = params[p + 2];
                    p += 2;
                }
            }
            i = end + 1;
        } else {
            std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            rows.back().push_back(ShownCell{text.substr(i, length), fg, bg, bold});
            i += length;
        }
    }
    return rows;
}

// PC palette index to the ANSI colour a terminal shows for it.
int ansiOf(int pc) {
    constexpr int base[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    return base[pc & 7] + (pc & 8);
}

struct PaletteCase {
    const char* term;
    bool sixteen;  // bright colours of their own, or bold over the eight
};

void PrintTo(const PaletteCase& palette, std::ostream* os) {
    *os << palette.term << (palette.sixteen ? ", sixteen colours" : ", eight colours and bold");
}

class TerminalDrawing : public testing::TestWithParam<PaletteCase> {};

// Every one of the 256 colour pairs, the PC glyphs and the cursor reach the
// terminal as the model holds them; text in its own background colour shows
// as a blank; with eight colours, bright foregrounds are bold.
TEST_P(TerminalDrawing, ColoursGlyphsAndCursorAsInTheModel) {
    const PaletteCase palette = GetParam();
    TmuxSession tmux({Driver, "pattern"}, withTerm(palette.term));
    ASSERT_TRUE(tmux.started()) << tmux.error();
    ASSERT_TRUE(tmux.waitForText("Z")) << joinRows(tmux.screen());
    const auto rows = parseColours(tmux.screenWithColours());
    ASSERT_GE(rows.size(), 25u);
    for (int bg = 0; bg < 16; ++bg) {
        for (int fg = 0; fg < 16; ++fg) {
            const auto& row = rows[static_cast<std::size_t>(bg)];
            const std::size_t column = static_cast<std::size_t>(fg * 4);
            const std::string where = "fg " + std::to_string(fg) + " bg " + std::to_string(bg);
            const bool invisible = palette.sixteen ? fg == bg : (fg & 7) == (bg & 7);
            if (column >= row.size()) {
                // tmux leaves trailing blanks out, coloured or not
                EXPECT_TRUE(invisible) << where;
                continue;
            }
            const ShownCell& cell = row[column];
            if (palette.sixteen) {
                EXPECT_EQ(cell.glyph, invisible ? " " : std::string(1, static_cast<char>('A' + fg))) << where;
                if (!invisible) {
                    EXPECT_EQ(cell.fg, ansiOf(fg)) << where;
                }
                EXPECT_EQ(cell.bg, ansiOf(bg)) << where;
                EXPECT_FALSE(cell.bold) << where;
            } else {
                EXPECT_EQ(cell.glyph, invisible ? " " : std::string(1, static_cast<char>('A' + fg))) << where;
                if (!invisible) {
                    EXPECT_EQ(cell.fg, ansiOf(fg & 7)) << where;
                }
                EXPECT_EQ(cell.bg, ansiOf(bg & 7)) << where;
                EXPECT_EQ(cell.bold, fg >= 8 && !invisible) << where;
            }
        }
    }
    const auto text = tmux.screen();
    EXPECT_EQ(text[17], "\u2554\u2550\u2557\u2591\u2592\u2593\u2588 \u00e9\u00a2\u00df\u00b1\u221a\u2302 |");
    ASSERT_GE(rows[24].size(), 79u);
    EXPECT_EQ(rows[24][78].glyph, "Z");
    EXPECT_EQ(rows[24][78].fg, palette.sixteen ? ansiOf(14) : ansiOf(6));
    EXPECT_EQ(rows[24][78].bg, ansiOf(4));
    // Placed and shown at the key wait that follows the drawing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::optional<std::string> cursor;
    while ((cursor = tmux.tmux({"display-message", "-p", "-t", "k7q", "#{cursor_y},#{cursor_x} #{cursor_flag}"})) !=
               "19,9 1\n" &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(cursor, "19,9 1\n");
    ASSERT_TRUE(tmux.sendKeys({"x"}));
    EXPECT_EQ(tmux.waitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Palettes, TerminalDrawing,
                         testing::Values(PaletteCase{"tmux-256color", true}, PaletteCase{"xterm", false}),
                         [](const testing::TestParamInfo<PaletteCase>& info) {
                             return info.param.sixteen ? "SixteenColours" : "EightColours";
                         });

// Output that comes without key waits still reaches the terminal.
TEST(TerminalOutput, OutputWithoutKeyWaitsKeepsMoving) {
    TmuxSession tmux({Driver, "count"}, withTerm("tmux-256color"));
    ASSERT_TRUE(tmux.started()) << tmux.error();
    EXPECT_TRUE(tmux.waitForText("Count: ")) << joinRows(tmux.screen());
    const auto first = tmux.screen();
    ASSERT_GT(first.size(), 6u);
    EXPECT_TRUE(tmux.waitFor([&first](const auto& rows) { return rows.size() > 5 && rows[5] != first[5]; }))
        << joinRows(tmux.screen());
    EXPECT_EQ(first[6], "");  // no key wait has been reached
    ASSERT_TRUE(tmux.sendKeys({"x"}));
    EXPECT_TRUE(tmux.waitForText("Done")) << joinRows(tmux.screen());
    ASSERT_TRUE(tmux.sendKeys({"x"}));
    EXPECT_EQ(tmux.waitForExit(), 0) << joinRows(tmux.screen());
}

// ---- the text viewer, end to end --------------------------------------------

// 100 numbered lines of varying length; line 50 is the longest, 100 characters.
std::filesystem::path writeNumberedFile(const std::filesystem::path& dir) {
    const auto path = dir / "numbered.txt";
    std::ofstream file(path);
    for (int n = 1; n <= 100; ++n) {
        char number[16];
        std::snprintf(number, sizeof number, "Line %03d ", n);
        std::string line = number;
        if (n == 50) {
            line += std::string(100 - line.size() - 3, '=') + "END";
        } else {
            line += std::string(static_cast<std::size_t>(n % 40), '.');
        }
        file << line << "\n";
    }
    return path;
}

// Row 25's position field and the first text row (screen row 2).
bool viewerShows(const TmuxSession::Rows& rows, const std::string& position, const std::string& firstLine) {
    return rows.size() >= 25 && rows[24].find(position) != std::string::npos && rows[1].rfind("  " + firstLine, 0) == 0;
}

class TextViewerInTerminal : public testing::TestWithParam<const char*> {};

TEST_P(TextViewerInTerminal, ScrollsWithTheKeysOfThisTerminalType) {
    const TempFolder dir("k7q_tty");
    writeNumberedFile(dir.path());
    TmuxOptions options = withTerm(GetParam());
    options.workDir = dir.path().string();
    TmuxSession tmux({Driver, "view", "numbered.txt"}, options);
    ASSERT_TRUE(tmux.started()) << tmux.error();

    ASSERT_TRUE(tmux.waitFor([](const auto& rows) { return viewerShows(rows, "L:0001 P:001", "Line 001"); }))
        << joinRows(tmux.screen());
    const auto top = tmux.screen();
    EXPECT_NE(top[0].find("File: numbered.txt"), std::string::npos) << top[0];
    EXPECT_NE(top[0].find("V:0100 H:100"), std::string::npos) << top[0];

    struct Step {
        const char* key;
        const char* position;
        const char* firstLine;
    };
    const Step steps[] = {
        {"Down", "L:0002 P:001", "Line 002"},
        {"NPage", "L:0025 P:001", "Line 025"},
        {"C-NPage", "L:0078 P:001", "Line 078"},
        {"Up", "L:0077 P:001", "Line 077"},
        {"S-F3", "L:0078 P:001", "Line 078"},  // acts as Ctrl+PgDn
        {"PPage", "L:0055 P:001", "Line 055"},
        {"PPage", "L:0032 P:001", "Line 032"},
        {"End", "L:0032 P:025", "................."},  // 24 of its 41 columns scrolled off
    };
    for (const Step& step : steps) {
        ASSERT_TRUE(tmux.sendKeys({step.key}));
        EXPECT_TRUE(tmux.waitFor([&step](const auto& rows) { return viewerShows(rows, step.position, step.firstLine); }))
            << "after " << step.key << "\n" << joinRows(tmux.screen());
    }
    // Line 50 (window row 19, screen row 20) shows its last 76 characters;
    // line 54 is shorter than the 24 columns scrolled off.
    const std::string tail = std::string("Line 050 " + std::string(88, '=') + "END").substr(24, 76);
    EXPECT_TRUE(tmux.waitFor([&tail](const auto& rows) { return rows.size() >= 25 && rows[19] == "  " + tail && rows[23].empty(); }))
        << joinRows(tmux.screen());

    ASSERT_TRUE(tmux.sendKeys({"Escape"}));
    EXPECT_EQ(tmux.waitForExit(), 0) << joinRows(tmux.screen());
}

INSTANTIATE_TEST_SUITE_P(TerminalTypes, TextViewerInTerminal,
                         TerminalTypeValues, terminalTypeName);

// xterm opens at 80 x 24: say what is missing instead of drawing garbage,
// and draw properly once the window is large enough.
TEST(TerminalSize, TooSmallSaysWhatIsMissingThenDrawsAfterResize) {
    const TempFolder dir("k7q_tty");
    writeNumberedFile(dir.path());
    TmuxOptions options = withTerm("xterm-256color", 24);
    options.workDir = dir.path().string();
    TmuxSession tmux({Driver, "view", "numbered.txt"}, options);
    ASSERT_TRUE(tmux.started()) << tmux.error();
    EXPECT_TRUE(tmux.waitForText("K7qBas_SPI needs a terminal of 80 x 25; this one is 80 x 24"))
        << joinRows(tmux.screen());
    EXPECT_EQ(tmux.screen().size(), 24u);
    EXPECT_FALSE(tmux.waitForText("Line 001", std::chrono::milliseconds(300)));

    ASSERT_TRUE(tmux.resize(80, 25));
    EXPECT_TRUE(tmux.waitFor([](const auto& rows) { return viewerShows(rows, "L:0001 P:001", "Line 001"); }))
        << joinRows(tmux.screen());
    ASSERT_TRUE(tmux.sendKeys({"Escape"}));
    EXPECT_EQ(tmux.waitForExit(), 0) << joinRows(tmux.screen());
}

// A terminal that cannot place the cursor gets the plain transcript, keys
// still come from it one by one, and its modes are the shell's afterwards.
TEST(TerminalSize, DumbTerminalGetsPlainTextAndKeys) {
    const TempFolder dir("k7q_tty");
    writeNumberedFile(dir.path());
    TmuxOptions options = withTerm("dumb");
    options.workDir = dir.path().string();
    TmuxSession tmux({"sh", "-c",
                      "before=$(stty -g); \"$0\" view numbered.txt; status=$?; "
                      "if [ \"$(stty -g)\" = \"$before\" ]; then modes=same; else modes=changed; fi; "
                      "echo \"status=$status modes=$modes\"; sleep 30",
                      Driver},
                     options);
    ASSERT_TRUE(tmux.started()) << tmux.error();
    ASSERT_TRUE(tmux.waitForText("L:0001 P:001")) << joinRows(tmux.screen());
    // Plain lines, one per row, the last of them out before the key wait.
    EXPECT_TRUE(tmux.waitFor([](const TmuxSession::Rows& rows) {
        const auto line = [&rows](const std::string& text) { return std::find(rows.begin(), rows.end(), text) != rows.end(); };
        return line("  Line 001 .") && line("  Line 023 .......................");
    })) << joinRows(tmux.screen());
    ASSERT_TRUE(tmux.sendKeys({"Escape"}));
    EXPECT_TRUE(tmux.waitForText("status=0 modes=same")) << joinRows(tmux.screen());
    const std::string colours = tmux.screenWithColours();
    EXPECT_EQ(colours.find('\x1b'), std::string::npos) << colours;
}

// ---- redirected input and output ---------------------------------------------

// Runs the driver with standard input from keys (closed when empty) and
// standard output to transcript, without TERM; false if it did not end by
// itself within a few seconds.
bool runRedirected(const std::vector<std::string>& driverArgs, const std::filesystem::path& keys,
                   const std::filesystem::path& transcript, int& status) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (keys.empty()) {
        posix_spawn_file_actions_addclose(&actions, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, keys.c_str(), O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, transcript.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args{Driver};
    args.insert(args.end(), driverArgs.begin(), driverArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string path = "PATH=/usr/bin:/bin";  // and no TERM
    char* envp[] = {path.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, Driver.c_str(), &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Keys from a file, screen to a file, no TERM: the run ends by itself when
// the keys run out, and leaves a transcript a person can read.
TEST(RedirectedRun, EndsAtTheEndOfItsKeysAndLeavesAPlainTranscript) {
    const TempFolder dir("k7q_tty");
    const auto text = writeNumberedFile(dir.path());
    const auto keys = dir.path() / "keys.bin";
    const auto transcript = dir.path() / "transcript.txt";
    std::ofstream(keys) << "\x1b[6;5~";  // Ctrl+PgDn, then the end of the input

    int status = -1;
    ASSERT_TRUE(runRedirected({"view", text.string()}, keys, transcript, status)) << "did not end by itself";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const std::string out = readFile(transcript);
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_NE(out.find("V:0100 H:100"), std::string::npos) << out;
    EXPECT_NE(out.find("L:0001 P:001"), std::string::npos) << out;
    EXPECT_NE(out.find("\n  Line 001 .\n"), std::string::npos) << out;
    EXPECT_NE(out.find("L:0078 P:001"), std::string::npos) << out;
    EXPECT_NE(out.find("\n  Line 100 ....................\n"), std::string::npos) << out;
}

// No standard input at all is the end of the keys too.
TEST(RedirectedRun, ClosedInputEndsTheRun) {
    const TempFolder dir("k7q_tty");
    const auto transcript = dir.path() / "transcript.txt";
    int status = -1;
    ASSERT_TRUE(runRedirected({"keys"}, {}, transcript, status)) << "did not end by itself";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(readFile(transcript).find("\n1: 1B\n"), std::string::npos) << readFile(transcript);
}

}  // namespace
}  // namespace k7q::test
