// The access library of the real board: finds it by its PCI identifiers,
// maps its register BAR uncached and hands the program the base.

#include <fcntl.h>
#include <pciaccess.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "pciaccess/PCIAccessDll.h"

namespace {

// The program reaches up to this offset; a smaller BAR is not our board.
constexpr pciaddr_t WindowBytes = 0x1C010;
constexpr int ConfigBytes = 256;

struct Library {
    bool systemUp = false;
    pci_device* device = nullptr;
    int index = -1;  // the open board's
    void* base = nullptr;
    pciaddr_t mappedBytes = 0;
    int holdFd = -1;  // the device's resource0, flock'ed while this process holds the board
    std::string problem;  // PCIAccessProblem's answer
};
Library lib;

std::string addressOf(const pci_device& d) {
    char text[32];
    std::snprintf(text, sizeof text, "%04x:%02x:%02x.%u", static_cast<unsigned>(d.domain), static_cast<unsigned>(d.bus),
                  static_cast<unsigned>(d.dev), static_cast<unsigned>(d.func));
    return text;
}

// The devices with these identifiers in address order, whatever order the
// bus is scanned in; empty when the bus cannot be read (lib.problem says why).
std::vector<pci_device*> matchingBoards(unsigned short vendorId, unsigned short deviceId) {
    lib.problem.clear();
    if (!lib.systemUp) {
        if (const int error = pci_system_init(); error != 0) {
            lib.problem = std::string("the PCI bus cannot be read: ") + std::strerror(error);
            return {};
        }
        lib.systemUp = true;
    }
    pci_id_match match{};
    match.vendor_id = vendorId;
    match.device_id = deviceId;
    match.subvendor_id = PCI_MATCH_ANY;
    match.subdevice_id = PCI_MATCH_ANY;
    std::vector<pci_device*> found;
    pci_device_iterator* it = pci_id_match_iterator_create(&match);
    for (pci_device* d = it != nullptr ? pci_device_next(it) : nullptr; d != nullptr; d = pci_device_next(it))
        found.push_back(d);
    pci_iterator_destroy(it);
    std::sort(found.begin(), found.end(), [](const pci_device* a, const pci_device* b) {
        return std::tie(a->domain, a->bus, a->dev, a->func) < std::tie(b->domain, b->bus, b->dev, b->func);
    });
    return found;
}

// One process at a time on the board: an advisory lock on the device's
// sysfs resource file, which the kernel drops when the process ends. False
// when another process holds it; a file that cannot be opened gives no
// lock (the mapping, which needs the same file, fails then anyway).
bool holdBoard(const pci_device& d) {
    const std::string path = "/sys/bus/pci/devices/" + addressOf(d) + "/resource0";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    lib.holdFd = fd;
    return true;
}

template <typename T>
volatile T* registerAt(const void* base, unsigned int offset) {
    // Only our own mapping, inside it, naturally aligned: device memory
    // answers nothing else sanely.
    if (base == nullptr || base != lib.base || offset % sizeof(T) != 0 || offset + sizeof(T) > lib.mappedBytes)
        return nullptr;
    return reinterpret_cast<volatile T*>(static_cast<std::uint8_t*>(lib.base) + offset);
}

template <typename T>
T load(const void* base, unsigned int offset) {
    volatile T* r = registerAt<T>(base, offset);
    return r != nullptr ? *r : static_cast<T>(~T{0});
}

template <typename T>
void store(const void* base, unsigned int offset, T value) {
    if (volatile T* r = registerAt<T>(base, offset)) *r = value;
}

void unmap() {
    if (lib.base != nullptr && lib.device != nullptr) pci_device_unmap_range(lib.device, lib.base, lib.mappedBytes);
    lib.base = nullptr;
    lib.mappedBytes = 0;
}

}  // namespace

extern "C" {

int InitPCIAccess(unsigned short vendorId, unsigned short deviceId, int flags) {
    return InitPCIAccessAt(vendorId, deviceId, 0, flags);
}

int CountPCIBoards(unsigned short vendorId, unsigned short deviceId) {
    const std::vector<pci_device*> boards = matchingBoards(vendorId, deviceId);
    const int count = lib.problem.empty() ? static_cast<int>(boards.size()) : -1;
    // Counting holds nothing: the bus is left as it was found.
    if (lib.device == nullptr) Close();
    return count;
}

int PCIBoardAddress(unsigned short vendorId, unsigned short deviceId, int index, char* address, int size) {
    const std::vector<pci_device*> boards = matchingBoards(vendorId, deviceId);
    std::string text;
    if (index >= 0 && static_cast<std::size_t>(index) < boards.size())
        text = addressOf(*boards[static_cast<std::size_t>(index)]);
    if (lib.device == nullptr) Close();
    if (text.empty() || address == nullptr || size <= 0 || text.size() >= static_cast<std::size_t>(size)) return -1;
    std::memcpy(address, text.c_str(), text.size() + 1);
    return 0;
}

const char* PCIAccessProblem(void) { return lib.problem.c_str(); }

int InitPCIAccessAt(unsigned short vendorId, unsigned short deviceId, int index, int) {
    if (lib.device != nullptr) return index == lib.index ? 0 : -1;
    const std::vector<pci_device*> boards = matchingBoards(vendorId, deviceId);
    const bool there = index >= 0 && static_cast<std::size_t>(index) < boards.size();
    pci_device* found = there ? boards[static_cast<std::size_t>(index)] : nullptr;
    if (found == nullptr || pci_device_probe(found) != 0) {
        const std::string problem = lib.problem;
        Close();
        lib.problem = problem;
        return -1;
    }
    if (!holdBoard(*found)) {
        Close();
        return PCIACCESS_BOARD_IN_USE;
    }
    lib.device = found;
    lib.index = index;
    return 0;
}

int Close(void) {
    unmap();
    lib.device = nullptr;
    lib.index = -1;
    if (lib.holdFd >= 0) ::close(lib.holdFd);
    lib.holdFd = -1;
    if (lib.systemUp) pci_system_cleanup();
    lib.systemUp = false;
    return 0;
}

unsigned int ReadDW(void* barBase, unsigned int offset) { return load<std::uint32_t>(barBase, offset); }
void WriteDW(void* barBase, unsigned int offset, unsigned int value) { store<std::uint32_t>(barBase, offset, value); }
unsigned short ReadW(void* barBase, unsigned int offset) { return load<std::uint16_t>(barBase, offset); }
void WriteW(void* barBase, unsigned int offset, unsigned short value) { store<std::uint16_t>(barBase, offset, value); }
unsigned char ReadB(void* barBase, unsigned int offset) { return load<std::uint8_t>(barBase, offset); }
void WriteB(void* barBase, unsigned int offset, unsigned char value) { store<std::uint8_t>(barBase, offset, value); }

int ReadDWBuffer(void* barBase, unsigned int offset, unsigned int* buffer, int count) {
    if (buffer == nullptr || count <= 0) return 0;
    int done = 0;
    for (; done < count; ++done) {
        volatile std::uint32_t* r = registerAt<std::uint32_t>(barBase, offset + 4u * static_cast<unsigned int>(done));
        if (r == nullptr) break;
        buffer[done] = *r;
    }
    return done;
}

int WriteDWBuffer(void* barBase, unsigned int offset, const unsigned int* buffer, int count) {
    if (buffer == nullptr || count <= 0) return 0;
    int done = 0;
    for (; done < count; ++done) {
        volatile std::uint32_t* r = registerAt<std::uint32_t>(barBase, offset + 4u * static_cast<unsigned int>(done));
        if (r == nullptr) break;
        *r = buffer[done];
    }
    return done;
}

void* AllocateMemory(unsigned int size) { return std::calloc(size == 0 ? 1 : size, 1); }
void ReleaseMemory(void* memory) { std::free(memory); }

// Returns the bytes that really came: without CAP_SYS_ADMIN Linux gives only
// the first 64 and says nothing, so the rest is zeroed rather than left stale.
int ReadWriteConfigSpace(unsigned char* buffer, int count, int offset, int direction) {
    if (lib.device == nullptr || buffer == nullptr || count <= 0 || offset < 0 || offset >= ConfigBytes) return 0;
    const int n = count < ConfigBytes - offset ? count : ConfigBytes - offset;
    pciaddr_t done = 0;
    if (direction == -1) {
        if (pci_device_cfg_read(lib.device, buffer, static_cast<pciaddr_t>(offset), static_cast<pciaddr_t>(n), &done) != 0)
            done = 0;
        if (done < static_cast<pciaddr_t>(n)) std::memset(buffer + done, 0, static_cast<std::size_t>(n) - done);
    } else if (direction == 1) {
        if (pci_device_cfg_write(lib.device, buffer, static_cast<pciaddr_t>(offset), static_cast<pciaddr_t>(n), &done) != 0)
            done = 0;
    }
    return static_cast<int>(done);
}

int Mmap(void** barBase, int bar, int) {
    if (barBase == nullptr || lib.device == nullptr || lib.base != nullptr || bar < 0 || bar > 5) return -1;
    const pci_mem_region& region = lib.device->regions[bar];
    if (region.is_IO || region.base_addr == 0 || region.size < WindowBytes) return -1;
    void* mapped = nullptr;
    // Writable and uncached; never write-combined, which would merge and
    // reorder register stores.
    if (pci_device_map_range(lib.device, region.base_addr, region.size, PCI_DEV_MAP_FLAG_WRITABLE, &mapped) != 0 ||
        mapped == nullptr)
        return -1;
    lib.base = mapped;
    lib.mappedBytes = region.size;
    *barBase = mapped;
    return 0;
}

int MUnmap(void* barBase) {
    if (barBase == nullptr || barBase != lib.base) return -1;
    unmap();
    return 0;
}

}  // extern "C"
