/*
 * Helpers for tests that run the program in-process. ProgramRun sets up a simulated board and
 * library, writes sample image and configuration files into its folder, builds a fresh Program
 * wired to a recording keyboard and display, and runs procedures on it, turning ProgramExit and
 * power cuts into an outcome string. The keyboard snapshots the screen at each key and the display
 * keeps each distinct draw, so screenAtKey, keyAt and sawText can look back over the run.
 * expectedFlashFor works out, apart from the program, the bytes an image should leave in flash.
 */
#include "tests/support/program_run.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "app/driver.h"
#include "console/program_exit.h"

namespace k7q::test {

// Reverses the bit order by swapping nibbles, then bit pairs, then single bits: 0x12 (00010010)
// becomes 0x48 (01001000).
std::uint8_t mirrored(std::uint8_t b) {
    b = static_cast<std::uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<std::uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<std::uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// Splits on CRLF only: a final CRLF adds no empty line and a lone LF stays inside its line, so a,
// CRLF, b, CRLF gives the two lines a and b.
std::vector<std::string> crlfLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        const auto end = text.find("\r\n", from);
        if (end == std::string::npos) {
            lines.push_back(text.substr(from));
            break;
        }
        lines.push_back(text.substr(from, end - from));
        from = end + 2;
    }
    return lines;
}

// A file that cannot be opened gives an empty string.
std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void RecordingDisplay::draw(const Screen& screen) {
    // A draw whose version matches the last recorded one is skipped, so an unchanged screen drawn
    // again is kept once; the stored copy is detached from the live screen's observer.
    if (!draws_.empty() && draws_.back().version() == screen.version()) return;
    draws_.push_back(screen);
    draws_.back().setObserver(nullptr);
}

void RecordingDisplay::reset() { draws_.clear(); }

std::string RecordingKeyboard::read() {
    std::string key = inner_.read();
    // Only non-empty keys read while a screen is watched are recorded; rewrite may replace the
    // key, and the replacement is both recorded and returned.
    if (!key.empty() && screen_) {
        if (rewrite_) key = rewrite_(key, *screen_);
        taken_.push_back(Taken{key, *screen_});
        taken_.back().screen.setObserver(nullptr);
    }
    return key;
}

std::string rowTrimmed(const Screen& screen, int row) {
    std::string text = screen.rowText(row);
    const auto last = text.find_last_not_of(' ');
    // A row of spaces only trims to empty.
    text.resize(last == std::string::npos ? 0 : last + 1);
    return text;
}

// Rows are numbered from 1, so 0 means no row holds the text; findColumn below likewise gives a
// 1-based column or 0.
int findRow(const Screen& screen, std::string_view text) {
    for (int row = 1; row <= ScreenRows; ++row)
        if (screen.rowText(row).find(text) != std::string::npos) return row;
    return 0;
}

int findColumn(const Screen& screen, int row, std::string_view text) {
    const auto at = screen.rowText(row).find(text);
    return at == std::string::npos ? 0 : static_cast<int>(at) + 1;
}

std::string screenText(const Screen& screen) {
    std::string text;
    for (int row = 1; row <= ScreenRows; ++row) text += rowTrimmed(screen, row) + "\n";
    return text;
}

ProgramRun::ProgramRun() : ProgramRun(RunSetup{}) {}

ProgramRun::ProgramRun(RunSetup setup)
    : board_(setup.board), library_(board_, setup.library) {
    // The configuration text names the image file just written, so the program's run finds that
    // image.
    if (setup.sampleFiles) {
        const std::string name = sample::jicFileName(setup.rbfId);
        writeImage(setup.image, name);
        writeCfg(sample::cfgText("", name));
    }
}

ProgramRun::~ProgramRun() = default;

void ProgramRun::writeText(std::string_view name, std::string_view text) const {
    if (!sample::writeText(path(name), std::string(text)))
        throw std::runtime_error("cannot write " + path(name).string());
}

const sample::Jic& ProgramRun::writeImage(const sample::JicLayout& layout, std::string_view name) {
    const auto target = path(name);
    std::filesystem::create_directories(target.parent_path());
    // The image is kept in image_ so expectedFlash can derive the flash content later.
    image_ = sample::makeJic(layout);
    imageName_ = std::string(name);
    if (!sample::writeFile(target, image_.bytes)) throw std::runtime_error("cannot write " + target.string());
    return image_;
}

std::vector<std::uint8_t> expectedFlashFor(const sample::Jic& image) {
    // The data runs on 255 bytes into its closing run of 0xFF.
    const int start = image.start;
    // The slice runs from the image's start to 255 bytes past runStart; fewer than 75 bytes would
    // leave no room for the checksum at 73 and 74.
    const int end = image.runStart + 255;
    if (start < 0 || end > static_cast<int>(image.bytes.size()) || end - start < 75)
        throw std::logic_error("the image holds no loadable data");
    std::vector<std::uint8_t> data(image.bytes.begin() + start, image.bytes.begin() + end);
    // Bit 3 of byte 41 is set before the checksum is worked out, so the checksum covers it.
    data[41] |= 0x08;
    // A CRC-16 over bytes 33 to 72, shifted right with polynomial 0xA001 from 0xFFFF, stored low
    // byte first at 73 and 74.
    std::uint16_t crc = 0xFFFF;
    for (int i = 33; i < 73; ++i) {
        crc ^= data[static_cast<std::size_t>(i)];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    data[73] = static_cast<std::uint8_t>(crc & 0xFF);
    data[74] = static_cast<std::uint8_t>(crc >> 8);
    // Mirroring comes last, after the checksum has been worked out on unmirrored bytes.
    for (auto& b : data) b = mirrored(b);
    return data;
}

std::vector<std::uint8_t> ProgramRun::expectedFlash() const { return expectedFlashFor(image_); }

std::string ProgramRun::fileText(std::string_view name) const { return fileBytes(path(name)); }

bool ProgramRun::fileExists(std::string_view name) const { return std::filesystem::is_regular_file(path(name)); }

std::vector<std::string> ProgramRun::logLines(std::string_view name) const { return crlfLines(fileText(name)); }

Program& ProgramRun::prepare() {
    // The old program goes before the display and keyboard records are cleared and a new one is
    // built, so each prepare starts with empty records and a new screen, which the keyboard then
    // watches.
    program_.reset();
    display_.reset();
    keyboard_.reset();
    program_ = std::make_unique<Program>(keyboard_, clock_, &display_);
    keyboard_.watch(&program_->console.screen);
    program_->programFolder = folder_.path();
    program_->device.loader = library_.loader();
    program_->trustedKeysFolder = trustedKeys_;
    if (user_) program_->user = *user_;
    return *program_;
}

std::string ProgramRun::call(const std::function<void(Program&)>& procedure) {
    if (!program_) prepare();
    std::error_code ec;
    // The working folder is saved and restored because the procedure may change it; if it cannot
    // be read, nothing is restored and nothing throws.
    const auto savedFolder = std::filesystem::current_path(ec);
    how_ = "returned";
    exitSignal_ = 0;
    // how_ stays returned unless a ProgramExit supplies its how and signal, or a power cut from
    // the simulated board gives powercut.
    try {
        procedure(*program_);
    } catch (const ProgramExit& exit) {
        how_ = exit.how;
        exitSignal_ = exit.signal;
    } catch (const sim::PowerCut&) {
        how_ = "powercut";
    }
    if (!ec) std::filesystem::current_path(savedFolder, ec);
    return how_;
}

std::string ProgramRun::run(std::vector<std::string> args) {
    // Unlike call, run always starts from a fresh prepare, so records from earlier runs are gone.
    prepare();
    return call([&](Program& p) { runProgram(p, args); });
}

const Screen& ProgramRun::screen() const {
    if (!program_) throw std::logic_error("no run yet");
    return program_->console.screen;
}

const Screen& ProgramRun::screenAtKey(int n) const {
    const auto& taken = keyboard_.taken();
    // Keys are numbered from 1 in the order taken; anything outside 1 to the count throws.
    if (n < 1 || n > static_cast<int>(taken.size()))
        throw std::out_of_range("the run took " + std::to_string(taken.size()) + " keys, not " + std::to_string(n));
    return taken[static_cast<std::size_t>(n - 1)].screen;
}

const std::string& ProgramRun::keyAt(int n) const {
    const auto& taken = keyboard_.taken();
    if (n < 1 || n > static_cast<int>(taken.size()))
        throw std::out_of_range("the run took " + std::to_string(taken.size()) + " keys, not " + std::to_string(n));
    return taken[static_cast<std::size_t>(n - 1)].key;
}

bool ProgramRun::sawText(std::string_view text) const {
    // Looks at the screen at each key, then each recorded draw, then the live screen if a program
    // exists.
    auto holds = [&](const Screen& s) { return findRow(s, text) != 0; };
    for (const auto& t : keyboard_.taken())
        if (holds(t.screen)) return true;
    for (const auto& d : display_.draws())
        if (holds(d)) return true;
    return program_ && holds(screen());
}

}  // namespace k7q::test
