// The README, the man page and --help against the program they describe:
// every text the program shows or logs is documented with what to do about
// it, the man page renders clean, and the claims that were once wrong stay
// right.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/switches.h"
#include "app/usage.h"
#include "tests/app/bin_dir.h"
#include "tests/support/run_captured.h"

namespace k7q::test {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs of blanks, tabs and line breaks as one blank, none at either end.
std::string collapsed(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out += blank ? ' ' : c;
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The pieces of text in a C++ source's string literals: comments and
// character literals skipped, a literal cut at escapes that are no text
// (line breaks, control bytes) and at printf conversions.
std::vector<std::string> literalPieces(const std::string& code) {
    std::vector<std::string> pieces;
    std::string piece;
    const auto cut = [&] {
        pieces.push_back(collapsed(piece));
        piece.clear();
    };
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (code.compare(i, 2, "//") == 0) {
            i = code.find('\n', i);
            if (i == std::string::npos) break;
        } else if (code.compare(i, 2, "/*") == 0) {
            i = code.find("*/", i + 2);
            if (i == std::string::npos) break;
            ++i;
        } else if (code[i] == '\'') {
            for (++i; i < code.size() && code[i] != '\''; ++i)
                if (code[i] == '\\') ++i;
        } else if (code[i] == '"') {
            for (++i; i < code.size() && code[i] != '"'; ++i) {
                if (code[i] == '%' && i + 1 < code.size() && code[i + 1] != '%') {
                    cut();
                    while (i + 1 < code.size() && std::string_view("0123456789.-lz").find(code[i + 1]) != std::string_view::npos) ++i;
                    ++i;
                } else if (code[i] == '\\' && i + 1 < code.size()) {
                    const char e = code[++i];
                    if (e == '"' || e == '\\' || e == '\'') {
                        piece += e;
                    } else {
                        cut();
                        if (e == 'x')
                            while (i + 1 < code.size() && std::isxdigit(static_cast<unsigned char>(code[i + 1]))) ++i;
                    }
                } else {
                    piece += code[i];
                }
            }
            cut();
        }
    }
    return pieces;
}

// Text, not a name or a code: words with a blank between them.
bool isWords(const std::string& piece) { return piece.find(' ') != std::string::npos; }

// The folders of the program's own sources: all but those of the tests,
// tools, simulator, access libraries and packaging, so that a folder added
// later is read too.
std::vector<fs::path> programSources() {
    const std::set<std::string> notProgram = {"tests", "bench", "tools", "sim", "pciaccess", "packaging",
                                              "scripts", "cmake"};
    std::vector<fs::path> files;
    for (const auto& top : fs::directory_iterator(SourceDir)) {
        const std::string name = top.path().filename().string();
        if (!top.is_directory() || name.starts_with(".") || name.starts_with("build") || notProgram.contains(name))
            continue;
        for (const auto& entry : fs::recursive_directory_iterator(top.path())) {
            const std::string ext = entry.path().extension().string();
            if (entry.is_regular_file() && (ext == ".cpp" || ext == ".h")) files.push_back(entry.path());
        }
    }
    std::ranges::sort(files);
    return files;
}

// Texts in the sources that are no message: what the Parts' screens show
// (titles, labels, menu lines, prompts, help lines), pieces of the plain
// screen lines, values of the record's fields, and terminal names.
const std::set<std::string> NotMessages = {
    // Screens: headings, labels, menu lines, prompts and help lines.
    "Date:", "File:", "Path:", "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F", "Status Reg:", "Man:", "Size:",
    "Type:", "- Start Address for load (hexa):", "<A> SPI Fast test + Prg + Chk + XT Bus reset", "<B> Prg + Chk",
    "<C> Check SPI Flash", "<L> Load SPI Flash Current RBF:", "<P> GP Debug <8> SPI 8MB Flash test",
    "<Q> Quit <F> SPI 4MB Fast test", "<R> XT bus Reset <1> SPI 1MB Flash test",
    "<U> SPI dump 24bit <4> SPI 4MB Flash test", " Current FPGA ID:", "Current FPGA ID:",
    "Do not Power Off -> Unit will be unusable and must be returned to factory!", "FPGA File Date and Time.....:",
    "FPGA Filename for Update....:", "FPGA Path for Update........:", "In case of bad use of this Software, or in case of Power Supply Failure",
    "during update, the unit will be unusable and must be returned to factory!", "K7q Base Board",
    "K7qBas_SPI /C -> To Check current K7qBase FPGA code", "K7qBas_SPI /F -> To Reflash K7qBase with selected FPGA + Verify",
    "K7qBas_SPI /RESET -> XT Bus Reset (Apply new FPGA)", "Press any Key to Continue",
    "Reflash - Do you want to continue [Y to continue]", "Check Flash (Fpga code)", "Check K7Q Base Flash Content",
    "Program K7Q Base Flash Content", "Current FPGA ID: 0x", "FPGA File Date and Time:", "FPGA Filename for Update:",
    "FPGA Path for Update:", "Check Flash", "Check SPI", "Check SPI Flash", "EXE Path", "Load SPI Flash",
    "Loop Read SPI ID", "Prg + Chk", "Prg Flash", "Reset XT Bus", "SPI 1MB Flash test", "SPI 4MB Fast test",
    "SPI 4MB Flash test", "SPI 8MB Flash test", "SPI Fast test + Prg + Chk + XT Bus reset", "SPI dump 24bit",
    "Dump SPI FLASH", "End Address inclusive (hexa):", "Erase sector:", "File length:",
    "File name for load data (default ext .BIN):", "File name for save data (default ext .BIN):",
    "New Address (hexa):", "Start Address (hexa):", "@ 0x", "= 0x",
    "<C-Home><C-End> <C-PU><C-PD> <PgUp><PgDn> <Up><Dn> <A> <S><L> <Home><End>",
    "<Lf><Rg><Home><End> <Up><Dw><Pu><Pd><CtlPu><CtlPd> <ESC>", "KB (64K page tested at",
    "Test 8MB SPI FLASH: Chk", "Verify sector:", "Write sector:", "- Check Only 4 Pages", "Press any key to continue",
    "K7Q Base Reflash (1.5)",
    // Formats: dates, and the lines of minisign's files as the parser looks for them.
    "%Y-%m-%d %H:%M", "trusted comment:", "untrusted comment:",
    // The history's SQL, and SQLite's text for no error.
    ") VALUES (", ", ?", "= ?", "ALTER TABLE runs ADD COLUMN", "BEGIN IMMEDIATE",
    "CREATE INDEX IF NOT EXISTS runs_running ON runs (board) WHERE verdict = 'running'",
    "CREATE TABLE IF NOT EXISTS runs (id INTEGER PRIMARY KEY AUTOINCREMENT)", "DELETE FROM runs WHERE id <= ?1",
    "FROM runs WHERE id = ?1", "FROM runs", "INSERT INTO runs (", "ORDER BY id DESC LIMIT ?1) ORDER BY id",
    "PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "SELECT * FROM (SELECT",
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'runs'", "SELECT name FROM pragma_table_info('runs')",
    "UPDATE runs SET verdict = 'interrupted' WHERE verdict = 'running' AND host IS ?1 AND board IS ?2",
    "UPDATE runs SET", "WHERE id = ?", "WHERE lower(board) = lower(?2)", "not an error",
    // A history row's job names and messages, and --history's heading (README, Run history).
    "menu A", "menu B", "menu C", "menu L", "menu R", "menu U L", "menu U S", "menu U W", "test stopped by a key",
    "written at 0x", ": 0x", "to 0x", "bytes loaded", "when (UTC)",
};

// The README's troubleshooting section and the man page's DIAGNOSTICS, as
// a reader sees their text.
std::string readmeTroubleshooting() {
    const std::string readme = readText(fs::path(SourceDir) / "README.md");
    const std::size_t start = readme.find("### Troubleshooting");
    const std::size_t end = readme.find("\n## ", start);
    std::string text = readme.substr(start, end - start);
    std::erase(text, '`');
    return collapsed(text);
}

// groff source as its text reads: escapes resolved, macro arguments joined
// as the macros set them.
std::string manText(const std::string& source) {
    std::string text;
    std::istringstream lines(source);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(".")) {
            const std::size_t blank = line.find(' ');
            const std::string macro = line.substr(1, blank == std::string::npos ? std::string::npos : blank - 1);
            if (blank == std::string::npos) continue;
            std::string args = line.substr(blank + 1);
            if (macro.size() == 2 && macro != "SS" && macro != "SH" && macro != "TP" && macro != "IP") {
                // Alternating fonts: the arguments run together.
                std::string joined;
                bool quoted = false;
                for (const char c : args) {
                    if (c == '"') quoted = !quoted;
                    else if (c != ' ' || quoted) joined += c;
                }
                args = joined;
            }
            line = args;
        }
        for (const auto& [escape, plain] : std::map<std::string, std::string>{
                 {"\\fB", ""}, {"\\fI", ""}, {"\\fR", ""}, {"\\fP", ""}, {"\\&", ""}, {"\\-", "-"}, {"\\(dq", "\""}, {"\\e", "\\"}})
            for (std::size_t at; (at = line.find(escape)) != std::string::npos;) line.replace(at, escape.size(), plain);
        text += line + "\n";
    }
    return collapsed(text);
}

std::string manPageSource() { return readText(fs::path(SourceDir) / "packaging" / "K7qBas_SPI.1"); }

std::string manDiagnostics() {
    const std::string source = manPageSource();
    const std::size_t start = source.find(".SH DIAGNOSTICS");
    const std::size_t end = source.find("\n.SH ", start + 1);
    return manText(source.substr(start, end - start));
}

TEST(Documents, EveryMessageOfTheProgramIsInTheReadmeOrTheManPage) {
    const std::string readme = readmeTroubleshooting();
    const std::string man = manDiagnostics();
    ASSERT_FALSE(readme.empty());
    ASSERT_FALSE(man.empty());
    const std::string help = collapsed(usageText("/data", "/program") + usageText("", ""));
    std::set<std::string> seen;
    int texts = 0;
    for (const fs::path& file : programSources()) {
        for (const std::string& piece : literalPieces(readText(file))) {
            if (!isWords(piece) || NotMessages.contains(piece) || !seen.insert(piece).second) continue;
            if (help.find(piece) != std::string::npos) continue;  // --help is a document itself
            ++texts;
            EXPECT_TRUE(readme.find(piece) != std::string::npos || man.find(piece) != std::string::npos)
                << "\"" << piece << "\" (" << fs::relative(file, SourceDir).string()
                << ") is in neither README.md's troubleshooting section nor K7qBas_SPI.1's DIAGNOSTICS";
        }
    }
    EXPECT_GT(texts, 50) << "the sources were read";
}

// The reading of the sources finds what the program says, wherever it is.
TEST(Documents, TheSourceReadingFindsEveryLiteralPiece) {
    const std::string code = "// \"in a comment\"\n"
                             "f('\"', \"Run \\\"ended\\\" by \" + x); /* \"also a comment\" */\n"
                             "printf(\"K7qBas_SPI --list: %s\\n\", e); g(\"\\x1b[1;5A\", \"a\\tb\");\n";
    EXPECT_EQ(literalPieces(code),
              (std::vector<std::string>{"Run \"ended\" by", "K7qBas_SPI --list:", "", "", "", "[1;5A", "a", "b"}));
}

TEST(Documents, TheManPageLintsCleanAndRendersItsSwitches) {
    const fs::path page = fs::path(SourceDir) / "packaging" / "K7qBas_SPI.1";
    const Captured lint = runCaptured({"groff", "-k", "-man", "-ww", "-z", page.string()}, inheritedEnvironment());
    ASSERT_NE(lint.status, -1) << "groff is missing: scripts/install-deps.sh installs groff-base";
    EXPECT_EQ(lint.status, 0);
    EXPECT_EQ(lint.err, "");
    const std::string source = manPageSource();
    EXPECT_TRUE(std::ranges::none_of(source, [](char c) { return (c > 0 && c < ' ' && c != '\n') || c == 127; }))
        << "a control byte (a \\f written as a form feed) is a stray font change";
    const Captured shown = runCaptured({"groff", "-k", "-man", "-Tutf8", "-P-cbou", page.string()},
                                       inheritedEnvironment());
    const std::string text = collapsed(shown.out);
    EXPECT_NE(text.find("K7qBas_SPI [/C [/COND] | /F [/SURE] [/COND] [/RESET] | /RESET | /MENU] [/BOARD=board]"),
              std::string::npos)
        << text.substr(0, 600);
    EXPECT_EQ(text.find("B/XR"), std::string::npos);
}

// Statements the documents once got wrong, each with what they now say.
TEST(Documents, ClaimsOnceWrongStayRight) {
    const std::string readme = collapsed(readText(fs::path(SourceDir) / "README.md"));
    const std::string man = manText(manPageSource());
    const std::string help = collapsed(usageText("", "/opt/k7q"));
    const struct {
        const char* point;
        const std::string& document;
        const char* wrong;
        const char* right;
    } claims[] = {
        {"a key ends a self-test", readme, "No key cuts these jobs short", "A key pressed during a self-test (1, 4, 8, F, and A's fast test) ends it"},
        {"a key ends a self-test", readme, "the flash short: no key does", "a key ends a self-test"},
        {"a key ends a self-test", man, "", "A key pressed during a self-test (1, 4, 8, F, and the fast test of A) ends the test"},
        {"an argument holding a switch acts as it", readme, "is never taken for another run", "(/RESETX read as /RESET)"},
        {"at most 999 mismatch lines", readme, "after a line per differing address", "for each of the first 999 differing bytes"},
        {"at most 999 mismatch lines", man, "", "for each of the first 999 differing bytes"},
        {"exit status", man, "0 whatever happened, unless", "or 1 when standard output cannot be written"},
        {"exit status", man, "", "with 0, 2 when no board is found or the access library cannot be loaded"},
        {"closing line", man, "", "The line on standard error"},
        {"log lines", man, "", "\"Job not started: message\""},
        {"log lines", man, "", "\"Job not finished: run ended by how\""},
        {"log lines", man, "", "\"Run ended by how\""},
        {"log note", man, "", "Shown for 1.5 s, then the job goes on without its log"},
        {"the library's folder", help, "is looked for there first", "is loaded from the program's folder /opt/k7q only."},
        {"double-dash options", help, "", "Switches, --help, --version and --list may be written in any case"},
    };
    for (const auto& claim : claims) {
        SCOPED_TRACE(claim.point);
        if (*claim.wrong != '\0') {
            EXPECT_EQ(claim.document.find(claim.wrong), std::string::npos) << claim.wrong;
        }
        EXPECT_NE(claim.document.find(claim.right), std::string::npos) << claim.right;
    }
}

// --help is made from the switch table: every switch is there with its
// help, and its lines fit a terminal.
TEST(Documents, HelpShowsEverySwitchOfTheTable) {
    const std::string help = usageText("", "/opt/k7q");
    for (const SwitchHelp& s : KnownSwitches) {
        SCOPED_TRACE(std::string(s.name));
        // A long switch has its help begin on the next line.
        const std::string head = "\n  " + std::string(s.name) + std::string(s.value);
        EXPECT_TRUE(help.find(head + " ") != std::string::npos || help.find(head + "\n") != std::string::npos);
        const std::string firstLine(s.help.substr(0, s.help.find('\n')));
        EXPECT_NE(help.find(firstLine), std::string::npos);
    }
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

}  // namespace
}  // namespace k7q::test
