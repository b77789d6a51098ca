#pragma once
// The flash dump editor run in-process on the simulated board, with a bus
// analyser on the register window that also notes whether the program had
// marked a flash-change stretch when each access was made.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "console/console_helpers.h"
#include "device/board_registers.h"
#include "diag/flash_dump.h"
#include "sim/board.h"
#include "spi/spi_xfer.h"
#include "tests/support/program_run.h"

namespace k7q::test {

// Keys as the keyboard gives them (before upper-casing).
inline const std::string Up = "\xFF\x48";
inline const std::string Down = "\xFF\x50";
inline const std::string Left = "\xFF\x4B";
inline const std::string Right = "\xFF\x4D";
inline const std::string PgUp = "\xFF\x49";
inline const std::string PgDn = "\xFF\x51";
inline const std::string Home = "\xFF\x47";
inline const std::string End = "\xFF\x4F";
inline const std::string CtrlPgUp = "\xFF\x84";
inline const std::string CtrlPgDn = "\xFF\x76";
inline const std::string CtrlHome = "\xFF\x77";
inline const std::string CtrlEnd = "\xFF\x75";
inline const std::string CtrlUp = "\xFF\x8D";
inline const std::string CtrlDown = "\xFF\x91";
inline const std::string ShiftF2 = "\xFF\x55";
inline const std::string ShiftF3 = "\xFF\x56";
inline const std::string ShiftF4 = "\xFF\x57";
inline const std::string Esc = "\x1B";

// One SPI command as the flash saw it: the bytes sent, the bytes read back,
// and whether a flash-change stretch was open when it ended.
struct SpiCommand {
    std::vector<int> sent;
    int reads = 0;
    bool changing = false;

    int opcode() const { return sent.empty() ? -1 : sent[0]; }
    int address() const { return sent.size() < 4 ? -1 : sent[1] << 16 | sent[2] << 8 | sent[3]; }
    std::vector<int> data() const { return sent.size() < 4 ? std::vector<int>{} : std::vector<int>(sent.begin() + 4, sent.end()); }
};

// Commands that change the flash or its protection.
inline bool changesFlash(const SpiCommand& c) { return c.opcode() == 0x01 || c.opcode() == 0x02 || c.opcode() == 0xD8; }

// A test flash content with no runs and every byte value, worked out here.
inline std::uint8_t pattern(std::uint32_t a) { return static_cast<std::uint8_t>(a * 7 + (a >> 8) * 13 + (a >> 16) * 5 + 1); }

class DumpRun {
public:
    DumpRun() : DumpRun(noSampleFiles()) {}
    explicit DumpRun(RunSetup setup) : run(setup) {
        auto flash = run.board().flashForTest();
        for (std::size_t a = 0; a < flash.size(); ++a) flash[a] = pattern(static_cast<std::uint32_t>(a));
    }

    // Runs FlashDump with the keys given so far, in the program's folder.
    // Returns how it ended ("returned", "hex", "home").
    std::string dump() { return callInFolder([](Program& p) { FlashDump(p); }); }

    // Runs a procedure the same way; the program is kept from one call to the next.
    std::string callInFolder(const std::function<void(Program&)>& procedure) {
        if (!prepared_) {
            Program& p = run.prepare();
            p.device.window = DeviceWindow(this, &DumpRun::read8, &DumpRun::write8);
            console_ = &p.console;
            p.console.screen.setObserver(&printed_);
            prepared_ = true;
        }
        printed_.on = keepReads;
        return run.call([&](Program& p) {
            std::filesystem::current_path(p.programFolder);
            procedure(p);
        });
    }

    // Long runs keep only the commands that change the flash, and no prints.
    bool keepReads = true;

    void keys(const std::vector<std::string>& tokens) {
        for (const auto& t : tokens) run.keys().push(t);
    }
    void type(std::string_view text) { run.keys().type(text); }

    // The SPI commands since the last call of commandsSince/clearCommands.
    const std::vector<SpiCommand>& commands() const { return commands_; }
    void clearCommands() { commands_.clear(); }
    std::vector<SpiCommand> changingCommands() const {
        std::vector<SpiCommand> out;
        for (const auto& c : commands_)
            if (changesFlash(c)) out.push_back(c);
        return out;
    }

    // Every text printed at the cursor, in order (a line's text and its break
    // are one print and one break).
    const std::vector<std::string>& printed() const { return printed_.texts; }

    std::span<const std::uint8_t> flash() const { return run.board().flash(); }
    void writeFile(std::string_view name, const std::vector<std::uint8_t>& bytes) const {
        run.writeText(name, std::string(bytes.begin(), bytes.end()));
    }

    ProgramRun run;

private:
    static RunSetup noSampleFiles() {
        RunSetup setup;
        setup.sampleFiles = false;
        return setup;
    }

    struct PrintLog final : ScreenObserver {
        std::vector<std::string> texts;
        bool on = true;
        void printed(std::string_view text) override {
            if (on) texts.emplace_back(text);
        }
        void lineBreak() override {}
        void moved(int, int) override {}
        void cleared() override {}
    };

    static unsigned char read8(void* self, unsigned int offset) { return static_cast<DumpRun*>(self)->onRead(offset); }
    static void write8(void* self, unsigned int offset, unsigned char value) {
        static_cast<DumpRun*>(self)->onWrite(offset, value);
    }

    unsigned char onRead(unsigned int offset) {
        const unsigned char value = run.board().read8(offset);
        if (offset == FpgaPortData && selected_ == SpiDatSel && open_) ++current_.reads;
        return value;
    }
    void onWrite(unsigned int offset, unsigned char value) {
        run.board().write8(offset, value);
        if (offset == FpgaPortSelect) selected_ = value;
        if (offset != FpgaPortData) return;
        if (selected_ == SpiDatSel && open_) current_.sent.push_back(value);
        if (selected_ == SpiCtlSel && value == SpiBegin) open_ = true;
        if (selected_ == SpiCtlSel && value == SpiEnd && open_) {
            current_.changing = console_ && console_->changingFlash;
            if (keepReads || changesFlash(current_)) commands_.push_back(current_);
            current_ = SpiCommand{};
            open_ = false;
        }
    }

    bool prepared_ = false;
    const Console* console_ = nullptr;
    int selected_ = -1;
    bool open_ = false;
    SpiCommand current_;
    std::vector<SpiCommand> commands_;
    PrintLog printed_;
};

// What the editor's main screen shows: the "@ 0x" field and the rows.
struct DumpView {
    int cursorAddress = -1;
    int cursorByte = -1;
    int viewStart = -1;
};

inline int hexAt(const Screen& s, int row, int column, int digits) {
    return std::stoi(s.rowText(row).substr(static_cast<std::size_t>(column - 1), static_cast<std::size_t>(digits)), nullptr, 16);
}

inline DumpView dumpView(const Screen& s) {
    return DumpView{hexAt(s, 1, 64, 6), hexAt(s, 1, 75, 2), hexAt(s, 4, 1, 6)};
}

// The cells drawn in yellow in the rows of bytes, as (row, column) pairs.
inline std::vector<std::pair<int, int>> yellowCells(const Screen& s) {
    std::vector<std::pair<int, int>> cells;
    for (int r = 4; r <= 19; ++r)
        for (int c = 1; c <= ScreenCols; ++c)
            if (s.cell(r, c).fg == Yellow) cells.emplace_back(r, c);
    return cells;
}

// The screen position of byte k (0 to 255) of the view.
inline std::pair<int, int> byteCell(int k) { return {4 + k / 16, 10 + 3 * (k % 16)}; }

}  // namespace k7q::test
