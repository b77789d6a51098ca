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
#include "tests/support/dump_screen.h"
#include "tests/support/key_storm.h"
#include "tests/support/program_run.h"
#include "tests/support/spi_spy.h"

namespace k7q::test {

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
        spy_.access(sim::Access{offset, false, value}, changing());
        return value;
    }
    void onWrite(unsigned int offset, unsigned char value) {
        run.board().write8(offset, value);
        spy_.access(sim::Access{offset, true, value}, changing());
    }
    bool changing() const { return console_ && console_->changingFlash; }

    bool prepared_ = false;
    const Console* console_ = nullptr;
    std::vector<SpiCommand> commands_;
    SpiSpy spy_{[this](const SpiCommand& c) {
        if (keepReads || changesFlash(c)) commands_.push_back(c);
    }};
    PrintLog printed_;
};

}  // namespace k7q::test
