// The built program as a script drives it: unknown switches, the image named
// on the command line and the run's record, read back with a JSON parser.
// Standard output is not a terminal (the plain transcript); keys come on
// standard input.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/bin_dir.h"
#include "tests/support/program_process.h"
#include "tests/support/program_run.h"
#include "tests/support/run_captured.h"
#include "tests/support/temp_folder.h"
#include "tools/jic_sample.h"

namespace k7q::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The program, the simulated library and its settings in a folder of their
// own; the image lies in a folder with a blank in its name, and no
// configuration file names it unless a test writes one.
class Scripting : public ::testing::Test {
public:
    // Each test starts with the program, the simulated library and its settings copied from the
    // build folder, and the sample image written in the folder whose name has a blank.
    void SetUp() override {
        fs::create_directories(programFolder);
        for (const char* name : {"K7qBas_SPI", "libPCIAccessDll.so", "K7qSim.ini"})
            fs::copy_file(fs::path(BinDir) / name, programFolder / name);
        fs::create_directories(imageFolder);
        // The sample image whose bytes the flash checks compare against.
        image = sample::makeJic({.dataLength = 0x8000 - 255});
        ASSERT_TRUE(sample::writeFile(imagePath(), image.bytes));
    }

    // The image in the folder with a blank, named by the command-line cases.
    fs::path imagePath() const { return imageFolder / "K7qBase_5C.jic"; }
    // Takes the arguments by value and puts the program's full path in front, so the result can be
    // run as it stands.
    std::vector<std::string> argv(std::vector<std::string> args) const {
        args.insert(args.begin(), (programFolder / "K7qBas_SPI").string());
        return args;
    }
    // The simulated board's flash; its absence after a run shows the board was never opened.
    fs::path flashPath() const { return programFolder / "K7qSim_flash.bin"; }
    // The run's log split on CRLF, the line ending the log is written with.
    std::vector<std::string> log() const { return crlfLines(fileBytes(programFolder / "K7qBas_SPI.log")); }
    // Appends to the settings file; SetUp copied it fresh, so a setting lasts only until it is
    // copied again.
    void simSetting(const std::string& line) const {
        std::ofstream(programFolder / "K7qSim.ini", std::ios::app) << line << "\n";
    }
    // Places a second copy of the image beside the program and a configuration naming it with an
    // empty folder, so runs that use the configuration read that copy rather than the one in "fpga
    // images".
    void writeCfg() const {
        ASSERT_TRUE(sample::writeFile(programFolder / "K7qBase_5C.jic", image.bytes));
        ASSERT_TRUE(sample::writeText(programFolder / "K7qBas_SPI.cfg", sample::cfgText("", "K7qBase_5C.jic")));
    }
    // The flash must be longer than the image, start with the image's bytes exactly, and hold 0xFF
    // just past them, so nothing was written beyond the image.
    bool flashHoldsImage() const {
        const auto expected = expectedFlashFor(image);
        const std::string flash = fileBytes(flashPath());
        return flash.size() > expected.size() &&
               std::equal(expected.begin(), expected.end(), flash.begin(),
                          [](std::uint8_t e, char f) { return e == static_cast<std::uint8_t>(f); }) &&
               static_cast<std::uint8_t>(flash[expected.size()]) == 0xFF;
    }
    // The flash holds the image, or the image but for one bit.
    void imageInFlash(bool damaged = false) const {
        // 16 MiB of 0xFF stands for an erased flash, with the image copied to its start.
        std::vector<std::uint8_t> flash(16 * 1024 * 1024, 0xFF);
        const auto expected = expectedFlashFor(image);
        std::copy(expected.begin(), expected.end(), flash.begin());
        // XOR with 0x04 flips one bit of byte 0x1234: one byte differs, which the record case
        // "errors" counts as 1.
        if (damaged) flash[0x1234] ^= 0x04;
        ASSERT_TRUE(sample::writeFile(flashPath(), flash));
    }

    // Members are built in order of declaration: root comes first because both folders are built
    // from its path.
    TempFolder root{"k7q_script"};
    fs::path programFolder = root / "program";
    fs::path imageFolder = root / "fpga images";
    sample::Jic image;
};

TEST_F(Scripting, UnderErrorLevelAnUnknownSwitchEndsTheRunBeforeTheBoardIsTouched) {
    writeCfg();
    struct Case {
        std::vector<std::string> args;
        std::string named;  // what the line names
        bool logged;        // a /C or /F run: its log says it never started
    };
    const Case cases[] = {
        {{"/F/SURE", "/ERRORLEVEL"}, "/F/SURE", false},
        {{"/CHECK", "/ERRORLEVEL"}, "/CHECK", false},
        {{"-h", "/ERRORLEVEL"}, "-h", false},
        {{"/?", "/errorlevel"}, "/?", false},
        {{"/C", "/X", "/ERRORLEVEL"}, "/X", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named);
        // Removed for each case, so a log found afterwards can only come from this case.
        fs::remove(programFolder / "K7qBas_SPI.log");
        // "Y" would confirm an update, so a flash that stays absent shows the switch ended the run
        // before any question or board access.
        ProgramProcess run(argv(c.args), {.keys = "Y\r"});
        ASSERT_TRUE(run.wait()) << run.output();
        EXPECT_EQ(run.exitStatus(), 2);
        EXPECT_EQ(run.lastErrorLine(), "K7qBas_SPI: unknown switch " + c.named + " (K7qBas_SPI --help lists them)");
        EXPECT_FALSE(fs::exists(flashPath())) << "the simulated board was opened";
        // Only the case with a standalone /C writes a log; "/F/SURE" and "/CHECK" do not count as
        // /F or /C here.
        if (c.logged) {
            // The log's Command line keeps the unknown switch and /ERRORLEVEL, and ends with a
            // blank.
            EXPECT_EQ(log(), (std::vector<std::string>{"Command: /C /X /ERRORLEVEL ", " ",
                                                       "Job not started: unknown switch /X (K7qBas_SPI --help "
                                                       "lists them)"}));
        } else {
            EXPECT_FALSE(fs::exists(programFolder / "K7qBas_SPI.log"));
        }
    }
}

// Without /ERRORLEVEL the unknown switch is passed over: the status screen runs, the exit status
// is 0 and the line names the switch as ignored.
TEST_F(Scripting, WithoutErrorLevelAnUnknownSwitchIsMatchedAsEverAndNamed) {
    writeCfg();
    ProgramProcess run(argv({"/X"}), {});
    ASSERT_TRUE(run.wait()) << run.output();
    EXPECT_EQ(run.exitStatus(), 0);
    EXPECT_NE(run.output().find(" K7qBas_SPI /RESET  -> XT Bus Reset (Apply new FPGA)"), std::string::npos)
        << "the status screen";
    EXPECT_EQ(run.lastErrorLine(), "K7qBas_SPI /X: status screen closed, no job run (unknown switch /X ignored)");
}

// The jobs find a switch's text inside any argument; the line says what the
// run did with such an argument instead of calling it ignored.
TEST_F(Scripting, WithoutErrorLevelAnArgumentHoldingASwitchIsNamedAsReadSo) {
    writeCfg();
    ProgramProcess reset(argv({"/RESETX"}), {});
    ASSERT_TRUE(reset.wait()) << reset.output();
    EXPECT_EQ(reset.exitStatus(), 0);
    // The note says how the argument was read; the run did the reset.
    EXPECT_EQ(reset.lastErrorLine(), "K7qBas_SPI /RESETX: XT Bus Reset done (/RESETX read as /RESET)");
    ProgramProcess mixed(argv({"/X", "/F/SURE", "-h"}), {});
    ASSERT_TRUE(mixed.wait()) << mixed.output();
    // The line's arguments are in upper case ("-H"), while the note keeps each one as given
    // ("-h"); an argument containing "/SURE" is reported as read as /SURE.
    EXPECT_EQ(mixed.lastErrorLine(), "K7qBas_SPI /X /F/SURE -H: status screen closed, no job run (unknown switches "
                                     "/X, -h ignored; /F/SURE read as /SURE)");
}

// A value that cannot be used is a usage error found before the board is
// touched, not after a job a script would then count as failed.
TEST_F(Scripting, AnUnusableValueEndsTheRunBeforeTheBoardIsTouched) {
    writeCfg();
    // A file in a folder that does not exist, to be refused at the start.
    const fs::path missing = root / "no such folder" / "r.json";
    const struct {
        std::string arg;
        std::string problem;
    } cases[] = {
        {"/OUTCOME=", "/OUTCOME= names no file"},
        {"/OUTCOME=" + root.path().string(), "/OUTCOME=" + root.path().string() + " names a folder, not a file"},
        {"/OUTCOME=" + missing.string(),
         "/OUTCOME=" + missing.string() + ": folder " + missing.parent_path().string() + " not found"},
        {"/IMAGE=", "/IMAGE= names no image"},
        {"/board=", "/BOARD= names no board"},
    };
    for (const auto& c : cases) {
        // With and without /ERRORLEVEL, the line, the log and the untouched board are the same;
        // only the exit status differs, 2 or 0.
        for (const bool errorLevel : {true, false}) {
            SCOPED_TRACE(c.arg + (errorLevel ? " /ERRORLEVEL" : ""));
            std::vector<std::string> args{"/F", "/SURE", c.arg};
            if (errorLevel) args.push_back("/ERRORLEVEL");
            ProgramProcess run(argv(args), {});
            ASSERT_TRUE(run.wait()) << run.output();
            EXPECT_EQ(run.exitStatus(), errorLevel ? 2 : 0);
            EXPECT_EQ(run.lastErrorLine(), "K7qBas_SPI: " + c.problem + " (K7qBas_SPI --help lists the switches)");
            EXPECT_FALSE(fs::exists(flashPath())) << "the simulated board was opened";
            // The Command line leaves out the refused argument: "/F /SURE" plus "/ERRORLEVEL " or
            // a single blank.
            EXPECT_EQ(log(), (std::vector<std::string>{
                                 "Command: /F /SURE" + std::string(errorLevel ? " /ERRORLEVEL " : " "), " ",
                                 "Job not started: " + c.problem + " (K7qBas_SPI --help lists the switches)"}));
        }
    }
}

// The double-dash options are case-free like the switches: --HELP answers,
// it is not a known switch that does nothing.
TEST_F(Scripting, DoubleDashOptionsAnswerInAnyCase) {
    // --HELP with /ERRORLEVEL still exits 0, with help on standard output and nothing on standard
    // error.
    ProgramProcess help(argv({"--HELP", "/ERRORLEVEL"}), {});
    ASSERT_TRUE(help.wait()) << help.errors();
    EXPECT_EQ(help.exitStatus(), 0);
    EXPECT_EQ(help.output().rfind("Usage: K7qBas_SPI [switch...]\n", 0), 0u) << help.output();
    EXPECT_EQ(help.errors(), "");
    ProgramProcess version(argv({"--Version"}), {});
    ASSERT_TRUE(version.wait());
    EXPECT_EQ(version.output(), "K7qBas_SPI 1.5\n");
    ProgramProcess list(argv({"--LIST"}), {});
    ASSERT_TRUE(list.wait());
    EXPECT_EQ(list.exitStatus(), 0) << list.errors();
    // One line per board the simulated library offers, showing its address and the RbfID it runs.
    EXPECT_EQ(list.output(), "0 0000:01:00.0 running RbfID 0x00\n");
    // None of the double-dash options writes a log.
    EXPECT_FALSE(fs::exists(programFolder / "K7qBas_SPI.log"));
}

// What stands under the configuration's or the image's name is said when it
// is no file: the fatal message's "not found" would send the operator
// looking for a missing file.
TEST_F(Scripting, AConfigurationOrImageThatIsNoFileIsNamedForWhatItIs) {
    // A FIFO stands where the configuration should be; the line names it as a FIFO and still
    // carries the usual fatal message.
    ASSERT_EQ(::mkfifo((programFolder / "K7qBas_SPI.cfg").c_str(), 0600), 0);
    ProgramProcess cfg(argv({"/C"}), {.keys = "\r"});
    ASSERT_TRUE(cfg.wait()) << cfg.output();
    EXPECT_EQ(cfg.lastErrorLine(), "K7qBas_SPI /C: K7qBas_SPI.cfg File not found. Fatal error! (configuration file " +
                                       (programFolder / "K7qBas_SPI.cfg").string() +
                                       ": a FIFO, not a regular file; log " +
                                       (programFolder / "K7qBas_SPI.log").string() + ")");
    // The FIFO is removed so the configuration can be written as a regular file in its place.
    fs::remove(programFolder / "K7qBas_SPI.cfg");
    ASSERT_TRUE(sample::writeText(programFolder / "K7qBas_SPI.cfg", sample::cfgText("", "K7qBase_5C.jic")));
    // A directory now stands under the image's name beside the program.
    fs::create_directory(programFolder / "K7qBase_5C.jic");
    ProgramProcess image(argv({"/C"}), {.keys = "\r"});
    ASSERT_TRUE(image.wait()) << image.output();
    EXPECT_EQ(image.lastErrorLine(),
              "K7qBas_SPI /C: PrgSpi_LoadJIC: File K7qBase_5C.jic not found. Fatal error! (image " +
                  (programFolder / "K7qBase_5C.jic").string() + ": a directory, not a regular file; log " +
                  (programFolder / "K7qBas_SPI.log").string() + ")");
}

// Absolute, relative to the shell's folder, and with a blank quoted by the
// shell: the flash holds that image, and no configuration file is read.
TEST_F(Scripting, TheImageOnTheCommandLineIsTheOneProgrammed) {
    // Each case runs a full /F /SURE update with the image named on the command line from a
    // different working folder.
    struct Case {
        const char* what;
        std::vector<std::string> command;
        fs::path workDir;
    };
    const std::string program = (programFolder / "K7qBas_SPI").string();
    const Case cases[] = {
        {"absolute", {program, "/F", "/SURE", "/IMAGE=" + imagePath().string(), "/ERRORLEVEL"}, root.path()},
        {"relative", {program, "/ERRORLEVEL", "/image=../../fpga images/K7qBase_5C.jic", "/F", "/SURE"},
         programFolder / "elsewhere"},
        {"quoted by the shell",
         {"/bin/sh", "-c", "\"$0\" /F /SURE /IMAGE=\"fpga images/K7qBase_5C.jic\" /ERRORLEVEL", program},
         root.path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The "relative" case's folder does not exist until it is made here.
        fs::create_directories(c.workDir);
        // Removing the flash means flashHoldsImage can only be satisfied by this case's own run.
        fs::remove(flashPath());
        ProgramProcess run(c.command, {.keys = "x", .workDir = c.workDir.string()});
        ASSERT_TRUE(run.wait()) << run.output();
        EXPECT_EQ(run.exitStatus(), 0) << run.errors();
        EXPECT_TRUE(flashHoldsImage());
        // No test step writes a configuration here, and the run does not create one either.
        EXPECT_FALSE(fs::exists(programFolder / "K7qBas_SPI.cfg"));
        const auto lines = log();
        // The log names the image's folder and file as given on the command line.
        EXPECT_NE(std::find(lines.begin(), lines.end(), "  FPGA Path for Update: " + imageFolder.string()), lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "  FPGA Filename for Update: K7qBase_5C.jic"), lines.end());
        // The line before the log's last carries the verdict.
        EXPECT_EQ(lines.end()[-2], "  Data FPGA OK");
    }
}

TEST_F(Scripting, TheImageOnTheCommandLineIsShownOnTheStatusScreenAndInTheMenu) {
    {
        // The status screen run, with only /IMAGE= given.
        ProgramProcess run(argv({"/IMAGE=" + imagePath().string()}), {});
        ASSERT_TRUE(run.wait()) << run.output();
        const std::string out = run.output();
        EXPECT_NE(out.find(" FPGA Path for Update........: " + imageFolder.string()), std::string::npos) << out;
        EXPECT_NE(out.find(" FPGA Filename for Update....: K7qBase_5C.jic"), std::string::npos) << out;
    }
    ProgramProcess menu(argv({"/MENU", "/IMAGE=" + imagePath().string()}), {});
    ASSERT_TRUE(menu.wait()) << menu.output();
    const std::string out = menu.output();
    // The transcript puts each value, placed in column 41, on a line of its own.
    const std::string column41(40, ' ');
    // Each value is preceded by 40 blanks, placing it in column 41, and followed by a line end.
    EXPECT_NE(out.find("\n" + column41 + imageFolder.string() + "\n" + column41 + "K7qBase_5C.jic\n"),
              std::string::npos)
        << out;
}

TEST_F(Scripting, AMissingOrMisnamedImageOnTheCommandLineIsFatal) {
    struct Case {
        const char* given;
        std::string screen;  // the fatal message
        std::string line;    // standard error's line
    };
    // Relative to the working folder root, the name resolves to root/K7qBase_5C.jic, which does
    // not exist; the image lies in "fpga images".
    const fs::path missing = root / "K7qBase_5C.jic";
    const Case cases[] = {
        {"K7qBase_5C.jic", "PrgSpi_LoadJIC: File K7qBase_5C.jic not found. Fatal error!",
         "K7qBas_SPI /C /ERRORLEVEL: PrgSpi_LoadJIC: File K7qBase_5C.jic not found. Fatal error! (image " +
             missing.string()},
        {"K7qBase_5C.JIC", "No Valid JIC file name - Abort",
         "K7qBas_SPI /C /ERRORLEVEL: No Valid JIC file name - Abort (file name \"K7qBase_5C.JIC\" given by /IMAGE= "
         "has no \".jic\" in lower case"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        ProgramProcess run(argv({"/C", "/IMAGE=" + std::string(c.given), "/ERRORLEVEL"}),
                           {.workDir = root.path().string()});
        ASSERT_TRUE(run.wait()) << run.output();
        EXPECT_EQ(run.exitStatus(), 2);
        EXPECT_NE(run.output().find(c.screen), std::string::npos) << run.output();
        // Only the start of the line is compared, because it goes on with the log note.
        EXPECT_EQ(run.lastErrorLine().rfind(c.line, 0), 0u) << run.lastErrorLine();
        EXPECT_FALSE(fs::exists(flashPath()));
    }
}

// ---- the run's record ----------------------------------------------------------

json readRecord(const fs::path& path) {
    // parse with exceptions off returns a discarded value for bad or truncated JSON, which the
    // tests' is_object checks reject.
    std::ifstream in(path);
    return json::parse(in, nullptr, false);
}

// Eighteen names; the tests compare the record's size with this count, so a record with an extra
// field fails too.
constexpr const char* RecordFields[] = {"program", "version", "command", "host",    "user",    "pid",
                                        "board",   "job",     "image",   "running_id_before",  "verdict",
                                        "errors",  "message", "log",     "started", "seconds", "status",
                                        "history"};

TEST_F(Scripting, EveryEndingLeavesARecordWithEveryField) {
    writeCfg();
    struct Case {
        const char* verdict;
        std::vector<std::string> args;
        const char* keys;
        void (*setUp)(const Scripting&);
        const char* job;
        int status;
        // null where the record is expected to hold no error count.
        json errors;
        std::string message;
    };
    // Expected both as the record's message and, with the command and log note, as the line on
    // standard error.
    const std::string skipped = "Data FPGA OK, programming skipped: the board already runs RbfID 0x5C";
    const Case cases[] = {
        {"ok", {"/F", "/SURE"}, "x", nullptr, "update", 0, 0, "Data FPGA OK"},
        {"errors", {"/C"}, "\r", [](const Scripting& t) { t.imageInFlash(true); }, "check", 1, 1, "Data FPGA Error:1"},
        {"skipped", {"/F", "/SURE", "/COND"}, "x",
         [](const Scripting& t) {
             t.imageInFlash();
             t.simSetting("running_id = 5C");
         },
         "update", 0, 0, skipped},
        {"not started", {"/C"}, "x", [](const Scripting& t) { fs::remove(t.programFolder / "K7qBase_5C.jic"); },
         "check", 2, nullptr, "PrgSpi_LoadJIC: File K7qBase_5C.jic not found. Fatal error!"},
        {"refused", {"/C", "/X"}, "", nullptr, "check", 2, nullptr,
         "unknown switch /X (K7qBas_SPI --help lists them)"},
        {"user abort", {"/F"}, "N\r", nullptr, "update", 3, nullptr, "User Abort"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verdict);
        // Written again for each case, so the image the "not started" case removes is back for the
        // cases after it.
        writeCfg();
        // The settings are copied again so the running_id that "skipped" appends does not reach
        // the later cases.
        fs::copy_file(fs::path(BinDir) / "K7qSim.ini", programFolder / "K7qSim.ini",
                      fs::copy_options::overwrite_existing);
        if (c.setUp) c.setUp(*this);
        std::vector<std::string> args = c.args;
        args.push_back("/ERRORLEVEL");
        // The relative name resolves from the working folder root, not from the program's folder.
        args.push_back("/OUTCOME=records/run.json");  // from the shell's folder
        // The folder has to exist: a missing folder is a usage error found before the board.
        fs::create_directories(root / "records");
        ProgramProcess run(argv(args), {.keys = c.keys, .workDir = root.path().string()});
        ASSERT_TRUE(run.wait()) << run.output();
        EXPECT_EQ(run.exitStatus(), c.status) << run.errors();
        if (std::string(c.verdict) == "skipped") {
            EXPECT_EQ(run.lastErrorLine(), "K7qBas_SPI /F /SURE /COND /ERRORLEVEL: " + skipped + " (log " +
                                               (programFolder / "K7qBas_SPI.log").string() + ")");
        }

        const json record = readRecord(root / "records" / "run.json");
        ASSERT_TRUE(record.is_object()) << fileBytes(root / "records" / "run.json");
        for (const char* field : RecordFields) EXPECT_TRUE(record.contains(field)) << field;
        // Together with the loop above, the record holds exactly the listed fields.
        EXPECT_EQ(record.size(), std::size(RecordFields));
        EXPECT_EQ(record["program"], "K7qBas_SPI");
        EXPECT_EQ(record["version"], "1.5");
        std::string command = "K7qBas_SPI";
        for (const auto& a : args) command += " " + a;
        EXPECT_EQ(record["command"], command);
        // The simulated board's own address once a board was opened; none before.
        EXPECT_EQ(record["board"], c.status == 2 ? json(nullptr) : json("0000:01:00.0"));
        EXPECT_EQ(record["verdict"], c.verdict);
        EXPECT_EQ(record["status"], c.status);
        EXPECT_EQ(record["job"], c.job);
        EXPECT_EQ(record["errors"], c.errors);
        EXPECT_EQ(record["message"], c.message);
        // The start time as UTC in the form 2000-01-01T00:00:00Z.
        EXPECT_TRUE(std::regex_match(record["started"].get<std::string>(),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
            << record["started"];
        EXPECT_TRUE(record["seconds"].is_number());
        EXPECT_TRUE(record["host"].is_string());
        EXPECT_TRUE(record["user"].is_string());
        EXPECT_TRUE(record["pid"].is_number_integer());
        EXPECT_EQ(record["history"], nullptr) << "the history was written";
        const bool refused = std::string(c.verdict) == "refused";
        // The refused run ended before any image was named, so the whole field is null.
        if (refused) {
            EXPECT_EQ(record["image"], nullptr) << "refused before the image was named";
        } else {
            const json& image = record["image"];
            EXPECT_EQ(image["path"], (programFolder / "K7qBase_5C.jic").string());
            EXPECT_EQ(image["rbf_id"], "0x5C");
            // The image file was removed, so the path and RbfID are filled without reading it,
            // while size, date and hash are null.
            if (std::string(c.verdict) == "not started") {
                EXPECT_EQ(image["bytes"], nullptr);
                EXPECT_EQ(image["date"], nullptr);
                EXPECT_EQ(image["sha256"], nullptr);
            } else {
                EXPECT_EQ(image["bytes"], this->image.bytes.size());
                EXPECT_TRUE(image["date"].is_string());
                EXPECT_EQ(image["sha256"], sha256sumOf(programFolder / "K7qBase_5C.jic"));
            }
        }
        // 0x5C when the simulated board was set to run it, 0x00 otherwise; null when the run ended
        // before the board was read.
        const bool boardRead = std::string(c.verdict) != "not started" && !refused;
        EXPECT_EQ(record["running_id_before"],
                  boardRead ? json(std::string(c.verdict) == "skipped" ? "0x5C" : "0x00") : json(nullptr));
        EXPECT_EQ(record["log"], (programFolder / "K7qBas_SPI.log").string()) << "a /C or /F run always writes it";
    }
}

TEST_F(Scripting, ASignalEndingIsRecordedWithItsStatus) {
    writeCfg();
    const fs::path target = root / "run.json";
    // No /SURE, so the run waits at its question; standard input stays open so the question does
    // not end early.
    ProgramProcess run(argv({"/F", "/OUTCOME=" + target.string()}), {.keepInputOpen = true});
    ASSERT_TRUE(run.waitForOutput("Reflash - Do you want to continue [Y to continue]")) << run.output();
    run.sendSignal(SIGTERM);
    ASSERT_TRUE(run.wait(std::chrono::seconds(20)));
    // Without /ERRORLEVEL the process ends by the signal itself, yet the record still holds status
    // 4.
    EXPECT_EQ(run.endingSignal(), SIGTERM) << "no /ERRORLEVEL: ended as the signal asks";
    const json record = readRecord(target);
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record["verdict"], "signal");
    EXPECT_EQ(record["status"], 4);
    EXPECT_EQ(record["message"], "job not finished, run ended by signal SIGTERM");
}

// A name the file system refuses is found only when the record is written
// (a path refused at the start is a usage error, above).
TEST_F(Scripting, ARecordThatCannotBeWrittenIsSaidAndTheRunFails) {
    // The flash holds the image, so the check itself succeeds.
    writeCfg();
    imageInFlash();
    // A file name of more than 300 characters, which the file system refuses only when the record
    // is written.
    const fs::path target = root / ("run" + std::string(300, 'x') + ".json");
    ProgramProcess run(argv({"/C", "/ERRORLEVEL", "/OUTCOME=" + target.string()}), {.keys = "x"});
    ASSERT_TRUE(run.wait()) << run.output();
    // Exit status 2 even though the check succeeded, because the record is missing.
    EXPECT_EQ(run.exitStatus(), 2) << "a success without its record is no success for the script";
    const std::string line = run.lastErrorLine();
    EXPECT_EQ(line.rfind("K7qBas_SPI /C /ERRORLEVEL: Data FPGA OK (log ", 0), 0u) << line;
    // The line keeps the verdict and the log note and adds the record note at its end, with the
    // system's error text.
    EXPECT_TRUE(line.ends_with(" (record " + target.string() + " NOT written: File name too long)")) << line;
}

TEST_F(Scripting, AnArgumentThatIsNoUtf8StillGivesARecord) {
    writeCfg();
    const fs::path target = root / "run.json";
    // Two bytes that are not valid UTF-8 inside an unknown switch; without /ERRORLEVEL the run
    // still shows the status screen and exits 0.
    ProgramProcess run(argv({"/X\xff\xfe", "/OUTCOME=" + target.string()}), {});
    ASSERT_TRUE(run.wait()) << run.output();
    EXPECT_EQ(run.exitStatus(), 0) << run.errors();
    const json record = readRecord(target);
    ASSERT_TRUE(record.is_object()) << fileBytes(target);
    // Each invalid byte becomes U+FFFD in the record's command, so the record stays valid JSON.
    EXPECT_EQ(record["command"], "K7qBas_SPI /X\uFFFD\uFFFD /OUTCOME=" + target.string());
}

// The rename puts a new file in place.
ino_t inodeOf(const fs::path& path) {
    // Gives 0 when the file cannot be stat'ed, e.g. before the first record exists.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Killed at the moment its temporary file appears, again and again: whoever
// reads the record finds the last whole one, never a piece, and no killed
// writer's temporary outlives the next run.
TEST_F(Scripting, ARecordIsNeverHalfWritten) {
    writeCfg();
    const fs::path target = root / "run.json";
    // An older record is in place, so any attempt whose kill lands before the rename must leave
    // this one readable.
    ASSERT_TRUE(sample::writeText(target, "{\"program\": \"K7qBas_SPI\", \"old\": true}\n"));
    // Long unknown arguments (no /ERRORLEVEL: the status screen) make a
    // record of some megabytes that takes a while to write.
    std::vector<std::string> args{"/OUTCOME=" + target.string()};
    // Twelve arguments of 100000 characters each make the command, and with it the record, more
    // than 1.2 MB long.
    for (int i = 0; i < 12; ++i) args.push_back("/X" + std::string(100000, static_cast<char>('a' + i)));
    int caught = 0;
    for (int attempt = 0; attempt < 6; ++attempt) {
        // A changed inode means a rename has put a new record in place.
        const ino_t before = inodeOf(target);
        ProgramProcess run(argv(args), {});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool killed = false;
        // Until the kill, or the new record is in place.
        while (!killed && std::chrono::steady_clock::now() < deadline && inodeOf(target) == before) {
            DIR* folder = ::opendir(root.path().c_str());
            ASSERT_NE(folder, nullptr);
            while (const dirent* entry = ::readdir(folder)) {
                if (std::string(entry->d_name).starts_with(".run.json.")) {
                    run.sendSignal(SIGKILL);
                    killed = true;
                    break;
                }
            }
            ::closedir(folder);
        }
        ASSERT_TRUE(run.wait());
        // Counts only the runs that a kill really ended; a run may finish before the temporary
        // file is seen.
        caught += killed && run.endingSignal() == SIGKILL ? 1 : 0;
        const json record = readRecord(target);
        // Whether killed or not, the record must parse: the old one or a whole new one, never a
        // part.
        ASSERT_TRUE(record.is_object()) << "attempt " << attempt << ": " << fileBytes(target).substr(0, 200);
        EXPECT_EQ(record["program"], "K7qBas_SPI");
    }
    // One run to its end: the new record replaces the old.
    ProgramProcess whole(argv(args), {});
    ASSERT_TRUE(whole.wait());
    const json record = readRecord(target);
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record["verdict"], "ok");
    // The command holds "K7qBas_SPI", one blank before each of the 13 arguments and the arguments'
    // own characters.
    EXPECT_EQ(record["command"].get<std::string>().size(), std::string("K7qBas_SPI").size() + args.size() +
                                                                [&] {
                                                                    std::size_t n = 0;
                                                                    for (const auto& a : args) n += a.size();
                                                                    return n;
                                                                }());
    // Each run removed what the killed ones before it left.
    for (const auto& entry : fs::directory_iterator(root.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".run.json.")) << entry.path();
    // Reports how many kills landed in the test's output; the test does not require any.
    RecordProperty("killed_mid_write", caught);
}

// The sample image tool answers help with usage on standard output, refuses unknown options with
// status 2 and makes nothing, and makes an image when given a folder and an RbfID.
TEST(SampleJic, HelpIsAnsweredAndOptionsNeverBecomeFolders) {
    const std::string tool = (fs::path(ToolsDir) / "sample_jic").string();
    const TempFolder here("k7q_sample");
    for (const char* help : {"--help", "-h"}) {
        SCOPED_TRACE(help);
        const Captured run = runCaptured({tool, help}, inheritedEnvironment(), here.path().string());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out.rfind("usage: ", 0), 0u) << run.out;
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--force"}, {"-x", "A3"}, {"out", "--verbose"}}) {
        SCOPED_TRACE(args.front());
        std::vector<std::string> command{tool};
        command.insert(command.end(), args.begin(), args.end());
        const Captured run = runCaptured(command, inheritedEnvironment(), here.path().string());
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("unknown option"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("usage: "), std::string::npos) << run.err;
    }
    // The folder is checked after all refusals, so none of them left a file or folder.
    EXPECT_TRUE(fs::is_empty(here.path())) << "nothing made, least of all a folder named after an option";
    // A folder name and an RbfID: the tool makes the image inside that folder.
    const Captured made = runCaptured({tool, "out", "5C"}, inheritedEnvironment(), here.path().string());
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_TRUE(fs::exists(here / "out" / "K7qBase_5C.jic"));
}

}  // namespace
}  // namespace k7q::test
