#pragma once
// A bus analyser for the register window: it puts the SPI commands back
// together from the single register accesses, and notes for each whether the
// program had marked a flash-change stretch when the command ended.

#include <functional>
#include <utility>
#include <vector>

#include "device/board_registers.h"
#include "sim/board.h"
#include "spi/spi_xfer.h"

namespace k7q::test {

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

class SpiSpy {
public:
    explicit SpiSpy(std::function<void(const SpiCommand&)> onCommand) : onCommand_(std::move(onCommand)) {}

    // One access as the board took it; changing: the stretch mark at that moment.
    void access(const sim::Access& a, bool changing) {
        if (!a.write) {
            if (a.offset == FpgaPortData && selected_ == SpiDatSel && open_) ++current_.reads;
            return;
        }
        if (a.offset == FpgaPortSelect) selected_ = a.value;
        if (a.offset != FpgaPortData) return;
        if (selected_ == SpiDatSel && open_) current_.sent.push_back(a.value);
        if (selected_ == SpiCtlSel && a.value == SpiBegin) open_ = true;
        if (selected_ == SpiCtlSel && a.value == SpiEnd && open_) {
            current_.changing = changing;
            onCommand_(current_);
            current_ = SpiCommand{};
            open_ = false;
        }
    }

    // The port the last select write chose (-1 before any).
    int selected() const { return selected_; }

private:
    std::function<void(const SpiCommand&)> onCommand_;
    int selected_ = -1;
    bool open_ = false;
    SpiCommand current_;
};

}  // namespace k7q::test
