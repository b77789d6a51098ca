/*
 * Loads the board access library from the program's own folder after checking who could change it.
 * It then binds the entry points, opens the chosen board, maps BAR 0, copies the configuration
 * space and builds the DeviceWindow that later register accesses go through. InitPcieDllAccess
 * runs these steps in order, each needing the one before. A failure stores a detailed cause in
 * device.failure, shows a short line and ends the run through fatal, which throws ProgramExit.
 * ClosePcieDllAccess and FreePcieDll undo the setup and leave Device with no mapping and null
 * entry points.
 */
#include "device/pcie_dll.h"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "console/console_helpers.h"
#include "console/program_exit.h"
#include "device/board_registers.h"
#include "device/library_check.h"

namespace k7q {
namespace {

constexpr const char* LibraryFile = "libPCIAccessDll.so";

// Looks names up through device.loader; a null from the loader leaves the slot null, and
// BindPcieDll checks the required slots for that.
template <typename Fn>
void lookUp(const Device& device, Fn& slot, const char* name) {
    // The loader hands out object pointers; the entry points are functions.
    slot = reinterpret_cast<Fn>(device.loader.symbol(device.dll.handle, name));
}

// Printed in the colours in force, then a key; the run ends here, with the
// library freed when the device was opened.
[[noreturn]] void fatal(Console& console, std::string_view text, Device* opened = nullptr) {
    // Recorded before printing, so the last message survives the end of the run; no caller
    // continues past this call.
    console.lastMessage = std::string(text);
    console.screen.printLine(text);
    WaitKey(console);
    // The library is freed here only for callers that pass the device.
    if (opened != nullptr) FreePcieDll(*opened);
    throw ProgramExit{"fatal"};
}

std::string problemOf(const PcieDll& dll) {
    // Empty when the library lacks the function or the function returns null.
    const char* text = dll.PCIAccessProblem ? dll.PCIAccessProblem() : nullptr;
    return text != nullptr ? std::string(text) : std::string();
}

std::string addressAt(const PcieDll& dll, int index) {
    // Zero-filled, so a library that writes nothing gives an empty string; a missing function or a
    // nonzero return also gives an empty string.
    std::array<char, 64> text{};
    if (!dll.PCIBoardAddress ||
        dll.PCIBoardAddress(PciVendorId, PciDeviceId, index, text.data(), static_cast<int>(text.size())) != 0)
        return {};
    return std::string(text.data());
}

// A plain decimal index, as an operator types one.
std::optional<int> indexIn(std::string_view choice) {
    // At most 4 digits, so the largest value is 9999 and cannot overflow. A sign, a space or empty
    // text is not an index: "0003" gives 3, and "-1" gives nothing.
    if (choice.empty() || choice.size() > 4) return std::nullopt;
    int index = 0;
    for (const char c : choice) {
        if (c < '0' || c > '9') return std::nullopt;
        index = index * 10 + (c - '0');
    }
    return index;
}

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// Opens the board the operator chose and returns what the library answered;
// a choice that names no board ends the run with the boards that are there.
int openChosenBoard(Console& console, Device& device, const std::string& library) {
    PcieDll& d = device.dll;
    const std::string withLibrary = library.empty() ? "" : ", " + library;
    // With no choice, board 0 is opened through the original entry point, and its address is
    // fetched only if opening succeeded.
    if (!device.boardChoice) {
        device.boardIndex = 0;
        const int opened = d.InitPCIAccess(PciVendorId, PciDeviceId, 0);
        if (opened == 0) device.pciAddress = addressAt(d, 0);
        return opened;
    }
    const std::string& choice = *device.boardChoice;
    // -1 marks a choice given as an address until the lookup below finds its index.
    device.boardIndex = indexIn(choice).value_or(-1);
    // A library missing any of the three multi-board functions can open only board 0, so only a
    // choice that reads as index 0, such as "0" or "00", works with it.
    if (!d.CountPCIBoards || !d.PCIBoardAddress || !d.InitPCIAccessAt) {
        // A library from before several boards opens its first one only.
        if (device.boardIndex == 0) return d.InitPCIAccess(PciVendorId, PciDeviceId, 0);
        device.failure = "this library opens only the first board" + withLibrary;
        fatal(console, "Board " + choice + " not found - only board 0 can be opened", &device);
    }
    std::string problem;
    // All addresses are listed first, so a failed choice can name every board present.
    const auto addresses = boardAddresses(d, &problem);
    if (!addresses) {
        device.failure = "the boards cannot be counted: " + problem + withLibrary;
        fatal(console, "Cannot Open Selected Device", &device);
    }
    const std::optional<int> index = chooseBoard(choice, *addresses);
    if (!index) {
        device.failure =
            "looked for vendor 0x" + hexText(PciVendorId, 4) + " device 0x" + hexText(PciDeviceId, 4) + withLibrary;
        fatal(console, "Board " + choice + " not found - boards: " + boardListText(*addresses), &device);
    }
    device.boardIndex = *index;
    // Taken from the same list whose index is passed to InitPCIAccessAt, so address and index
    // refer to the same board.
    device.pciAddress = (*addresses)[static_cast<std::size_t>(*index)];
    return d.InitPCIAccessAt(PciVendorId, PciDeviceId, *index, 0);
}

}  // namespace

std::optional<std::vector<std::string>> boardAddresses(const PcieDll& dll, std::string* problem) {
    if (!dll.CountPCIBoards || !dll.PCIBoardAddress) {
        if (problem != nullptr) *problem = "the library cannot count boards";
        return std::nullopt;
    }
    const int count = dll.CountPCIBoards(PciVendorId, PciDeviceId);
    // A negative count means the library failed. A count of 0 is a valid answer and gives an empty
    // list, which chooseBoard never matches and boardListText shows as "none".
    if (count < 0) {
        if (problem != nullptr) *problem = problemOf(dll);
        return std::nullopt;
    }
    std::vector<std::string> addresses;
    // A board whose address the library does not give gets an empty string, which keeps list
    // positions equal to board indices.
    for (int i = 0; i < count; ++i) addresses.push_back(addressAt(dll, i));
    return addresses;
}

std::optional<int> chooseBoard(std::string_view choice, const std::vector<std::string>& addresses) {
    const int count = static_cast<int>(addresses.size());
    // A choice that reads as a number is always treated as an index: "5" with 3 boards gives
    // nothing and is never compared with the addresses.
    if (const auto index = indexIn(choice)) return *index < count ? index : std::nullopt;
    // lspci leaves out domain 0000.
    const std::string wanted = lowerCase(choice.size() == 7 ? "0000:" + std::string(choice) : std::string(choice));
    for (int i = 0; i < count; ++i)
        if (!wanted.empty() && addresses[static_cast<std::size_t>(i)] == wanted) return i;
    return std::nullopt;
}

std::string boardListText(const std::vector<std::string>& addresses) {
    std::string text;
    for (std::size_t i = 0; i < addresses.size(); ++i)
        text += (i == 0 ? "" : ", ") + std::to_string(i) + " " + addresses[i];
    return text.empty() ? "none" : text;
}

LibraryLoader systemLibraryLoader(const std::filesystem::path& programFolder) {
    LibraryLoader loader;
    // Shared by the open and report lambdas, so report tells how the last open went; it is empty
    // until open has run.
    auto report = std::make_shared<std::string>();
    loader.open = [programFolder, report]() -> void* {
        // Only the program's own copy: a name looked up on the library path,
        // or in the current or data folder, would run its code unchecked.
        if (programFolder.empty()) {
            *report = "the program's own folder is unknown";
            return nullptr;
        }
        const std::filesystem::path own = programFolder / LibraryFile;
        // Loading runs the library's code: whoever else could change it would
        // run code as whoever runs the program.
        if (const std::string refusal = libraryRefusal(own, ::geteuid()); !refusal.empty()) {
            *report = refusal;
            return nullptr;
        }
        // The file the check judged: only root or this user could have moved
        // a link in its folders since.
        std::error_code ec;
        const std::filesystem::path real = std::filesystem::canonical(own, ec);
        // RTLD_NOW resolves every symbol at load, so a library missing a dependency fails here
        // rather than at a later call; RTLD_LOCAL keeps its symbols from resolving other
        // libraries' references.
        if (void* handle = ::dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            *report = "library " + own.string();
            return handle;
        }
        const char* text = ::dlerror();
        *report = "searched " + programFolder.string() + "; loader: " + (text != nullptr ? text : "no error text");
        return nullptr;
    };
    loader.report = [report] { return *report; };
    loader.symbol = [](void* handle, const char* name) -> void* { return ::dlsym(handle, name); };
    loader.close = [](void* handle) { ::dlclose(handle); };
    return loader;
}

int BindPcieDll(Device& device) {
    // -21 means no library was loaded, and -20 means one was loaded but an entry point cannot be
    // had; InitPcieDllAccess reports the two differently.
    if (!device.loader.open) return -21;
    device.dll.handle = device.loader.open();
    if (!device.dll.handle) return -21;
    if (!device.loader.symbol) return -20;

    PcieDll& d = device.dll;
    lookUp(device, d.InitPCIAccess, "InitPCIAccess");
    lookUp(device, d.Close, "Close");
    lookUp(device, d.ReadDW, "ReadDW");
    lookUp(device, d.WriteDW, "WriteDW");
    lookUp(device, d.ReadW, "ReadW");
    lookUp(device, d.WriteW, "WriteW");
    lookUp(device, d.ReadB, "ReadB");
    lookUp(device, d.WriteB, "WriteB");
    lookUp(device, d.ReadDWBuffer, "ReadDWBuffer");
    lookUp(device, d.WriteDWBuffer, "WriteDWBuffer");
    lookUp(device, d.AllocateMemory, "AllocateMemory");
    lookUp(device, d.ReleaseMemory, "ReleaseMemory");
    lookUp(device, d.ReadWriteConfigSpace, "ReadWriteConfigSpace");
    lookUp(device, d.Mmap, "Mmap");
    lookUp(device, d.MUnmap, "MUnmap");
    lookUp(device, d.WindowAccessors, "WindowAccessors");
    lookUp(device, d.CountPCIBoards, "CountPCIBoards");
    lookUp(device, d.PCIBoardAddress, "PCIBoardAddress");
    lookUp(device, d.InitPCIAccessAt, "InitPCIAccessAt");
    lookUp(device, d.PCIAccessProblem, "PCIAccessProblem");

    // The nine lookups not listed here may stay null. WindowAccessors, the multi-board functions
    // and PCIAccessProblem are tested before each use in this file.
    const bool allRequired = d.InitPCIAccess && d.Close && d.ReadDW && d.WriteDW && d.ReadDWBuffer &&
                             d.WriteDWBuffer && d.AllocateMemory && d.ReleaseMemory && d.ReadWriteConfigSpace &&
                             d.Mmap && d.MUnmap;
    return allRequired ? 0 : -20;
}

void InitPcieDllAccess(Console& console, Device& device) {
    const int bound = BindPcieDll(device);
    // Read after binding, so it describes the open just made: the library's path, or why it was
    // not loaded.
    const std::string library = device.loader.report ? device.loader.report() : std::string();
    if (bound == -20) {
        device.failure = library + ": an entry point is missing";
        fatal(console, "InitPcieDllAccess failed - at least a function pointer is null");
    }
    if (bound != 0) {
        device.failure = std::string(LibraryFile) + " not loaded: " + library;
        fatal(console, "InitPcieDllAccess failed - invalid dll handle");
    }

    const int opened = openChosenBoard(console, device, library);
    // Checked before any other result: a board already in use ends the run with reason "busy" and
    // leaves device.failure unset.
    if (opened == PCIACCESS_BOARD_IN_USE) {
        // Another copy is at work on this board: leave it, and the log, alone.
        ErrAlert(console, BoardInUseText);
        FreePcieDll(device);
        throw ProgramExit{.how = "busy"};
    }
    if (opened != 0) {
        device.failure = "no board with vendor 0x" + hexText(PciVendorId, 4) + " device 0x" + hexText(PciDeviceId, 4) +
                         " could be opened: InitPCIAccess returned " + std::to_string(opened) +
                         (problemOf(device.dll).empty() ? "" : " (" + problemOf(device.dll) + ")") +
                         (library.empty() ? "" : ", " + library);
        fatal(console, "Cannot Open Selected Device", &device);
    }

    void* base = nullptr;
    // BAR 0 is mapped only after the board is open; a zero return with a null base also counts as
    // a failure.
    const int mapped = device.dll.Mmap(&base, 0, 0);
    if (mapped != 0 || base == nullptr) {
        device.failure = "BAR 0 could not be mapped: Mmap returned " + std::to_string(mapped) +
                         (mapped == 0 ? " without a base" : "") +
                         "; mapping needs root or the udev rule for resource0" +
                         (library.empty() ? "" : ", " + library);
        fatal(console, "Cannot Map Memory", &device);
    }
    device.BarBase = base;

    // Copies the configuration space into device.ConfigSpaceCopy, using the array's own size as
    // the length.
    device.dll.ReadWriteConfigSpace(device.ConfigSpaceCopy.data(), static_cast<int>(device.ConfigSpaceCopy.size()), 0,
                                    -1);

    // Built on the mapped base; when the library supplies accessors, their context replaces the
    // base for every access.
    std::optional<DeviceWindow> window = windowOnto(device.dll, base, &console);
    if (!window) {
        device.failure = "the library refused the accessors of the window it mapped" +
                         (library.empty() ? "" : ", " + library);
        fatal(console, "Cannot Map Memory", &device);
    }
    device.window = *window;
    // Register setup comes last, once device.window holds the working window it writes through.
    InitBoardRegs(device.window);
}

std::optional<DeviceWindow> windowOnto(const PcieDll& dll, void* base, Console* console) {
    // Without WindowAccessors, the window reaches the mapped base through volatile loads and
    // stores.
    if (!dll.WindowAccessors) return DeviceWindow(base, nullptr, nullptr, console);
    PCIAccessRead8 read = nullptr;
    PCIAccessWrite8 write = nullptr;
    void* context = nullptr;
    // A library that offers accessors must return 0 and all three values; a partial answer is
    // refused instead of being mixed with the base.
    if (dll.WindowAccessors(base, &read, &write, &context) != 0 || !read || !write || !context) return std::nullopt;
    return DeviceWindow(context, read, write, console);
}

void ClosePcieDllAccess(Device& device) {
    // Unmapped before the library is closed, because MUnmap is one of the library's own functions.
    if (device.BarBase != nullptr && device.dll.MUnmap) device.dll.MUnmap(device.BarBase);
    device.BarBase = nullptr;
    // A default window has no context, so mapped() reports false from here on.
    device.window = DeviceWindow();
    FreePcieDll(device);
}

void FreePcieDll(Device& device) {
    // Close runs before the handle is released, while the library's code is still loaded.
    if (device.dll.Close) device.dll.Close();
    if (device.dll.handle != nullptr && device.loader.close) device.loader.close(device.dll.handle);
    // Nothing may call into a library that is gone.
    device.dll = PcieDll{};
}

}  // namespace k7q
