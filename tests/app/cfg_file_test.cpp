/*
 * Drives ReadCfgFile, ReadCfgLine and LoadFpgaFile through a ProgramRun, which provides a program
 * folder, a simulated library and recorded screens and keys. ReadCfgFile takes the first two
 * quoted lines of the configuration as FpgaPath and FpgaFileName, and derives RbfID from the name.
 * LoadFpgaFile needs those fields set, and reads the image into JicStart, JicLen and FpgaFileDate.
 * A failure is checked as the fatal line on row 24 while the program waits for a key, with the
 * library never called.
 */
#include "app/cfg_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "tests/support/program_run.h"

namespace k7q::test {
namespace {

// Leaves out the sample configuration and image, so each test writes only the files it needs.
RunSetup noFiles() {
    RunSetup setup;
    setup.sampleFiles = false;
    return setup;
}

// The fatal message as the operator saw it while the program waited.
void expectFatal(const ProgramRun& run, std::string_view text) {
    // A fatal error ends the run by exit after at least one key was read, so the message stayed on
    // screen until that key.
    EXPECT_EQ(run.how(), "exit");
    ASSERT_GE(run.keysTaken(), 1);
    const Screen& seen = run.screenAtKey(1);
    const int column = findColumn(seen, 24, text);
    ASSERT_GT(column, 0) << seen.rowText(24);
    EXPECT_EQ(seen.cell(24, column + 1).fg, White);
    EXPECT_EQ(seen.cell(24, column + 1).bg, LightRed);
    EXPECT_TRUE(run.library().calls().empty()) << "the library is never loaded";
}

TEST(ReadCfgFile, ReadsTheFirstTwoQuotedLines) {
    struct Case {
        const char* what;
        const char* text;
        const char* path;
        const char* name;
        int rbfId;
    };
    // RbfID comes from the two characters before the first ".jic", read as hex up to the first
    // non-hex one. So "A3" gives 0xA3, "1f" gives 0x1F, "7x" gives 7 and "x7" gives 0. "A.jic",
    // with one character, also gives 0. Remarks, blank lines and lines without a quote are passed
    // over. A value runs from the first quote to the last, so a lone quote is empty and inner
    // quotes stay.
    const Case cases[] = {
        {"remarks and empty lines first", "' image for the field\r\n\r\nrem two lines follow\r\n\"\"\r\n\"K7qBase_A3.jic\"\r\n",
         "", "K7qBase_A3.jic", 0xA3},
        {"blanks around the quotes", "   \"images\"  \n \"K7qBase_5C.jic\"   \n", "images", "K7qBase_5C.jic", 0x5C},
        {"a tab after the closing quote", "\"\"\t\n\"images\"\n\"K7qBase_A3.jic\"\n", "images", "K7qBase_A3.jic",
         0xA3},
        {"a lone quote is empty", "\"\n\"K7qBase_A3.jic\"\n", "", "K7qBase_A3.jic", 0xA3},
        {"inner quotes stay", "\"a\"b\"\n\"K7qBase_A3.jic\"\n", "a\"b", "K7qBase_A3.jic", 0xA3},
        {"lines ended by CR only", "\"\"\r\"K7qBase_A3.jic\"\r", "", "K7qBase_A3.jic", 0xA3},
        {"no line break at the end", "\"\"\n\"K7qBase_A3.jic\"", "", "K7qBase_A3.jic", 0xA3},
        {"later lines unread", "\"\"\n\"K7qBase_A3.jic\"\n\"other.jic\"\n", "", "K7qBase_A3.jic", 0xA3},
        {"1f", "\"\"\n\"K7qBase_1f.jic\"\n", "", "K7qBase_1f.jic", 0x1F},
        {"x7", "\"\"\n\"K7qBase_x7.jic\"\n", "", "K7qBase_x7.jic", 0},
        {"7x", "\"\"\n\"K7qBase_7x.jic\"\n", "", "K7qBase_7x.jic", 7},
        {".jic twice", "\"\"\n\"K7qBase_B2.jic_C4.jic\"\n", "", "K7qBase_B2.jic_C4.jic", 0xB2},
        {"one character before .jic", "\"\"\n\"A.jic\"\n", "", "A.jic", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramRun run(noFiles());
        run.writeCfg(c.text);
        EXPECT_EQ(run.call([](Program& p) { ReadCfgFile(p); }), "returned");
        EXPECT_EQ(run.program().FpgaPath, c.path);
        EXPECT_EQ(run.program().FpgaFileName, c.name);
        EXPECT_EQ(run.program().RbfID, c.rbfId);
        EXPECT_EQ(run.keysTaken(), 0);
    }
}

TEST(ReadCfgFile, RefusesAFileNameWithoutLowerCaseJic) {
    // Only a name ending in lower-case ".jic" is taken. ".JIC", ".bin", a missing second value and
    // an empty file all end in the same fatal message.
    const char* cases[] = {
        "\"\"\n\"K7qBase_A3.JIC\"\n",
        "\"\"\n\"K7qBase_A3.bin\"\n",
        "' ends before the file name\n\"\"\n",  // the missing value is empty
        "",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        ProgramRun run(noFiles());
        run.writeCfg(text);
        run.call([](Program& p) { ReadCfgFile(p); });
        expectFatal(run, "No Valid JIC file name - Abort ");
    }
}

TEST(ReadCfgFile, AMissingFileIsFatal) {
    ProgramRun run(noFiles());
    // Only a copy whose name begins with the configuration's name exists, and it must not be read
    // in its place.
    run.writeText("K7qBas_SPI.cfg.bak", "\"\"\n\"K7qBase_A3.jic\"\n");
    run.call([](Program& p) { ReadCfgFile(p); });
    expectFatal(run, " K7qBas_SPI.cfg File not found. Fatal error!");
}

TEST(ReadCfgFile, FindsTheFileWhateverTheCaseOfItsName) {
    ProgramRun run(noFiles());
    run.writeText("k7qbas_spi.CFG", "\"\"\n\"K7qBase_A3.jic\"\n");
    EXPECT_EQ(run.call([](Program& p) { ReadCfgFile(p); }), "returned");
    EXPECT_EQ(run.program().RbfID, 0xA3);
}

TEST(ReadCfgFile, LooksInTheProgramsFolderAndLeavesTheCurrentOne) {
    // The default setup writes the sample configuration and image into the run's folder, which is
    // not the test's current folder.
    ProgramRun run;
    const auto elsewhere = std::filesystem::current_path();
    ASSERT_NE(elsewhere, run.folder());
    EXPECT_EQ(run.call([](Program& p) { ReadCfgFile(p); }), "returned");
    EXPECT_EQ(run.program().FpgaFileName, "K7qBase_A3.jic");
    EXPECT_EQ(std::filesystem::current_path(), elsewhere);
}

TEST(ReadCfgLine, StopsAtTheEndOfTheFile) {
    // None of these lines gives a value, so value must end empty rather than keep its earlier
    // text.
    std::istringstream file("' only remarks\n\n  no quotes  \n\"half\n");
    std::string value = "left over";
    ReadCfgLine(file, value);
    EXPECT_EQ(value, "");
}

TEST(LoadFpgaFile, TakesTheImageFromFpgaPath) {
    struct Case {
        const char* what;
        const char* cfgPath;  // as written, relative to the program's folder
        bool absolute;        // written as an absolute path instead
    };
    const Case cases[] = {
        {"empty path: the program's folder", "", false},
        {"relative path", "images/new", false},
        {"absolute path", "abs", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramRun run(noFiles());
        const std::string cfgPath = c.absolute ? run.path(c.cfgPath).string() : c.cfgPath;
        // The image goes where the configured path points: beside the program for an empty path,
        // else under that path. For the absolute case, that is the run's own "abs" folder.
        const std::string imageAt = *c.cfgPath ? std::string(c.cfgPath) + "/K7qBase_A3.jic" : "K7qBase_A3.jic";
        run.writeImage({.markerIndex = 120}, imageAt);
        run.writeCfg(sample::cfgText(cfgPath, "K7qBase_A3.jic"));
        const auto before = std::filesystem::current_path();
        EXPECT_EQ(run.call([](Program& p) {
            // The call starts in the program's folder, and LoadFpgaFile must leave it there. The
            // check after the call expects the test's own folder back.
            std::filesystem::current_path(p.programFolder);
            ReadCfgFile(p);
            LoadFpgaFile(p);
            EXPECT_EQ(std::filesystem::current_path(), p.programFolder);
        }),
                  "returned");
        // These are the start and length that the image written with marker index 120 yields.
        EXPECT_EQ(run.program().JicStart, 89);
        EXPECT_EQ(run.program().JicLen, run.image().runStart + 255 - 89);
        EXPECT_EQ(run.program().FpgaFileDate.size(), 16u);
        EXPECT_EQ(std::filesystem::current_path(), before);
    }
}

// The image lies in "Images/New" under the program's folder; the
// configuration names its folder as the operator typed it.
TEST(LoadFpgaFile, FindsTheFolderRegardlessOfLetterCaseAndNamesAMissingOne) {
    struct Case {
        const char* what;
        const char* cfgFolder;
        bool absolute;    // written as an absolute path
        const char* cfgFile;
        const char* fatal;  // empty: the image loads
    };
    const Case cases[] = {
        {"exact case", "Images/New", false, "K7qBase_A3.jic", ""},
        {"other case", "IMAGES/new", false, "K7qBase_A3.jic", ""},
        {"other case, absolute", "images/NEW", true, "K7qBase_A3.jic", ""},
        {"missing folder", "Images/Old", false, "K7qBase_A3.jic",
         " PrgSpi_LoadJIC: Folder Images/Old not found. Fatal error!"},
        {"missing file in a found folder", "images/new", false, "K7qBase_B4.jic",
         " PrgSpi_LoadJIC: File K7qBase_B4.jic not found. Fatal error!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramRun run(noFiles());
        run.writeImage({.markerIndex = 120}, "Images/New/K7qBase_A3.jic");
        // A file of the image's name beside the program must never be taken instead.
        run.writeImage({.markerIndex = 150}, "K7qBase_A3.jic");
        // The absolute case joins the run's folder with the configured name, whose letter case
        // differs from the folder on disk.
        const std::string folder = c.absolute ? run.path(c.cfgFolder).string() : c.cfgFolder;
        run.writeCfg(sample::cfgText(folder, c.cfgFile));
        run.call([](Program& p) {
            std::filesystem::current_path(p.programFolder);
            ReadCfgFile(p);
            LoadFpgaFile(p);
        });
        // A fatal case leaves JicLen at 0. A loaded one must show the start of the marker-120
        // image, not that of the copy beside the program.
        if (*c.fatal) {
            expectFatal(run, c.fatal);
            EXPECT_EQ(run.program().JicLen, 0);
        } else {
            EXPECT_EQ(run.how(), "returned");
            EXPECT_EQ(run.program().JicStart, 89) << "the image of the configured folder";
        }
    }
}

}  // namespace
}  // namespace k7q::test
