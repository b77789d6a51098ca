#pragma once
// The whole program in-process: a temporary program folder (configuration,
// image and logs land there), a simulated board behind the in-process access
// library, virtual time, scripted keys, and a record of every screen.
//
//   ProgramRun run;                       // sample image K7qBase_A3.jic + cfg
//   run.keys().type("Y\r");
//   EXPECT_EQ(run.run({"/F"}), "exit");
//   EXPECT_THAT(run.logLines(), Contains("User Abort"));
//   EXPECT_EQ(run.screenAtKey(1).rowText(3), ...);

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/clock.h"
#include "console/console.h"
#include "console/keyboard.h"
#include "console/screen.h"
#include "sim/board.h"
#include "tests/support/sim_library.h"
#include "tests/support/temp_folder.h"
#include "tools/jic_sample.h"
#include "update/program.h"

namespace k7q::test {

// Keeps a copy of the screen at every draw that changed something.
class RecordingDisplay final : public Display {
public:
    void draw(const Screen& screen) override;
    const std::vector<Screen>& draws() const { return draws_; }
    void reset();

private:
    std::vector<Screen> draws_;
};

// Passes keys through and keeps the screen as it was when each key was taken.
class RecordingKeyboard final : public Keyboard {
public:
    // Sees each key as the program takes it, with the screen the program
    // waits on, and gives the key the program gets (never empty).
    using Rewrite = std::function<std::string(const std::string& key, const Screen& screen)>;

    explicit RecordingKeyboard(Keyboard& inner) : inner_(inner) {}
    void watch(const Screen* screen) { screen_ = screen; }
    void rewrite(Rewrite rewrite) { rewrite_ = std::move(rewrite); }

    std::string read() override;
    bool keyWaiting() override { return inner_.keyWaiting(); }
    bool closed() const override { return inner_.closed(); }

    struct Taken {
        std::string key;
        Screen screen;
    };
    const std::vector<Taken>& taken() const { return taken_; }
    void reset() { taken_.clear(); }

private:
    Keyboard& inner_;
    const Screen* screen_ = nullptr;
    Rewrite rewrite_;
    std::vector<Taken> taken_;
};

// Text helpers for assertions on a screen.
std::string rowTrimmed(const Screen& screen, int row);  // without trailing blanks
int findRow(const Screen& screen, std::string_view text);  // first row holding text, 0 when none
int findColumn(const Screen& screen, int row, std::string_view text);  // 0 when none
std::string screenText(const Screen& screen);  // 25 trimmed rows, for failure messages

// The mirror of a byte, computed here rather than taken from the program.
std::uint8_t mirrored(std::uint8_t b);
// A file's raw bytes (empty when missing), and text split at CR LF (a final
// line break gives no empty line).
std::string fileBytes(const std::filesystem::path& path);
std::vector<std::string> crlfLines(const std::string& text);

// What an update must leave in the flash from address 0 for this image,
// worked out here and not by the program: the data stretch with its header
// patched, each byte bit-mirrored.
std::vector<std::uint8_t> expectedFlashFor(const sample::Jic& image);

// What the board sets up, the library fakes and the folder holds.
// A board whose flash is busy for a few status reads after each operation,
// as the shipped simulator settings have it, so every poll is exercised.
inline sim::BoardConfig pollingBoard() {
    sim::BoardConfig config;
    config.busy = {.writeStatus = 2, .pageProgram = 3, .byteProgram = 2, .sectorErase = 40};
    return config;
}

struct RunSetup {
    sim::BoardConfig board = pollingBoard();
    SimLibraryOptions library;
    // Writes K7qBas_SPI.cfg naming the image and the image itself.
    bool sampleFiles = true;
    int rbfId = 0xA3;
    // 0x18000 bytes reach the flash: one full sector and half of the next.
    sample::JicLayout image = sample::JicLayout{.dataLength = 0x18000 - 255};
};

class ProgramRun {
public:
    ProgramRun();
    explicit ProgramRun(RunSetup setup);
    ~ProgramRun();
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    // The program's folder and what lies in it.
    const std::filesystem::path& folder() const { return folder_.path(); }
    std::filesystem::path path(std::string_view name) const { return folder_ / name; }
    void writeText(std::string_view name, std::string_view text) const;
    void writeCfg(std::string_view text) const { writeText("K7qBas_SPI.cfg", text); }
    // Writes an image (name relative to the folder; a subfolder is created).
    const sample::Jic& writeImage(const sample::JicLayout& layout, std::string_view name);
    // The last image written, as the file holds it.
    const sample::Jic& image() const { return image_; }
    std::string imageName() const { return imageName_; }
    // What an update must leave in the flash from address 0 (expectedFlashFor).
    std::vector<std::uint8_t> expectedFlash() const;
    std::string fileText(std::string_view name) const;  // raw bytes, empty when missing
    bool fileExists(std::string_view name) const;
    // Lines of a log file split at CR LF (a final line break gives no empty line).
    std::vector<std::string> logLines(std::string_view name = "K7qBas_SPI.log") const;

    // Later runs read trusted keys from folder (none by default) and run as
    // user (the test's own by default).
    void trustKeysIn(const std::filesystem::path& folder) { trustedKeys_ = folder; }
    void runAsUser(uid_t user) { user_ = user; }

    ScriptedKeyboard& keys() { return keys_; }
    // Every key of every later run goes through this first (a storm that keeps
    // some entries of a screen out of reach); the record holds what it gives.
    void rewriteKeys(RecordingKeyboard::Rewrite rewrite) { keyboard_.rewrite(std::move(rewrite)); }
    VirtualClock& clock() { return clock_; }
    sim::Board& board() { return board_; }
    const sim::Board& board() const { return board_; }
    InProcessLibrary& library() { return library_; }
    const InProcessLibrary& library() const { return library_; }

    // Runs the program with these arguments (a fresh Program each time; the
    // board, folder, keys and clock carry over). Returns how it ended:
    // ProgramExit's reason, "powercut", or "returned" if the driver came back.
    std::string run(std::vector<std::string> args = {});
    // A fresh Program wired like run()'s (folder, library, keys, records), for
    // calling single procedures; call() runs one and returns how it ended
    // ("returned" when it came back).
    Program& prepare();
    std::string call(const std::function<void(Program&)>& procedure);
    const std::string& how() const { return how_; }
    int exitSignal() const { return exitSignal_; }  // ProgramExit's signal, for "signal"
    Program& program() { return *program_; }

    // What the operator saw during the last run.
    const Screen& screen() const;                 // as the run left it
    const Screen& screenAtKey(int n) const;       // while waiting for the n-th key (from 1)
    const std::string& keyAt(int n) const;        // the n-th key taken
    int keysTaken() const { return static_cast<int>(keyboard_.taken().size()); }
    const std::vector<Screen>& draws() const { return display_.draws(); }
    // Some screen of the run held text (at a key, at a draw, or at the end).
    bool sawText(std::string_view text) const;

private:
    TempFolder folder_{"k7q_run"};
    VirtualClock clock_;
    ScriptedKeyboard keys_{clock_};
    RecordingKeyboard keyboard_{keys_};
    RecordingDisplay display_;
    sim::Board board_;
    InProcessLibrary library_;
    sample::Jic image_;
    std::string imageName_;
    std::unique_ptr<Program> program_;
    std::string how_;
    int exitSignal_ = 0;
    std::filesystem::path trustedKeys_;
    std::optional<uid_t> user_;
};

}  // namespace k7q::test
