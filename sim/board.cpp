/*
 * Simulates a register window of byte reads and writes at fixed offsets: a selector, a data port
 * whose meaning follows the selector, a reset register and a 16-byte register block. The SPI
 * selections pass bytes to a SerialFlash built over a FlashStorage. Each access first checks that
 * the bus reaches the board, then counts toward the configured power cut, then joins the trace
 * when recording is on. Callers write the selector before they use the data port. The storage is
 * built before the flash because the flash keeps a span of its bytes.
 */
#include "sim/board.h"

#include <algorithm>
#include <chrono>

#include "sim/flash_storage.h"
#include "sim/serial_flash.h"

namespace k7q::sim {
namespace {

constexpr std::uint32_t PortData = 0x1B350;
constexpr std::uint32_t PortSelect = 0x1B351;
constexpr std::uint32_t XtReset = 0x1B2A4;
constexpr std::uint32_t RegBlock = 0x1C000;
constexpr std::uint8_t SelRunningId = 3;
constexpr std::uint8_t SelSpiData = 0x14;
constexpr std::uint8_t SelSpiControl = 0x15;
constexpr std::uint8_t SpiBegin = 0xA5;
constexpr std::uint8_t SpiEnd = 0x01;

// A read across the bus: the caller waits, busy, as a processor does.
void spinFor(int ns) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
    while (std::chrono::steady_clock::now() < until) {
    }
}

}  // namespace

// Worked numbers: capacity 0x14 gives 1 << 20, 1 MiB; 0x30 clamps to 28, 256 MiB; 0x0A clamps to
// 16, 64 KiB. The two listed codes give the same sizes the shift would.
std::size_t chipSize(std::uint8_t capacity) {
    if (capacity == 0x16) return std::size_t{4} << 20;
    if (capacity == 0x18) return std::size_t{16} << 20;
    const int bits = std::clamp<int>(capacity, 16, 28);
    return std::size_t{1} << bits;
}

// The flash is handed config_, the member, so later changes made through config() reach it.
Board::Board(BoardConfig config)
    : config_(std::move(config)),
      storage_(std::make_unique<FlashStorage>(config_.flashFile, chipSize(config_.jedec.capacity))),
      flash_(std::make_unique<SerialFlash>(storage_->bytes(), config_)),
      powerCutAction_([] { throw PowerCut{}; }) {}

Board::~Board() = default;

std::span<const std::uint8_t> Board::flash() const { return storage_->bytes(); }
std::span<std::uint8_t> Board::flashForTest() { return storage_->bytes(); }
std::uint8_t Board::statusRegister() const { return flash_->status(); }
const Board::Counts& Board::counts() const { return flash_->counts(); }

void Board::record(bool on) { recording_ = on; }

void Board::connect(bool on) {
    connected_ = on;
    // powerCut sets powered_ false and nothing here sets it back, so after a cut connect(true)
    // still leaves the board unreached.
    reached_ = powered_ && connected_;
}

void Board::powerCut() {
    powered_ = false;
    reached_ = false;
    flash_->powerOff();
    // The chip is idled before the action runs, so a throwing action leaves no command half
    // latched.
    if (powerCutAction_) powerCutAction_();
}

std::uint8_t Board::read8(std::uint32_t offset) {
    if (!reached_) return 0xFF;
    if (config_.readLatencyNs > 0) spinFor(config_.readLatencyNs);
    // With powerCutAfter 3, accesses 0 to 2 go through and the fourth cuts; the cutting access is
    // neither counted nor traced.
    if (config_.faults.powerCutAfter && accesses_ >= *config_.faults.powerCutAfter) {
        powerCut();
        return 0xFF;
    }
    ++accesses_;
    std::uint8_t value = 0xFF;
    if (offset == PortData) {
        switch (select_) {
        case SelRunningId:
            value = config_.runningId;
            break;
        case SelSpiData:
            // The byte of the previous transfer; this read clocks the next one.
            value = lastRx_;
            lastRx_ = flash_->transfer(0xFF);
            break;
        case SelSpiControl:
            // Gives the last received byte without clocking another transfer.
            value = lastRx_;
            break;
        default:
            break;
        }
    } else if (offset == PortSelect) {
        value = select_;
    } else if (offset == XtReset) {
        value = xtReset_;
    } else if (offset >= RegBlock && offset < RegBlock + regBlock_.size()) {
        // An offset never written reads 0.
        value = regBlock_[offset - RegBlock].value_or(0);
    }
    if (recording_) trace_.push_back({offset, false, value});
    return value;
}

void Board::write8(std::uint32_t offset, std::uint8_t value) {
    if (!reached_) return;
    if (config_.faults.powerCutAfter && accesses_ >= *config_.faults.powerCutAfter) {
        powerCut();
        return;
    }
    ++accesses_;
    if (recording_) trace_.push_back({offset, true, value});
    if (offset == PortData) {
        if (select_ == SelSpiData) {
            lastRx_ = flash_->transfer(value);
        } else if (select_ == SelSpiControl) {
            if (value == SpiBegin) flash_->select();  // no break when already selected
            if (value == SpiEnd) flash_->deselect();
        }
    } else if (offset == PortSelect) {
        select_ = value;
    } else if (offset == XtReset) {
        // Only a 0xFF to 0x00 step counts: 0xFF, 0x7F, 0x00 counts none, and a first 0x00 after
        // the initial 0 counts none.
        if (xtReset_ == 0xFF && value == 0x00) ++xtPulses_;
        xtReset_ = value;
    } else if (offset >= RegBlock && offset < RegBlock + regBlock_.size()) {
        regBlock_[offset - RegBlock] = value;
    }
}

}  // namespace k7q::sim
