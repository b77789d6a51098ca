// Only images signed by a trusted key reach the flash, on a workstation that
// trusts keys: signatures and keys made by the minisign command itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/minisign_tool.h"
#include "tests/support/program_run.h"
#include "tests/support/run_captured.h"
#include "tests/support/temp_folder.h"

namespace k7q::test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

// Two team keys trusted on the workstation, and one that is not.
class SignedImages : public ::testing::Test {
public:
    // Makes three key pairs in the secrets folder but copies only team's and second's public keys
    // into the trusted folder, so stranger signs with a real key the workstation does not know.
    // The flash is then erased to 0xFF and copied into blank, which every refused case compares
    // against.
    void SetUp() override {
        fs::create_directories(trusted);
        // Mode 0755 matters: a key folder its group may write is refused outright, as the 0775
        // case in KeysThatCannotBeTrustedStopEveryImageJob shows.
        fs::permissions(trusted, fs::perms(0755));
        team = makeMinisignPair(secrets.path(), "team");
        second = makeMinisignPair(secrets.path(), "second");
        stranger = makeMinisignPair(secrets.path(), "stranger");
        fs::copy_file(team.publicKey, trusted / "team.pub");
        fs::copy_file(second.publicKey, trusted / "second.pub");
        run.trustKeysIn(trusted);
        std::ranges::fill(run.board().flashForTest(), 0xFF);
        blank = flash();
    }

    fs::path image() const { return run.path(run.imageName()); }
    // The signature is looked for under the image's full name with .minisig appended, so an image
    // a.jic has a.jic.minisig beside it.
    fs::path signature() const { return fs::path(image().string() + ".minisig"); }
    // Copies the bytes out, so a saved result such as blank keeps the contents of that moment
    // rather than following later writes.
    std::vector<std::uint8_t> flash() { return {run.board().flashForTest().begin(), run.board().flashForTest().end()}; }
    std::string lastLogLine() const {
        // Gives an empty string when the run logged nothing, so a refused case without a log fails
        // its comparison instead of calling back() on an empty vector.
        const auto lines = run.logLines();
        return lines.empty() ? std::string() : lines.back();
    }

    TempFolder secrets{"k7q_secrets"};
    TempFolder workstation{"k7q_keys"};
    fs::path trusted = workstation / "trusted-keys";
    MinisignPair team, second, stranger;
    ProgramRun run;
    std::vector<std::uint8_t> blank;
};

// Every case starts from a fresh image and an erased flash, lets setUp spoil or omit the
// signature, then runs /F /SURE /ERRORLEVEL. An empty reason expects status 0, the expected image
// in the flash, and an outcome line naming the image's sha256, its key and its trusted comment.
// Any other reason expects status 2, the flash still blank, and the reason in both the log's last
// line and the outcome line.
TEST_F(SignedImages, EachSignatureGetsItsVerdictAndARefusedOneLeavesTheFlashAlone) {
    struct Case {
        const char* what;
        std::function<void(SignedImages&)> setUp;
        std::string reason;  // in the log's "Job not started: ..." line; empty: the update runs
    };
    const std::string name = run.imageName();
    const std::string sig = name + ".minisig";
    const Case cases[] = {
        {"prehashed, by the team's key", [](SignedImages& t) { minisignFile(t.image(), t.team, "release 5"); }, ""},
        {"legacy form", [](SignedImages& t) { minisignFile(t.image(), t.team, "release 5", true); }, ""},
        {"the second trusted key signs",
         [](SignedImages& t) { minisignFile(t.image(), t.second, "release 5"); }, ""},
        {"one byte of the image changed",
         [](SignedImages& t) {
             // The file is signed first and changed afterwards, so the signature is valid only for
             // bytes the file no longer holds; offset 0x1000 lies well inside an image of 0x18000
             // - 255 data bytes.
             minisignFile(t.image(), t.team, "release 5");
             std::fstream f(t.image(), std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(0x1000);
             f.put('\x5A');
         },
         "File " + name + " does not match its signature " + sig + " (key " + team.id + ")"},
        {"one byte changed, legacy form",
         [](SignedImages& t) {
             // This is the form chosen by passing true as the last argument; here the file's last
             // byte is overwritten, so a change at the tail is covered as well as one in the
             // middle.
             minisignFile(t.image(), t.team, "release 5", true);
             std::fstream f(t.image(), std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(-1, std::ios::end);
             f.put('\x00');
         },
         "File " + name + " does not match its signature " + sig + " (key " + team.id + ")"},
        {"trusted comment changed",
         [](SignedImages& t) {
             minisignFile(t.image(), t.team, "release 5");
             std::string text = t.run.fileText(t.signature().filename().string());
             // Both strings have 9 characters, so the file keeps its four-line shape. Only the
             // signature over the trusted comment fails, which gives the trusted-comment reason
             // rather than a malformed one.
             text.replace(text.find("release 5"), 9, "release 6");
             t.run.writeText(t.signature().filename().string(), text);
         },
         "File " + name + ": the trusted comment in " + sig + " does not match its signature"},
        {"a key that is not trusted",
         [](SignedImages& t) { minisignFile(t.image(), t.stranger, "release 5"); },
         "File " + name + " is signed by key " + stranger.id + ", which this workstation does not trust"},
        {"truncated signature",
         [](SignedImages& t) {
             minisignFile(t.image(), t.team, "release 5");
             // Cut to 60 bytes, the file no longer has four lines, which gives the malformed
             // reason expected.
             fs::resize_file(t.signature(), 60);
         },
         "File " + name + ": signature " + sig + " is malformed (not four lines)"},
        {"garbage signature",
         [](SignedImages& t) {
             t.run.writeText(t.signature().filename().string(),
                             "untrusted comment: x\n%%%%\ntrusted comment: release 5\n%%%%\n");
         },
         "File " + name + ": signature " + sig + " is malformed (the signature line is no base64 signature of 74 bytes)"},
        {"signature missing", [](SignedImages&) {}, "File " + name + " has no signature " + sig + " beside it"},
        {"signature is a FIFO", [](SignedImages& t) { ASSERT_EQ(::mkfifo(t.signature().c_str(), 0600), 0); },
         "File " + name + ": signature " + sig + " cannot be read: a FIFO, not a regular file"},
        {"signature is a link to a FIFO",
         [](SignedImages& t) {
             // The FIFO sits in the secrets folder, and only a symbolic link carries the
             // signature's name. The expected reason is the same as for a FIFO under that name, so
             // the link is followed before the file's type is judged.
             ASSERT_EQ(::mkfifo((t.secrets / "fifo").c_str(), 0600), 0);
             fs::create_symlink(t.secrets / "fifo", t.signature());
         },
         "File " + name + ": signature " + sig + " cannot be read: a FIFO, not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both removals take an error_code because on most passes the files are absent. Clearing
        // the old signature also frees the name for mkfifo and create_symlink, which fail on an
        // existing file.
        std::error_code ec;
        fs::remove(signature(), ec);
        fs::remove(secrets / "fifo", ec);
        // A fresh image on each pass undoes the byte changes of earlier cases.
        run.writeImage(sample::JicLayout{.dataLength = 0x18000 - 255}, name);
        std::ranges::fill(run.board().flashForTest(), 0xFF);
        c.setUp(*this);
        // minisign itself agrees wherever it can read the signature.
        if (fs::is_regular_file(signature())) {
            EXPECT_EQ(minisignVerifies(image(), team.publicKey, signature()) ||
                          minisignVerifies(image(), second.publicKey, signature()),
                      c.reason.empty());
        }

        EXPECT_EQ(run.run({"/F", "/SURE", "/ERRORLEVEL"}), "exit");
        if (c.reason.empty()) {
            EXPECT_EQ(run.program().outcome.status, 0) << run.program().outcome.line;
            const auto expected = run.expectedFlash();
            // Only as many bytes as the expected image holds are compared; the erased rest of the
            // chip is not checked here.
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), run.board().flashForTest().begin()));
            EXPECT_THAT(run.program().outcome.line, HasSubstr("image sha256 " + sha256sumOf(image().string()) +
                                                              " signed by key "));
            EXPECT_THAT(run.program().outcome.line, HasSubstr(", trusted comment \"release 5\""));
        } else {
            EXPECT_EQ(run.program().outcome.status, 2);
            EXPECT_EQ(flash(), blank) << "the flash is untouched";
            // The log's last line and the outcome line carry the same reason. The log line adds
            // the image path; the outcome line also starts with the command as typed and ends with
            // the log's path.
            EXPECT_EQ(lastLogLine(), "Job not started: PrgSpi_LoadJIC: " + c.reason + ". Fatal error! (image " +
                                         image().string() + ")");
            EXPECT_EQ(run.program().outcome.line, "K7qBas_SPI /F /SURE /ERRORLEVEL: PrgSpi_LoadJIC: " + c.reason +
                                                      ". Fatal error! (image " + image().string() + "; log " +
                                                      run.path("K7qBas_SPI.log").string() + ")");
        }
    }
}

// Signing with second means the key id in both the outcome line and the JSON record written by
// /OUTCOME must be that key's and not team's. A trusted comment with spaces must come through
// whole in both places.
TEST_F(SignedImages, TheLineAndTheRecordNameTheImageAndItsSigner) {
    minisignFile(image(), second, "FPGA 5C build 412");
    ASSERT_EQ(run.run({"/C", "/OUTCOME=" + (workstation / "run.json").string()}), "exit");
    const std::string sha = sha256sumOf(image().string());
    EXPECT_THAT(run.program().outcome.line,
                HasSubstr("image sha256 " + sha + " signed by key " + second.id +
                          ", trusted comment \"FPGA 5C build 412\""));
    std::ifstream in(workstation / "run.json");
    const nlohmann::json record = nlohmann::json::parse(in);
    EXPECT_EQ(record["image"]["sha256"], sha);
    EXPECT_EQ(record["image"]["signature"]["key_id"], second.id);
    EXPECT_EQ(record["image"]["signature"]["trusted_comment"], "FPGA 5C build 412");
}

// Each case spoils the trusted folder itself while the image carries a good signature by team, so
// the refusal can come only from the keys. /C and /F must both stop with status 2 and an untouched
// flash.
TEST_F(SignedImages, KeysThatCannotBeTrustedStopEveryImageJob) {
    struct Case {
        const char* what;
        std::function<void(SignedImages&)> setUp;
        std::string reason;
    };
    // The third case gives team.pub to user and group 65534 and asserts that chown succeeded,
    // which takes the privilege to change owners. Its reason is checked only up to "belongs to ".
    const Case cases[] = {
        {"group-writable key folder", [](SignedImages& t) { fs::permissions(t.trusted, fs::perms(0775)); },
         "folder " + trusted.string() + " is writable by its group (mode 0775): chmod go-w " + trusted.string()},
        {"key file that does not parse", [](SignedImages& t) { std::ofstream(t.trusted / "notes.txt") << "hello\n"; },
         "file " + (trusted / "notes.txt").string() +
             " is no minisign public key (not two lines): put the key file minisign -G wrote there, or remove it"},
        {"key file of another user",
         [](SignedImages& t) { ASSERT_EQ(::chown((t.trusted / "team.pub").c_str(), 65534, 65534), 0); },
         "file " + (trusted / "team.pub").string() + " belongs to "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        minisignFile(image(), team, "release 5");
        c.setUp(*this);
        for (const char* job : {"/C", "/F"}) {
            EXPECT_EQ(run.run({job, "/SURE", "/ERRORLEVEL"}), "exit");
            EXPECT_EQ(run.program().outcome.status, 2);
            EXPECT_THAT(lastLogLine(), HasSubstr("Job not started: PrgSpi_LoadJIC: Trusted keys: " + c.reason));
            EXPECT_THAT(lastLogLine(), HasSubstr("(trusted keys " + trusted.string() + ")"));
            EXPECT_EQ(flash(), blank);
        }
        // Rebuilds the folder with mode 0755 and team.pub alone for the next case. second.pub is
        // not copied back, and no later case needs it, since each signs with team.
        fs::remove_all(trusted);
        fs::create_directories(trusted);
        fs::permissions(trusted, fs::perms(0755));
        fs::copy_file(team.publicKey, trusted / "team.pub");
    }
}

// For each image entry the keys are the entry itself, Enter to dismiss the refusal box, and Q to
// leave the menu. The flash stays blank and the outcome names nothing that changed it.
TEST_F(SignedImages, TheMenuRefusesImageEntriesForAnUnsignedImage) {
    for (const char* entry : {"B", "A", "L", "C"}) {
        SCOPED_TRACE(entry);
        run.keys().type(entry);
        run.keys().type("\r");  // the message box
        run.keys().type("Q");
        EXPECT_EQ(run.run({"/MENU"}), "exit");
        EXPECT_EQ(flash(), blank);
        EXPECT_TRUE(run.sawText("File " + run.imageName() + " has no signature " + run.imageName() + ".minisig"));
        EXPECT_EQ(run.program().outcome.flashChangedBy, "");
    }
    // Signed, B programs and checks.
    minisignFile(image(), team, "release 5");
    // Once the image is signed no box appears, so B and Q alone suffice, and B leaves the expected
    // image in the flash.
    run.keys().type("B");
    run.keys().type("Q");
    EXPECT_EQ(run.run({"/MENU"}), "exit");
    const auto expected = run.expectedFlash();
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), run.board().flashForTest().begin()));
}

// User 1000 is refused both L and W, so each prompt gets a bare Enter, while root types IN.BIN at
// 100 for L and 00 for W. Root ends with 0x00 at address 0 from W and 0x11 at 0x100 from the
// loaded bytes; the refused user leaves both at 0xFF.
TEST_F(SignedImages, DumpWritesAreRootsAloneWhereKeysAreTrusted) {
    minisignFile(image(), team, "release 5");
    const std::string refusal = "W, L refused: only root writes raw bytes where signed images are required";
    struct Case {
        uid_t user;
        bool allowed;
    };
    for (const Case c : {Case{1000, false}, Case{0, true}}) {
        SCOPED_TRACE(c.user);
        std::ranges::fill(run.board().flashForTest(), 0xFF);
        run.writeText("IN.BIN", std::string(4, '\x11'));
        run.runAsUser(c.user);
        // L of IN.BIN at 0x100 (which erases sector 0 first), then W of 00 at 0.
        run.keys().type("U");
        run.keys().type("L");
        run.keys().type(c.allowed ? "IN.BIN\r100\r" : "\r");
        run.keys().type("W");
        run.keys().type(c.allowed ? "00\r" : "\r");
        run.keys().type("Q");
        run.keys().type("Q");
        EXPECT_EQ(run.run({"/MENU"}), "exit");
        EXPECT_EQ(run.sawText(refusal), !c.allowed);
        EXPECT_EQ(run.board().flashForTest()[0], c.allowed ? 0x00 : 0xFF);
        EXPECT_EQ(run.board().flashForTest()[0x100], c.allowed ? 0x11 : 0xFF);
    }
}

TEST_F(SignedImages, WithoutKeysNoSignatureIsRead) {
    // An empty key folder trusts nothing: a signature file that would hang a
    // reader is never opened.
    fs::remove(trusted / "team.pub");
    fs::remove(trusted / "second.pub");
    // A FIFO under the signature's name would block any read, so a run that reaches status 0 with
    // the signature recorded as "unsigned" shows the FIFO was never opened.
    ASSERT_EQ(::mkfifo(signature().c_str(), 0600), 0);
    EXPECT_EQ(run.run({"/F", "/SURE", "/ERRORLEVEL", "/OUTCOME=" + (workstation / "run.json").string()}), "exit");
    EXPECT_EQ(run.program().outcome.status, 0) << run.program().outcome.line;
    EXPECT_THAT(run.program().outcome.line,
                ::testing::EndsWith(": Data FPGA OK (log " + run.path("K7qBas_SPI.log").string() + ")"));
    std::ifstream in(workstation / "run.json");
    EXPECT_EQ(nlohmann::json::parse(in)["image"]["signature"], "unsigned");
}

}  // namespace
}  // namespace k7q::test
