// The access library of the simulated board: the program binds it exactly as
// it binds the real one, and every access lands in a sim::Board whose flash
// lives in a file beside the library.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "files/regular_file.h"
#include "pciaccess/PCIAccessDll.h"
#include "sim/board.h"
#include "sim/sim_settings.h"

namespace {

using k7q::sim::Board;

constexpr unsigned short VendorId = 0x1172;
constexpr unsigned short DeviceId = 0x5680;
constexpr unsigned int WindowBytes = 0x1C010;
constexpr int ConfigBytes = 256;

// A C library has one instance per process: its state lives here.
struct Library {
    std::unique_ptr<Board> board;
    // Closed boards, cut off from the bus: an accessor pair handed out for
    // one may still be called, and must touch nothing, until the library goes.
    std::vector<std::unique_ptr<Board>> closed;
    int index = -1;  // the open board's
    k7q::RegularFile hold;  // the flash file, flock'ed: this process holds the board
    // The handle accesses must come with: the mapped board, or while nothing
    // is mapped an address no caller holds (so one compare says it).
    const void* window = this;
    bool mmapFails = false;
    bool mmapLeavesNull = false;
    std::array<unsigned char, ConfigBytes> config{};
    std::string problem;  // PCIAccessProblem's answer
};
Library lib;

std::filesystem::path ownFolder() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&InitPCIAccess), &info) == 0 || info.dli_fname == nullptr) return {};
    std::error_code ec;
    const auto path = std::filesystem::canonical(info.dli_fname, ec);
    return ec ? std::filesystem::path(info.dli_fname).parent_path() : path.parent_path();
}

// A plausible type-0 header: our identifiers, data-acquisition class, one
// 32-bit memory BAR, INTA.
std::array<unsigned char, ConfigBytes> freshConfigSpace() {
    std::array<unsigned char, ConfigBytes> c{};
    const unsigned char header[] = {0x72, 0x11, 0x80, 0x56, 0x06, 0x00, 0x10, 0x00, 0x01, 0x00, 0x80, 0x11,
                                    0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF7};
    std::memcpy(c.data(), header, sizeof header);
    c[0x2C] = 0x72;  // subsystem ids as the board's own
    c[0x2D] = 0x11;
    c[0x2E] = 0x80;
    c[0x2F] = 0x56;
    c[0x3C] = 0x0B;
    c[0x3D] = 0x01;
    return c;
}

// Bytes a configuration write may change: command, cache line, latency,
// BAR 0, interrupt line and the device-specific area.
bool configWritable(int offset) {
    return offset == 0x04 || offset == 0x05 || offset == 0x0C || offset == 0x0D || (offset >= 0x10 && offset < 0x14) ||
           offset == 0x3C || offset >= 0x40;
}

Board* windowAt(const void* base) {
    return base == lib.window ? lib.board.get() : nullptr;
}

// The boards that answer, in address order; none, with the reason kept,
// when the settings are refused.
std::vector<k7q::sim::SimSettings> presentBoards(unsigned short vendorId, unsigned short deviceId) {
    k7q::sim::SimChassis chassis = k7q::sim::loadSimChassis(ownFolder());
    lib.problem = chassis.refusal;
    std::vector<k7q::sim::SimSettings> present;
    if (!chassis.refusal.empty() || vendorId != VendorId || deviceId != DeviceId) return present;
    for (auto& board : chassis.boards)
        if (board.devicePresent) present.push_back(std::move(board));
    return present;
}

// The accessor pair: the board is the context, so that an access is one jump
// into it. Whether it is mapped is the board's own first test.
unsigned char boardRead8(void* board, unsigned int offset) { return static_cast<Board*>(board)->read8(offset); }
void boardWrite8(void* board, unsigned int offset, unsigned char value) {
    static_cast<Board*>(board)->write8(offset, value);
}

// The other entry points' accesses: one compare for the handle, one for the
// offset.
unsigned char byteAt(const void* base, unsigned int offset) {
    if (base != lib.window || offset >= WindowBytes) return 0xFF;
    return static_cast<Board*>(const_cast<void*>(base))->read8(offset);
}

void putByte(const void* base, unsigned int offset, unsigned char value) {
    if (base != lib.window || offset >= WindowBytes) return;
    static_cast<Board*>(const_cast<void*>(base))->write8(offset, value);
}

unsigned int readDw(const void* base, unsigned int offset) {
    unsigned int v = 0;
    for (unsigned int i = 0; i < 4; ++i) v |= static_cast<unsigned int>(byteAt(base, offset + i)) << (8 * i);
    return v;
}

void writeDw(const void* base, unsigned int offset, unsigned int value) {
    for (unsigned int i = 0; i < 4; ++i) putByte(base, offset + i, static_cast<unsigned char>(value >> (8 * i)));
}

}  // namespace

extern "C" {

int InitPCIAccess(unsigned short vendorId, unsigned short deviceId, int flags) {
    return InitPCIAccessAt(vendorId, deviceId, 0, flags);
}

int CountPCIBoards(unsigned short vendorId, unsigned short deviceId) {
    const auto boards = presentBoards(vendorId, deviceId);
    return lib.problem.empty() ? static_cast<int>(boards.size()) : -1;
}

int PCIBoardAddress(unsigned short vendorId, unsigned short deviceId, int index, char* address, int size) {
    const auto boards = presentBoards(vendorId, deviceId);
    if (address == nullptr || index < 0 || static_cast<std::size_t>(index) >= boards.size()) return -1;
    const std::string& text = boards[static_cast<std::size_t>(index)].pciAddress;
    if (size <= 0 || text.size() >= static_cast<std::size_t>(size)) return -1;
    std::memcpy(address, text.c_str(), text.size() + 1);
    return 0;
}

const char* PCIAccessProblem(void) { return lib.problem.c_str(); }

int InitPCIAccessAt(unsigned short vendorId, unsigned short deviceId, int index, int) {
    if (lib.board) return index == lib.index ? 0 : -1;
    const auto boards = presentBoards(vendorId, deviceId);
    if (index < 0 || static_cast<std::size_t>(index) >= boards.size()) return -1;
    const auto& settings = boards[static_cast<std::size_t>(index)];
    // The flash file is the board: held before anything touches it (even
    // its creation), released by Close or when the process ends.
    k7q::RegularFile hold = k7q::RegularFile::openToWrite(settings.board.flashFile, true);
    if (!hold.isOpen()) {
        lib.problem = "flash file " + settings.board.flashFile.string() +
                      k7q::notWrittenAfter(hold.error(), " cannot be written: ");
        return -1;
    }
    if (!hold.lockNow()) return PCIACCESS_BOARD_IN_USE;
    try {
        lib.board = std::make_unique<Board>(settings.board);
    } catch (const std::exception& e) {
        lib.problem = "flash file " + settings.board.flashFile.string() + ": " + e.what();
        return -1;  // the flash file cannot be had: no board to open
    }
    lib.hold = std::move(hold);
    lib.index = index;
    // The power goes: nothing after this access happens, as on the bench.
    lib.board->onPowerCut([] { std::raise(SIGKILL); });
    lib.board->connect(false);  // until it is mapped
    lib.window = &lib;
    lib.mmapFails = settings.mmapFails;
    lib.mmapLeavesNull = settings.mmapLeavesNull;
    lib.config = freshConfigSpace();
    return 0;
}

int Close(void) {
    lib.window = &lib;
    if (lib.board) {
        lib.board->connect(false);
        lib.closed.push_back(std::move(lib.board));
    }
    lib.index = -1;
    lib.hold.close();
    return 0;
}

unsigned int ReadDW(void* barBase, unsigned int offset) { return readDw(barBase, offset); }
void WriteDW(void* barBase, unsigned int offset, unsigned int value) { writeDw(barBase, offset, value); }

unsigned short ReadW(void* barBase, unsigned int offset) {
    return static_cast<unsigned short>(byteAt(barBase, offset) | (byteAt(barBase, offset + 1) << 8));
}
void WriteW(void* barBase, unsigned int offset, unsigned short value) {
    putByte(barBase, offset, static_cast<unsigned char>(value));
    putByte(barBase, offset + 1, static_cast<unsigned char>(value >> 8));
}

unsigned char ReadB(void* barBase, unsigned int offset) { return byteAt(barBase, offset); }
void WriteB(void* barBase, unsigned int offset, unsigned char value) { putByte(barBase, offset, value); }

int ReadDWBuffer(void* barBase, unsigned int offset, unsigned int* buffer, int count) {
    if (windowAt(barBase) == nullptr || buffer == nullptr || count <= 0) return 0;
    for (int i = 0; i < count; ++i) buffer[i] = readDw(barBase, offset + 4u * static_cast<unsigned int>(i));
    return count;
}

int WriteDWBuffer(void* barBase, unsigned int offset, const unsigned int* buffer, int count) {
    if (windowAt(barBase) == nullptr || buffer == nullptr || count <= 0) return 0;
    for (int i = 0; i < count; ++i) writeDw(barBase, offset + 4u * static_cast<unsigned int>(i), buffer[i]);
    return count;
}

void* AllocateMemory(unsigned int size) { return std::calloc(size == 0 ? 1 : size, 1); }
void ReleaseMemory(void* memory) { std::free(memory); }

int ReadWriteConfigSpace(unsigned char* buffer, int count, int offset, int direction) {
    if (!lib.board || buffer == nullptr || count <= 0 || offset < 0 || offset >= ConfigBytes) return 0;
    if (direction != -1 && direction != 1) return 0;
    const int n = count < ConfigBytes - offset ? count : ConfigBytes - offset;
    for (int i = 0; i < n; ++i) {
        const int at = offset + i;
        if (direction == -1) {
            buffer[i] = lib.config[static_cast<std::size_t>(at)];
        } else if (configWritable(at)) {
            lib.config[static_cast<std::size_t>(at)] = buffer[i];
        }
    }
    return n;
}

int Mmap(void** barBase, int bar, int) {
    if (barBase == nullptr || !lib.board || bar != 0 || lib.mmapFails) return -1;
    if (lib.mmapLeavesNull) return 0;
    *barBase = lib.board.get();
    lib.window = lib.board.get();
    lib.board->connect(true);
    return 0;
}

int MUnmap(void* barBase) {
    Board* board = windowAt(barBase);
    if (board == nullptr) return -1;
    board->connect(false);
    lib.window = &lib;
    return 0;
}

int WindowAccessors(void* barBase, PCIAccessRead8* read8, PCIAccessWrite8* write8, void** context) {
    Board* board = windowAt(barBase);
    if (board == nullptr || read8 == nullptr || write8 == nullptr || context == nullptr) return -1;
    *read8 = boardRead8;
    *write8 = boardWrite8;
    *context = board;
    return 0;
}

}  // extern "C"
