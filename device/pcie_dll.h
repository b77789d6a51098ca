#pragma once
// Binding of the PCIe access library at run time, and the board's opening,
// mapping and release.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "device/device_window.h"
#include "pciaccess/PCIAccessDll.h"

namespace k7q {

inline constexpr unsigned short PciVendorId = 0x1172;
inline constexpr unsigned short PciDeviceId = 0x5680;
// Shown when InitPCIAccess finds the board held by another copy.
inline constexpr const char* BoardInUseText = "Board in use by another K7qBas_SPI - try again when it has ended";

// How the library is found and its entry points looked up: dlopen/dlsym on a
// workstation, an in-process table in tests.
struct LibraryLoader {
    std::function<void*()> open;  // null when the library cannot be loaded
    std::function<void*(void* handle, const char* name)> symbol;
    std::function<void(void* handle)> close;
    // Where the last open looked and what the loader said; may be unset.
    std::function<std::string()> report;
};

// libPCIAccessDll.so from the program's own folder only, and only when no one
// but root and the running user can change it or a folder above it.
LibraryLoader systemLibraryLoader(const std::filesystem::path& programFolder);

// The entry points, in the order they are looked up.
struct PcieDll {
    void* handle = nullptr;
    decltype(&::InitPCIAccess) InitPCIAccess = nullptr;
    decltype(&::Close) Close = nullptr;
    decltype(&::ReadDW) ReadDW = nullptr;
    decltype(&::WriteDW) WriteDW = nullptr;
    decltype(&::ReadW) ReadW = nullptr;
    decltype(&::WriteW) WriteW = nullptr;
    decltype(&::ReadB) ReadB = nullptr;
    decltype(&::WriteB) WriteB = nullptr;
    decltype(&::ReadDWBuffer) ReadDWBuffer = nullptr;
    decltype(&::WriteDWBuffer) WriteDWBuffer = nullptr;
    decltype(&::AllocateMemory) AllocateMemory = nullptr;
    decltype(&::ReleaseMemory) ReleaseMemory = nullptr;
    decltype(&::ReadWriteConfigSpace) ReadWriteConfigSpace = nullptr;
    decltype(&::Mmap) Mmap = nullptr;
    decltype(&::MUnmap) MUnmap = nullptr;
    // Our one addition; the hardware library does not export it.
    decltype(&::WindowAccessors) WindowAccessors = nullptr;
    // Several boards; a library without them opens only its first board.
    decltype(&::CountPCIBoards) CountPCIBoards = nullptr;
    decltype(&::PCIBoardAddress) PCIBoardAddress = nullptr;
    decltype(&::InitPCIAccessAt) InitPCIAccessAt = nullptr;
    decltype(&::PCIAccessProblem) PCIAccessProblem = nullptr;
};

struct Device {
    LibraryLoader loader;
    PcieDll dll;
    void* BarBase = nullptr;
    std::array<std::uint8_t, 256> ConfigSpaceCopy{};
    DeviceWindow window;
    // The board the operator chose, an index or a PCI address as typed;
    // none: the first board.
    std::optional<std::string> boardChoice;
    std::string pciAddress;  // the opened board's PCI address; empty when the library names none
    // The chosen board's index, known before it is opened when chosen by
    // index; -1 while a board chosen by address was not found.
    int boardIndex = 0;
    // Why InitPcieDllAccess ended the run, with what the operator needs to
    // mend it; empty while nothing failed.
    std::string failure;
};

// 0 bound; -21 library not loadable; -20 a required entry point missing.
int BindPcieDll(Device& device);

// The PCI addresses of the boards with our identifiers, by index; nothing
// when the library cannot count them (an older library, or its problem,
// which problem receives).
std::optional<std::vector<std::string>> boardAddresses(const PcieDll& dll, std::string* problem = nullptr);
// The index that choice names among the boards: a decimal index, or a PCI
// address as "0000:03:00.0" or "03:00.0" in either case. Nothing when it
// names none of them.
std::optional<int> chooseBoard(std::string_view choice, const std::vector<std::string>& addresses);
// "0 0000:01:00.0, 1 0000:02:00.0", or "none".
std::string boardListText(const std::vector<std::string>& addresses);

// Returns only with the board open (device.boardChoice's, else the first),
// mapped, snapshot taken and the register block written; any failure shows its text, waits for a key and ends the run
// (ProgramExit "busy" when another copy holds the board, "fatal" otherwise).
void InitPcieDllAccess(Console& console, Device& device);
// The window onto base, which Mmap stored: through the accessor pair the
// library hands out for it, or volatile accesses at base when the library has
// no such pair. Nothing when it has one but refuses it for base: its base is
// then no memory to touch.
std::optional<DeviceWindow> windowOnto(const PcieDll& dll, void* base, Console* console = nullptr);
void ClosePcieDllAccess(Device& device);
void FreePcieDll(Device& device);

}  // namespace k7q
