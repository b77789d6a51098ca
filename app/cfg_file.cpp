/*
 * Reads K7qBas_SPI.cfg from the program's folder to learn the image's folder and file name, and
 * takes the RbfID from that name. It then loads the image, judging its signature when trusted keys
 * are required. ReadCfgFile and LoadFpgaFile both change the current folder to find files.
 * FolderGuard puts the folder back whichever way they leave, a thrown ProgramExit included.
 * LoadFpgaFile uses the FpgaPath and FpgaFileName that must already be filled in p.
 */
#include "app/cfg_file.h"

#include <optional>
#include <sstream>
#include <system_error>

#include "app/exit_program.h"
#include "console/console_helpers.h"
#include "console/program_exit.h"
#include "files/regular_file.h"
#include "update/image_digest.h"
#include "update/image_signature.h"
#include "update/jic_loader.h"

namespace k7q {
namespace {

// CR LF, LF or a lone CR ends a line; false once nothing is left.
bool readTextLine(std::istream& in, std::string& line) {
    line.clear();
    int c = in.get();
    // An exhausted stream gives false at once; a last line without any line ending still counts as
    // a line.
    if (c == std::char_traits<char>::eof()) return false;
    while (c != std::char_traits<char>::eof() && c != '\n' && c != '\r') {
        line.push_back(static_cast<char>(c));
        c = in.get();
    }
    // A CR followed by LF is taken as one ending, so "a\r\nb" gives the lines "a" and "b" with no
    // empty line between.
    if (c == '\r' && in.peek() == '\n') in.get();
    return true;
}

// Restores the current folder however the scope is left.
class FolderGuard {
public:
    // If reading the current folder fails, ec_ stays set and the destructor leaves the folder
    // alone instead of changing to an empty path.
    FolderGuard() : saved_(std::filesystem::current_path(ec_)) {}
    ~FolderGuard() {
        if (!ec_) std::filesystem::current_path(saved_, ec_);
    }
    FolderGuard(const FolderGuard&) = delete;
    FolderGuard& operator=(const FolderGuard&) = delete;

private:
    std::error_code ec_;
    std::filesystem::path saved_;
};

}  // namespace

void ReadCfgLine(std::istream& file, std::string& value) {
    std::string line;
    while (readTextLine(file, line)) {
        line = trimBlanks(line);
        // Blank lines and lines not both starting and ending with a quote are skipped, so other
        // text may stand between the two values. A line that is a single quote, or two quotes,
        // gives an empty value.
        if (line.empty() || line.front() != '"' || line.back() != '"') continue;
        value = line.size() <= 2 ? std::string() : line.substr(1, line.size() - 2);
        return;
    }
    value.clear();
}

int rbfIdOf(const std::string& fileName) {
    const auto dot = fileName.find(".jic");
    // Only the two characters just before the first ".jic" are read: "K7Q_A3.jic" gives 0xA3, 163.
    // A name with fewer than two characters before it gives 0, and a non-hex character ends the
    // reading with what was gathered, so "K7Q_3.jic" gives 0.
    if (dot == std::string::npos || dot < 2) return 0;
    int id = 0;
    for (std::size_t i = dot - 2; i < dot; ++i) {
        const int digit = hexDigit(fileName[i]);
        if (digit < 0) break;
        id = id * 16 + digit;
    }
    return id;
}

void ReadCfgFile(Program& p) {
    bool found = false;
    {
        FolderGuard folder;
        std::error_code ec;
        // The cfg file is looked for in the program's folder; the guard restores the previous
        // folder when this block ends, before any error is shown.
        std::filesystem::current_path(p.programFolder, ec);
        const auto path = resolveFile(CfgFileName);
        std::optional<std::string> text;
        // If either lookup fails, text stays empty and the run ends as if the file did not exist.
        if (FileExists(CfgFileName) && path) text = RegularFile::openToRead(*path).readAll();
        found = text.has_value();
        if (found) {
            std::istringstream file(*text);
            // Order matters: the first quoted line is the folder and the second the file name. A
            // file with one quoted line leaves FpgaFileName empty, and the ".jic" check below then
            // ends the run.
            ReadCfgLine(file, p.FpgaPath);
            ReadCfgLine(file, p.FpgaFileName);
        }
    }
    if (!found) {
        ErrAlert(p.console, " K7qBas_SPI.cfg File not found. Fatal error!");
        ExitProgram(p);
    }
    if (p.FpgaFileName.find(".jic") == std::string::npos) {
        ErrAlert(p.console, "No Valid JIC file name - Abort ");
        ExitProgram(p);
    }
    // Taken only after the name passed the ".jic" check.
    p.RbfID = rbfIdOf(p.FpgaFileName);
}

void LoadFpgaFile(Program& p) {
    FolderGuard folder;
    // An empty FpgaPath loads the image from the folder that is current at the call.
    if (!p.FpgaPath.empty()) {
        // Folder names like file names: found whatever their letter case.
        const std::optional<std::filesystem::path> found = resolveFolder(p.FpgaPath);
        std::error_code ec;
        if (found) std::filesystem::current_path(*found, ec);
        if (!found || ec) {
            // Looking in the program's folder instead could load another image.
            MsgBox(p.console, 24, LightRed, White, " PrgSpi_LoadJIC: Folder " + p.FpgaPath + " not found. Fatal error!",
                   0);
            throw ProgramExit{"exit"};
        }
    }
    // Only /C and /F stop here; the menu refuses its image jobs by themselves.
    const bool jobNeedsSignature = p.outcome.job == "check" || p.outcome.job == "update";
    PrgSpi_LoadJIC(p.console, p.FpgaFileName, JicModeFile, p.JicImage, p.JicLen, p.JicStart, p.FpgaFileDate,
                   [&p, jobNeedsSignature](std::span<const std::uint8_t> loaded, RegularFile& rest) {
                       // Without required trusted keys, only the SHA-256 of the loaded bytes and
                       // the rest of the file is recorded; no signature is judged.
                       if (!p.trustedKeys.required()) {
                           p.imageSha256 = fileSha256(loaded, rest);
                           return;
                       }
                       // The name the loader found, whatever the letter case the run gave.
                       const std::filesystem::path image = resolveFile(p.FpgaFileName).value_or(p.FpgaFileName);
                       std::filesystem::path signature = image;
                       // The signature file is the image's name with ".minisig" appended, for
                       // example "K7Q_A3.jic.minisig", looked for beside the image in the current
                       // folder.
                       signature += SignatureExtension;
                       p.signature = verifyImageSignature(loaded, rest, signature, p.FpgaFileName, p.trustedKeys,
                                                          p.imageSha256);
                       // Other jobs keep the refusal in p.signature and go on.
                       if (jobNeedsSignature && !p.signature.refusal.empty()) {
                           MsgBox(p.console, 24, LightRed, White,
                                  " PrgSpi_LoadJIC: " + p.signature.refusal + ". Fatal error!", 0);
                           throw ProgramExit{"exit"};
                       }
                   });
}

}  // namespace k7q
