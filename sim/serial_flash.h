#pragma once
// A serial NOR flash as a state machine on chip select, byte transfers and
// deselect: the part of the board that the SPI master talks to.

#include <cstdint>
#include <span>

#include "sim/board.h"

namespace k7q::sim {

namespace flashop {
inline constexpr std::uint8_t WriteStatus = 0x01;
inline constexpr std::uint8_t PageProgram = 0x02;
inline constexpr std::uint8_t Read = 0x03;
inline constexpr std::uint8_t WriteDisable = 0x04;
inline constexpr std::uint8_t ReadStatus = 0x05;
inline constexpr std::uint8_t WriteEnable = 0x06;
inline constexpr std::uint8_t ReadId = 0x9F;
inline constexpr std::uint8_t SectorErase = 0xD8;
}  // namespace flashop

inline constexpr std::uint8_t StatusBusy = 0x01;
inline constexpr std::uint8_t StatusWel = 0x02;
inline constexpr std::uint8_t StatusBpMask = 0x1C;
// Bits a status write may change: BP2..BP0 and the (inert) write-protect bit.
inline constexpr std::uint8_t StatusWritable = 0x9C;
inline constexpr std::uint32_t PageSize = 256;
inline constexpr std::uint32_t SectorSize = 0x10000;

// The bytes at the top of a chip of chipBytes that block-protect code bp
// (0..7) covers: none, 1/64, 1/32, ... 1/2, all.
std::size_t protectedBytes(std::uint8_t bp, std::size_t chipBytes);

class SerialFlash {
public:
    // memory is the chip's array (a power of two in size); config is read on
    // every operation so that tests may switch faults on mid-run.
    SerialFlash(std::span<std::uint8_t> memory, const BoardConfig& config);

    void select();
    // One full-duplex byte: in goes to the chip, the result is what it sent.
    std::uint8_t transfer(std::uint8_t in);
    void deselect();

    bool selected() const { return selected_; }
    bool busy() const { return stuckBusy_ || busyReads_ > 0 || busyInTime(); }
    std::uint8_t status() const;
    const Board::Counts& counts() const { return counts_; }
    // Power gone: whatever was latched is lost, the chip is idle.
    void powerOff();

private:
    enum class Phase { Idle, Command, Ignore };

    bool isProtected(std::uint32_t address) const;
    std::uint32_t wrap(std::uint32_t address) const { return address & mask_; }
    std::uint8_t commandByte(std::uint8_t in);
    void executeOnDeselect();
    void startBusy(int reads, int us);
    bool busyInTime() const;
    // An operation that has finished clears the write-enable latch.
    void settle();
    bool finishedUnsettled() const { return inFlight_ && !busy(); }
    void program();
    void erase();

    std::span<std::uint8_t> mem_;
    const BoardConfig& config_;
    std::uint32_t mask_;
    bool selected_ = false;
    Phase phase_ = Phase::Idle;
    std::uint8_t opcode_ = 0;
    std::uint32_t bytesIn_ = 0;  // bytes of the current command, opcode included
    std::uint32_t address_ = 0;
    std::uint8_t statusValue_ = 0;  // the byte of a status write
    std::uint8_t sr_ = 0;           // non-volatile part: BP bits and bit 7
    bool wel_ = false;
    std::int64_t busyReads_ = 0;
    std::int64_t busyUntilNs_ = 0;  // steady clock; 0 when no time applies
    bool inFlight_ = false;         // an operation started and not yet settled
    bool stuckBusy_ = false;
    std::uint8_t page_[PageSize] = {};
    bool latched_[PageSize] = {};
    std::uint32_t dataBytes_ = 0;
    Board::Counts counts_;
};

}  // namespace k7q::sim
