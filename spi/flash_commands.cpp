#include "spi/flash_commands.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "console/console_helpers.h"
#include "console/program_exit.h"
#include "spi/spi_xfer.h"

namespace k7q {

namespace {

constexpr int OpRdId = 0x9F;
constexpr int OpWrEn = 0x06;
constexpr int OpRdSta = 0x05;
constexpr int OpWrSta = 0x01;
constexpr int OpRd = 0x03;
constexpr int OpProgram = 0x02;
constexpr int OpErase = 0xD8;

constexpr int StatusBusy = 0x01;

constexpr int WrPgFirstPiece = 20;  // opcode, three address bytes, page bytes 0 to 15
constexpr int WrPgPiece = 60;
constexpr int WrPgPieces = 4;
constexpr int WrPgBufferSize = WrPgFirstPiece + WrPgPieces * WrPgPiece;  // 260

struct ChipId {
    int manufacturer;
    int memoryType;
    int capacity;
};

constexpr std::array<ChipId, 3> AcceptedChips{{
    {0x20, 0x20, 0x16},
    {0x20, 0xBA, 0x18},
    {0xEF, 0x40, 0x16},
}};

void xfer(const DeviceWindow& window, int cmdCount, int respCount, int keepSelected, std::span<int> buffer) {
    PrgSpi_Xfer(window, cmdCount, respCount, keepSelected, buffer);
}

// Opcode and the low 24 bits of the address, most significant byte first.
void putCommand(std::span<int> buffer, int opcode, int address) {
    const auto a = static_cast<std::uint32_t>(address) & FlashAddressMask;
    buffer[0] = opcode;
    buffer[1] = static_cast<int>((a >> 16) & 0xFF);
    buffer[2] = static_cast<int>((a >> 8) & 0xFF);
    buffer[3] = static_cast<int>(a & 0xFF);
}

// The limit counts status reads, not time: a flash that stays busy for
// limit + 1 reads in a row has timed out.
void busyPoll(Console& console, const DeviceWindow& window, int limit, std::string_view name) {
    int counter = 0;
    while (counter <= limit) {
        int status = 0;
        PrgSpi_RdSta(window, status);
        if ((status & StatusBusy) == 0) break;
        ++counter;
    }
    if (counter == limit + 1) {
        const std::string text = std::string(name) + " time out!";
        // In the job's record before the operator is asked: Home at the
        // message ends the run.
        LogPrint(console.log, text);
        // With a signal held nobody answers, and a flash that times out has
        // failed already: going on would only put off the end. A signal that
        // comes while the message waits ends the run there too.
        if (heldSignal(console) == 0) ErrAlert(console, text);
        if (const int signal = heldSignal(console); signal != 0) throw ProgramExit{.how = "signal", .signal = signal};
    }
}

void dumpPage(Console& console, int address, std::span<const int> page) {
    console.screen.printLine(hexText(address, 6));
    std::string line;
    line.reserve(FlashPageSize * 3);
    for (int i = 0; i < FlashPageSize; ++i) line += hexText(page[static_cast<std::size_t>(i)], 2) + ' ';
    console.screen.print(line);
    PressAnyKey(console);
}

}  // namespace

void PrgSpi_RdId(const DeviceWindow& window, int& manufacturer, int& memoryType, int& capacity) {
    std::array<int, 3> buffer{OpRdId};
    xfer(window, 1, 3, 0, buffer);
    manufacturer = buffer[0];
    memoryType = buffer[1];
    capacity = buffer[2];
}

void PrgSpi_WrEn(const DeviceWindow& window) {
    std::array<int, 1> buffer{OpWrEn};
    xfer(window, 1, 0, 0, buffer);
}

void PrgSpi_RdSta(const DeviceWindow& window, int& status) {
    std::array<int, 1> buffer{OpRdSta};
    xfer(window, 1, 1, 0, buffer);
    status = buffer[0];
}

void PrgSpi_WrSta(Console& console, const DeviceWindow& window, int value) {
    PrgSpi_WrEn(window);
    std::array<int, 2> buffer{OpWrSta, value};
    xfer(window, 2, 0, 0, buffer);
    busyPoll(console, window, BusyLimitWrite, "PrgSpi_WrSta");
}

void PrgSpi_Rd(const DeviceWindow& window, int address, int& count, std::span<int> buffer) {
    // Too short to carry the command: nothing can be read into it.
    if (buffer.size() < 4) {
        count = 0;
        return;
    }
    putCommand(buffer, OpRd, address);
    int cmdCount = 4;
    PrgSpi_Xfer(window, cmdCount, count, 0, buffer);
}

void PrgSpi_WrByte(Console& console, const DeviceWindow& window, int address, int value) {
    PrgSpi_WrEn(window);
    std::array<int, 5> buffer{};
    putCommand(buffer, OpProgram, address);
    buffer[4] = value;
    xfer(window, 5, 0, 0, buffer);
    busyPoll(console, window, BusyLimitWrite, "PrgSpi_WrByte");
}

void PrgSpi_WrPg(Console& console, const DeviceWindow& window, int address, std::span<int> buffer) {
    // The buffer is the working area of the whole command; a shorter one
    // would be read and written past its end.
    if (buffer.size() < static_cast<std::size_t>(WrPgBufferSize)) return;

    PrgSpi_WrEn(window);
    if (address == WrPgDumpAddress) dumpPage(console, address, buffer);

    std::copy_backward(buffer.begin(), buffer.begin() + FlashPageSize, buffer.begin() + FlashPageSize + 4);
    putCommand(buffer, OpProgram, address);
    xfer(window, WrPgFirstPiece, 0, 1, buffer);
    // One SPI command across five calls: the flash stays selected until the
    // last piece, since a page program ends when the flash is deselected.
    // Each piece goes from where it lies (no piece overwrites a later one);
    // the buffer ends as if each had been moved to the front first.
    for (int k = 0; k < WrPgPieces; ++k) {
        xfer(window, WrPgPiece, 0, k < WrPgPieces - 1 ? 1 : 0,
             buffer.subspan(static_cast<std::size_t>(WrPgFirstPiece + WrPgPiece * k), WrPgPiece));
    }
    const auto last = buffer.begin() + WrPgFirstPiece + WrPgPiece * (WrPgPieces - 1);
    std::copy(last, last + WrPgPiece, buffer.begin());
    busyPoll(console, window, BusyLimitWrite, "PrgSpi_WrPg");
}

void PrgSpi_Erase(Console& console, const DeviceWindow& window, int address) {
    PrgSpi_WrEn(window);
    std::array<int, 4> buffer{};
    putCommand(buffer, OpErase, address);
    xfer(window, 4, 0, 0, buffer);
    busyPoll(console, window, BusyLimitErase, "PrgSpi_Erase");
}

void PrgSpi_ChkId(int manufacturer, int memoryType, int capacity, int& accepted) {
    accepted = std::any_of(AcceptedChips.begin(), AcceptedChips.end(), [&](const ChipId& chip) {
        return chip.manufacturer == manufacturer && chip.memoryType == memoryType && chip.capacity == capacity;
    }) ? 1 : 0;
}

}  // namespace k7q
