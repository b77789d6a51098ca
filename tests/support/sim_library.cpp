/*
 * Serves the access library's C entry points from in-process functions backed by simulated boards.
 * Because the C functions carry no context, loader's open puts this instance's board, options,
 * call log, configuration space and chassis into one file-wide Active record, keeping the record
 * it replaced; close restores that one, so a second library can load and unload inside the first.
 * symbol looks names up in a fixed table, hiding those the options mark missing, WindowAccessors
 * when accessors are off, and the chassis entries for a single board. Every entry point except the
 * accessor pair logs its name.
 */
#include "tests/support/sim_library.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace k7q::test {
namespace {

// Test-only: the C entry points carry no context, so they reach the library
// instance of the running test through this one pointer. Never in the product.
struct Active {
    // All null until a library is loaded, and again after the last one unloads or is destroyed.
    InProcessLibrary* library = nullptr;
    sim::Board* board = nullptr;
    SimLibraryOptions* options = nullptr;
    std::vector<std::string>* calls = nullptr;
    std::vector<unsigned char>* configSpace = nullptr;
    std::vector<std::uint8_t>* plainWindow = nullptr;
    std::function<void(const sim::Access&)>* spy = nullptr;
    std::vector<sim::Board*>* boards = nullptr;
};
Active active;
// The plain memory window of a library without the accessor pair.
std::vector<std::uint8_t> plainWindowStore;

// Size of the zeroed plain window Mmap hands out when the accessor pair is off.
constexpr std::size_t WindowBytes = 0x1C010;
// Handed out by the in-process "dlopen": any non-null value would do.
int handleToken;

// Calls made while no library is active go unrecorded.
void note(const char* name) {
    if (active.calls) active.calls->emplace_back(name);
}

// Only the currently opened board's own address counts as a base; a plain window or stale board
// gives null, so reads answer all ones and writes are dropped.
sim::Board* boardAt(void* base) {
    return active.board != nullptr && base == active.board ? active.board : nullptr;
}

// The spy sees the value after the board produced it, matching what the program receives.
std::uint8_t spiedRead(sim::Board& b, unsigned int offset) {
    const std::uint8_t value = b.read8(offset);
    if (active.spy && *active.spy) (*active.spy)(sim::Access{offset, false, value});
    return value;
}

void spiedWrite(sim::Board& b, unsigned int offset, unsigned char value) {
    b.write8(offset, value);
    if (active.spy && *active.spy) (*active.spy)(sim::Access{offset, true, value});
}

// A nonzero initResult wins; otherwise only the identifiers the configuration header also carries
// open.
int initPciAccess(unsigned short vendorId, unsigned short deviceId, int) {
    note("InitPCIAccess");
    if (!active.options) return -1;
    if (active.options->initResult != 0) return active.options->initResult;
    return vendorId == 0x1172 && deviceId == 0x5680 ? 0 : -1;
}
int chassisSize(unsigned short vendorId, unsigned short deviceId) {
    return active.boards != nullptr && vendorId == 0x1172 && deviceId == 0x5680 ? static_cast<int>(active.boards->size())
                                                                                 : 0;
}
int countBoards(unsigned short vendorId, unsigned short deviceId) {
    note("CountPCIBoards");
    return chassisSize(vendorId, deviceId);
}
int boardAddress(unsigned short vendorId, unsigned short deviceId, int index, char* address, int size) {
    note("PCIBoardAddress");
    // The text needs 12 characters plus its terminator; index 0 gives 0000:01:00.0, index 2 gives
    // 0000:03:00.0.
    if (index < 0 || index >= chassisSize(vendorId, deviceId) || address == nullptr || size < 13) return -1;
    std::snprintf(address, static_cast<std::size_t>(size), "0000:%02x:00.0", index + 1);
    return 0;
}
int initAt(unsigned short vendorId, unsigned short deviceId, int index, int) {
    note("InitPCIAccessAt");
    if (!active.options || index < 0 || index >= chassisSize(vendorId, deviceId)) return -1;
    const auto& held = active.options->heldElsewhere;
    // A held board fails before active.board changes, so the previous board stays selected.
    if (std::find(held.begin(), held.end(), index) != held.end()) return -16;  // PCIACCESS_BOARD_IN_USE
    // Later bases are checked against this board, so only the board opened last answers.
    active.board = (*active.boards)[static_cast<std::size_t>(index)];
    return 0;
}
const char* accessProblem() {
    note("PCIAccessProblem");
    return "";
}
int closeAccess() {
    note("Close");
    return 0;
}
unsigned char readB(void* base, unsigned int offset) {
    note("ReadB");
    sim::Board* b = boardAt(base);
    return b ? spiedRead(*b, offset) : 0xFF;
}
void writeB(void* base, unsigned int offset, unsigned char value) {
    note("WriteB");
    if (sim::Board* b = boardAt(base)) spiedWrite(*b, offset, value);
}
// Word and double-word accesses go to the board byte by byte without the spy, low byte first: 0x34
// then 0x12 reads as 0x1234.
unsigned short readW(void* base, unsigned int offset) {
    note("ReadW");
    sim::Board* b = boardAt(base);
    if (!b) return 0xFFFF;
    const unsigned lo = b->read8(offset);
    return static_cast<unsigned short>(lo | (b->read8(offset + 1) << 8));
}
void writeW(void* base, unsigned int offset, unsigned short value) {
    note("WriteW");
    if (sim::Board* b = boardAt(base)) {
        b->write8(offset, static_cast<std::uint8_t>(value));
        b->write8(offset + 1, static_cast<std::uint8_t>(value >> 8));
    }
}
unsigned int readDW(void* base, unsigned int offset) {
    note("ReadDW");
    sim::Board* b = boardAt(base);
    if (!b) return 0xFFFFFFFF;
    unsigned int v = 0;
    for (unsigned i = 0; i < 4; ++i) v |= static_cast<unsigned int>(b->read8(offset + i)) << (8 * i);
    return v;
}
void writeDW(void* base, unsigned int offset, unsigned int value) {
    note("WriteDW");
    if (sim::Board* b = boardAt(base))
        for (unsigned i = 0; i < 4; ++i) b->write8(offset + i, static_cast<std::uint8_t>(value >> (8 * i)));
}
// Buffer transfers move nothing and report zero.
int readDWBuffer(void*, unsigned int, unsigned int*, int) {
    note("ReadDWBuffer");
    return 0;
}
int writeDWBuffer(void*, unsigned int, const unsigned int*, int) {
    note("WriteDWBuffer");
    return 0;
}
void* allocateMemory(unsigned int size) {
    note("AllocateMemory");
    // A zero size still asks for one byte, so a successful allocation is never null.
    return std::calloc(size == 0 ? 1 : size, 1);
}
void releaseMemory(void* memory) {
    note("ReleaseMemory");
    std::free(memory);
}
// Direction -1 reads, 1 writes, anything else does nothing; the count is clamped, so offset 250
// with count 16 in 256 bytes moves 6.
int readWriteConfigSpace(unsigned char* buffer, int count, int offset, int direction) {
    note("ReadWriteConfigSpace");
    if (!active.configSpace || !buffer || count < 0 || offset < 0) return 0;
    auto& space = *active.configSpace;
    if (static_cast<std::size_t>(offset) >= space.size()) return 0;
    const int n = std::min(count, static_cast<int>(space.size()) - offset);
    if (direction == -1) std::memcpy(buffer, space.data() + offset, static_cast<std::size_t>(n));
    else if (direction == 1) std::memcpy(space.data() + offset, buffer, static_cast<std::size_t>(n));
    else return 0;
    return n;
}
// Failure options are checked in order: mmapResult, then a success that sets no base.
int mapWindow(void** base, int, int) {
    note("Mmap");
    if (!active.options || !base) return -1;
    if (active.options->mmapResult != 0) return active.options->mmapResult;
    if (active.options->mmapLeavesNull) return 0;
    // With accessors the base is the board pointer itself, which boardAt recognises; otherwise a
    // fresh zeroed buffer no board check ever matches.
    if (active.options->withAccessors) {
        *base = active.board;
    } else {
        active.plainWindow->assign(WindowBytes, 0);
        *base = active.plainWindow->data();
    }
    return 0;
}
int unmapWindow(void*) {
    note("MUnmap");
    return 0;
}
// The accessor pair, its context the board. Not noted in calls(): a run
// makes millions of these; the board's trace has them.
unsigned char windowRead8(void* board, unsigned int offset) { return spiedRead(*static_cast<sim::Board*>(board), offset); }
void windowWrite8(void* board, unsigned int offset, unsigned char value) {
    spiedWrite(*static_cast<sim::Board*>(board), offset, value);
}
// Only a base Mmap gave out with accessors passes; the context handed back is the board that
// windowRead8 and windowWrite8 cast it to.
int windowAccessors(void* base, PCIAccessRead8* read8, PCIAccessWrite8* write8, void** context) {
    note("WindowAccessors");
    sim::Board* b = boardAt(base);
    if (b == nullptr || read8 == nullptr || write8 == nullptr || context == nullptr) return -1;
    if (active.options != nullptr && active.options->accessorsRefused) return -1;
    *read8 = windowRead8;
    *write8 = windowWrite8;
    *context = b;
    return 0;
}

struct EntryPoint {
    std::string_view name;
    void* address;
};

// Casts an entry function to the untyped address a symbol lookup returns.
void* entry(auto fn) { return reinterpret_cast<void*>(fn); }

const EntryPoint entryPoints[] = {
    {"InitPCIAccess", entry(&initPciAccess)},
    {"Close", entry(&closeAccess)},
    {"ReadDW", entry(&readDW)},
    {"WriteDW", entry(&writeDW)},
    {"ReadW", entry(&readW)},
    {"WriteW", entry(&writeW)},
    {"ReadB", entry(&readB)},
    {"WriteB", entry(&writeB)},
    {"ReadDWBuffer", entry(&readDWBuffer)},
    {"WriteDWBuffer", entry(&writeDWBuffer)},
    {"AllocateMemory", entry(&allocateMemory)},
    {"ReleaseMemory", entry(&releaseMemory)},
    {"ReadWriteConfigSpace", entry(&readWriteConfigSpace)},
    {"Mmap", entry(&mapWindow)},
    {"MUnmap", entry(&unmapWindow)},
    {"WindowAccessors", entry(&windowAccessors)},
    {"CountPCIBoards", entry(&countBoards)},
    {"PCIBoardAddress", entry(&boardAddress)},
    {"InitPCIAccessAt", entry(&initAt)},
    {"PCIAccessProblem", entry(&accessProblem)},
};

// The four names hidden from a library serving a single board.
bool chassisEntry(std::string_view name) {
    return name == "CountPCIBoards" || name == "PCIBoardAddress" || name == "InitPCIAccessAt" ||
           name == "PCIAccessProblem";
}

}  // namespace

// Wraps a saved Active record so the header needs only a forward declaration.
struct InProcessLibrary::Previous {
    Active active;
};

// The given board goes first, making it index 0 in the chassis.
InProcessLibrary::InProcessLibrary(sim::Board& board, SimLibraryOptions options)
    : configSpace(256, 0), board_(board), options_(std::move(options)) {
    boards_.push_back(&board_);
    boards_.insert(boards_.end(), options_.moreBoards.begin(), options_.moreBoards.end());
    // A plausible header: the board's identifiers, a memory BAR 0.
    const unsigned char header[] = {0x72, 0x11, 0x80, 0x56, 0x06, 0x00, 0x10, 0x00, 0x01, 0x00, 0x80, 0x11,
                                    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF7};
    // The header covers the start of the space; everything after stays zero apart from the two
    // interrupt bytes.
    std::copy(std::begin(header), std::end(header), configSpace.begin());
    configSpace[0x3C] = 0x0B;  // interrupt line
    configSpace[0x3D] = 0x01;  // INTA
}

InProcessLibrary::~InProcessLibrary() {
    // Clearing only when this instance is active stops later entry calls reaching a destroyed
    // library; an earlier saved library is not restored here.
    if (active.library == this) active = Active{};
}

LibraryLoader InProcessLibrary::loader() {
    LibraryLoader l;
    l.open = [this]() -> void* {
        calls_.emplace_back("load");
        if (options_.loadFails) return nullptr;
        // Reopening the library already active keeps the record saved before it rather than saving
        // itself.
        if (active.library != this) previous_ = std::make_shared<Previous>(Previous{active});
        active = Active{this, &board_, &options_, &calls_, &configSpace, &plainWindowStore, &spy, &boards_};
        // Any non-null token works; symbol accepts only this one.
        return &handleToken;
    };
    l.symbol = [this](void* handle, const char* name) -> void* {
        if (handle != &handleToken || name == nullptr) return nullptr;
        const std::string_view wanted(name);
        if (std::find(options_.missingEntryPoints.begin(), options_.missingEntryPoints.end(), wanted) !=
            options_.missingEntryPoints.end())
            return nullptr;
        if (!options_.withAccessors && wanted == "WindowAccessors") return nullptr;
        // A library of one board knows nothing of several.
        if (options_.moreBoards.empty() && chassisEntry(wanted)) return nullptr;
        for (const EntryPoint& e : entryPoints)
            if (e.name == wanted) return e.address;
        return nullptr;
    };
    l.close = [this](void*) {
        calls_.emplace_back("unload");
        // Another library loaded later stays active; the saved record is dropped either way.
        if (active.library == this) active = previous_ ? previous_->active : Active{};
        previous_.reset();
    };
    return l;
}

}  // namespace k7q::test
