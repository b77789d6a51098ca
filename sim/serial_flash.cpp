/*
 * Models the flash as a state machine driven by select, byte transfers and deselect: the first
 * byte after select is the opcode, later bytes go to commandByte, and a write-type command changes
 * memory or status only at deselect and only with an exact byte count. A started operation stays
 * busy for a number of status reads and until a steady-clock deadline; settle clears the
 * write-enable latch once it is no longer busy. Addresses are wrapped with size minus 1, which
 * needs a power-of-two memory size.
 */
#include "sim/serial_flash.h"

#include <algorithm>
#include <chrono>

namespace k7q::sim {
namespace {

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// For a 16 MiB chip: bp 1 gives 256 KiB, bp 3 gives 1 MiB, bp 6 gives 8 MiB; only the low three
// bits count.
std::size_t protectedBytes(std::uint8_t bp, std::size_t chipBytes) {
    bp &= 7;
    if (bp == 0) return 0;
    if (bp == 7) return chipBytes;
    return chipBytes >> (7 - bp);
}

SerialFlash::SerialFlash(std::span<std::uint8_t> memory, const BoardConfig& config)
    : mem_(memory), config_(config), mask_(static_cast<std::uint32_t>(memory.size() - 1)) {}

std::uint8_t SerialFlash::status() const {
    std::uint8_t s = sr_;
    // status() is const and cannot settle, so it hides the latch itself once the operation has
    // ended.
    if (wel_ && !finishedUnsettled()) s |= StatusWel;
    if (busy()) s |= StatusBusy;
    return s;
}

void SerialFlash::select() {
    if (selected_) return;
    selected_ = true;
    phase_ = Phase::Idle;
    bytesIn_ = 0;
    address_ = 0;
    dataBytes_ = 0;
}

std::uint8_t SerialFlash::transfer(std::uint8_t in) {
    if (!selected_) return 0xFF;  // nobody drives the data-out line
    settle();
    switch (phase_) {
    case Phase::Idle:
        opcode_ = in;
        bytesIn_ = 1;
        phase_ = Phase::Command;
        // A busy chip answers status reads only.
        if (busy() && opcode_ != flashop::ReadStatus) phase_ = Phase::Ignore;
        switch (opcode_) {
        case flashop::WriteStatus:
        case flashop::PageProgram:
        case flashop::Read:
        case flashop::WriteDisable:
        case flashop::ReadStatus:
        case flashop::WriteEnable:
        case flashop::ReadId:
        case flashop::SectorErase:
            break;
        default:
            phase_ = Phase::Ignore;
        }
        // Only the latched flags are cleared; stale page_ bytes are never written because program
        // skips unlatched columns.
        if (opcode_ == flashop::PageProgram) std::fill(std::begin(latched_), std::end(latched_), false);
        return 0xFF;
    case Phase::Ignore:
        return 0xFF;
    case Phase::Command:
        break;
    }
    const std::uint8_t out = commandByte(in);
    // Saturates rather than wrapping, so a very long command can never come back to a count that
    // deselect accepts.
    if (bytesIn_ < 0xFFFFFFFFu) ++bytesIn_;
    return out;
}

std::uint8_t SerialFlash::commandByte(std::uint8_t in) {
    // bytesIn_ is 1 right after the opcode, so indexes 1 to 3 are address bytes and data starts at
    // 4.
    const std::uint32_t index = bytesIn_;  // 1 for the first byte after the opcode
    const bool addressByte = index >= 1 && index <= 3;
    switch (opcode_) {
    case flashop::ReadStatus: {
        const std::uint8_t s = status();
        ++counts_.statusReads;
        // The status is taken before the decrement: with two busy reads, the first two bytes show
        // busy and the third does not.
        if (busyReads_ > 0) --busyReads_;
        settle();
        return s;
    }
    case flashop::ReadId: {
        const JedecId id = config_.faults.wrongId.value_or(config_.jedec);
        if (index == 1) return id.manufacturer;
        if (index == 2) return id.memoryType;
        if (index == 3) return id.capacity;
        return 0x00;
    }
    case flashop::WriteStatus:
        // Only the first byte is kept; a second makes the count 3 and deselect drops the write.
        if (index == 1) statusValue_ = in;
        return 0xFF;
    case flashop::Read:
        if (addressByte) {
            // High byte first: 0x12, 0x34, 0x56 give 0x123456.
            address_ = (address_ << 8) | in;
            return 0xFF;
        }
        {
            // The address wraps, so a read past the end continues at 0.
            const std::uint32_t a = wrap(address_++);
            std::uint8_t value = mem_[a];
            if (config_.faults.readFlipMask != 0 && a == wrap(config_.faults.readFlipAddress))
                value ^= config_.faults.readFlipMask;
            return value;
        }
    case flashop::PageProgram:
        if (addressByte) {
            address_ = (address_ << 8) | in;
            return 0xFF;
        }
        {
            // The column counter wraps inside the page: past 256 bytes the
            // later bytes replace the earlier ones.
            const std::uint32_t column = (address_ + dataBytes_) & (PageSize - 1);
            // Address 0x0100F0 with 20 data bytes fills columns 0xF0 to 0xFF and then 0x00 to 0x03
            // of the page at 0x010000.
            page_[column] = in;
            latched_[column] = true;
            ++dataBytes_;
            return 0xFF;
        }
    case flashop::SectorErase:
        // A fifth byte makes bytesIn_ 5, and deselect then drops the erase.
        if (addressByte) address_ = (address_ << 8) | in;
        return 0xFF;
    default:
        return 0xFF;
    }
}

void SerialFlash::deselect() {
    if (!selected_) return;
    if (phase_ == Phase::Command) executeOnDeselect();
    selected_ = false;
    phase_ = Phase::Idle;
}

void SerialFlash::powerOff() {
    selected_ = false;
    phase_ = Phase::Idle;
    wel_ = false;
    busyReads_ = 0;
    busyUntilNs_ = 0;
    inFlight_ = false;
    stuckBusy_ = false;
}

bool SerialFlash::busyInTime() const { return busyUntilNs_ != 0 && nowNs() < busyUntilNs_; }

void SerialFlash::settle() {
    if (!finishedUnsettled()) return;
    inFlight_ = false;
    wel_ = false;
}

void SerialFlash::startBusy(int reads, int us) {
    if (config_.faults.busyNeverClears) {
        stuckBusy_ = true;  // the latch stays set with the chip that never finishes
        return;
    }
    busyReads_ = reads > 0 ? reads : 0;
    busyUntilNs_ = us > 0 ? nowNs() + std::int64_t{us} * 1000 : 0;
    inFlight_ = true;
    // With zero reads and zero time the operation is finished at once, and this clears the latch
    // straight away.
    settle();
}

bool SerialFlash::isProtected(std::uint32_t address) const {
    const std::size_t covered = protectedBytes(static_cast<std::uint8_t>(sr_ >> 2), mem_.size());
    // With 1 MiB covered on a 16 MiB chip, addresses from 0xF00000 up are protected; with bp 0
    // none are.
    return wrap(address) >= mem_.size() - covered;
}

// Like a real chip, a command takes effect only when chip select rises right
// after its last byte; anything longer or shorter is dropped.
void SerialFlash::executeOnDeselect() {
    switch (opcode_) {
    case flashop::WriteEnable:
        if (bytesIn_ == 1) wel_ = true;
        return;
    case flashop::WriteDisable:
        if (bytesIn_ == 1) wel_ = false;
        return;
    case flashop::WriteStatus:
        if (bytesIn_ != 2 || !wel_) return;
        ++counts_.statusWrites;
        // Writing 0xFF stores 0x9C.
        sr_ = static_cast<std::uint8_t>(statusValue_ & StatusWritable);
        startBusy(config_.busy.writeStatus, config_.busyTime.writeStatusUs);
        return;
    case flashop::PageProgram:
        // Needs the opcode, three address bytes and at least one data byte; a single data byte is
        // counted as a byte program.
        if (bytesIn_ < 5 || !wel_) return;
        if (dataBytes_ == 1) {
            ++counts_.byteProgramsCmds;
        } else {
            ++counts_.pagePrograms;
        }
        // Memory changes at once; the busy state only holds off later commands.
        program();
        startBusy(dataBytes_ == 1 ? config_.busy.byteProgram : config_.busy.pageProgram,
                  dataBytes_ == 1 ? config_.busyTime.byteProgramUs : config_.busyTime.pageProgramUs);
        return;
    case flashop::SectorErase:
        if (bytesIn_ != 4 || !wel_) return;
        ++counts_.sectorErases;
        erase();
        startBusy(config_.busy.sectorErase, config_.busyTime.sectorEraseUs);
        return;
    default:
        return;
    }
}

void SerialFlash::program() {
    const std::uint32_t base = wrap(address_) & ~(PageSize - 1);
    if (isProtected(base + PageSize - 1)) return;  // the protected area is at the top
    const Faults& f = config_.faults;
    for (std::uint32_t column = 0; column < PageSize; ++column) {
        if (!latched_[column]) continue;
        const std::uint32_t a = base + column;
        std::uint8_t data = page_[column];
        // Forcing the stuck bits to 1 in data leaves those memory bits as they were; with no
        // address given this applies to every byte.
        if (f.stuckBitsMask != 0 && (!f.stuckBitsAddress || wrap(*f.stuckBitsAddress) == a))
            data |= f.stuckBitsMask;
        mem_[a] &= data;  // programming only ever clears bits
    }
}

void SerialFlash::erase() {
    const std::uint32_t base = wrap(address_) & ~(SectorSize - 1);
    // min keeps the erase inside a memory smaller than one sector.
    const std::size_t length = std::min<std::size_t>(SectorSize, mem_.size() - base);
    if (isProtected(static_cast<std::uint32_t>(base + length - 1))) return;
    std::fill_n(mem_.begin() + base, length, std::uint8_t{0xFF});
}

}  // namespace k7q::sim
