#pragma once
// Binding of the PCIe access library at run time, and the board's opening,
// mapping and release.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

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
    decltype(&::WindowRead8) WindowRead8 = nullptr;
    decltype(&::WindowWrite8) WindowWrite8 = nullptr;
};

struct Device {
    LibraryLoader loader;
    PcieDll dll;
    void* BarBase = nullptr;
    std::array<std::uint8_t, 256> ConfigSpaceCopy{};
    DeviceWindow window;
    // Why InitPcieDllAccess ended the run, with what the operator needs to
    // mend it; empty while nothing failed.
    std::string failure;
};

// 0 bound; -21 library not loadable; -20 a required entry point missing.
int BindPcieDll(Device& device);
// Returns only with the board open, mapped, snapshot taken and the register
// block written; any failure shows its text, waits for a key and ends the run
// (ProgramExit "busy" when another copy holds the board, "fatal" otherwise).
void InitPcieDllAccess(Console& console, Device& device);
void ClosePcieDllAccess(Device& device);
void FreePcieDll(Device& device);

}  // namespace k7q
