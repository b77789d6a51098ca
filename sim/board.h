#pragma once
// The simulated K7Q base board: the register window as the program sees it,
// the SPI master inside the FPGA and the serial NOR flash behind it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace k7q::sim {

struct JedecId {
    std::uint8_t manufacturer = 0x20;
    std::uint8_t memoryType = 0xBA;
    std::uint8_t capacity = 0x18;
};

// Bytes of a chip with this capacity code: 0x16 4 MB, 0x18 16 MB, others
// 2^capacity clamped to 64 KB .. 256 MB.
std::size_t chipSize(std::uint8_t capacity);

// Status reads that report busy after each kind of operation.
struct BusyReads {
    int writeStatus = 0;
    int pageProgram = 0;
    int byteProgram = 0;
    int sectorErase = 0;
};

// Real time the chip stays busy after each kind of operation, beside the
// status reads above (0: none).
struct BusyTime {
    int writeStatusUs = 0;
    int pageProgramUs = 0;
    int byteProgramUs = 0;
    int sectorEraseUs = 0;
};

struct Faults {
    bool busyNeverClears = false;        // from the first write operation on
    std::uint8_t stuckBitsMask = 0;      // these bits never program (stay 1) ...
    std::optional<std::uint32_t> stuckBitsAddress;  // ... at this flash address only (all if empty)
    std::uint8_t readFlipMask = 0;       // reads of readFlipAddress return the byte XOR this mask
    std::uint32_t readFlipAddress = 0;
    std::optional<JedecId> wrongId;      // identification answered instead of the chip's
    std::optional<std::uint64_t> powerCutAfter;  // register accesses before the power goes
};

struct BoardConfig {
    JedecId jedec;
    std::uint8_t runningId = 0;
    BusyReads busy;
    BusyTime busyTime;
    int readLatencyNs = 0;  // each register read takes this long, as one across the bus does
    Faults faults;
    // Raw flash content, byte k = address k, the chip's size; created filled
    // with 0xFF when missing. Empty: the content lives in memory only.
    std::filesystem::path flashFile;
};

struct Access {
    std::uint32_t offset;
    bool write;
    std::uint8_t value;
    friend bool operator==(const Access&, const Access&) = default;
};

// Thrown by an access once the power cut of Faults::powerCutAfter has come
// (in-process); the simulated library ends the process instead.
struct PowerCut {};

class SerialFlash;
class FlashStorage;

class Board {
public:
    explicit Board(BoardConfig config);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    std::uint8_t read8(std::uint32_t offset);
    void write8(std::uint32_t offset, std::uint8_t value);

    // The flash content as the chip holds it (file-backed when configured).
    std::span<const std::uint8_t> flash() const;
    std::span<std::uint8_t> flashForTest();  // to prepare a content directly
    std::uint8_t statusRegister() const;

    // Register trace: every access while recording, in order.
    void record(bool on);
    const std::vector<Access>& trace() const { return trace_; }
    void clearTrace() { trace_.clear(); }
    std::uint64_t accessCount() const { return accesses_; }

    // Counters of what the flash saw, for tests that count operations.
    struct Counts {
        std::uint64_t statusReads = 0;
        std::uint64_t pagePrograms = 0;
        std::uint64_t byteProgramsCmds = 0;
        std::uint64_t sectorErases = 0;
        std::uint64_t statusWrites = 0;
    };
    const Counts& counts() const;

    int xtResetPulses() const { return xtPulses_; }  // 0xFF writes followed by 0x00
    std::uint8_t xtResetValue() const { return xtReset_; }
    // Last value written to each of the 16 bytes of the register block.
    const std::array<std::optional<std::uint8_t>, 16>& regBlock() const { return regBlock_; }
    void setRunningId(std::uint8_t id) { config_.runningId = id; }
    BoardConfig& config() { return config_; }
    // What happens when the power cut comes; throws PowerCut unless replaced.
    void onPowerCut(std::function<void()> action) { powerCutAction_ = std::move(action); }
    // Whether the bus reaches the board (the simulated library's window is
    // mapped): an access that does not reach it, like one without power,
    // reads 0xFF and touches nothing, not even the counts and the trace.
    void connect(bool on);

private:
    void powerCut();

    BoardConfig config_;
    std::unique_ptr<FlashStorage> storage_;
    std::unique_ptr<SerialFlash> flash_;
    bool powered_ = true;
    bool connected_ = true;
    bool reached_ = true;  // powered and connected: the one test an access makes
    std::uint8_t select_ = 0;
    std::uint8_t lastRx_ = 0xFF;
    bool recording_ = false;
    std::vector<Access> trace_;
    std::uint64_t accesses_ = 0;
    int xtPulses_ = 0;
    std::uint8_t xtReset_ = 0;
    std::array<std::optional<std::uint8_t>, 16> regBlock_{};
    std::function<void()> powerCutAction_;
};

}  // namespace k7q::sim
