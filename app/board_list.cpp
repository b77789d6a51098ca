/*
 * Answers --list by binding the PCI access library through a loader and asking it for the
 * addresses of boards with the known vendor and device ids. It then opens each board by index just
 * long enough to read its running RbfID. listBoards collects either one line per board or a single
 * failure reason, and frees the library on every path before returning. answerListRequest prints
 * whichever it got and turns it into an exit status.
 */
#include "app/board_list.h"

#include <algorithm>

#include "app/switches.h"
#include "console/console_helpers.h"
#include "device/board_registers.h"

namespace k7q {
namespace {

// What board index runs, from the port select write and the data read
// alone: no register block, no reset release, no configuration read.
std::string boardState(const PcieDll& dll, int index) {
    // A board held by another copy answers PCIACCESS_BOARD_IN_USE and is reported at once, without
    // mapping, reading or closing it.
    const int opened = dll.InitPCIAccessAt(PciVendorId, PciDeviceId, index, 0);
    if (opened == PCIACCESS_BOARD_IN_USE) return "in use";
    std::string state = "cannot be opened";
    if (opened == 0) {
        void* base = nullptr;
        if (dll.Mmap(&base, 0, 0) == 0 && base != nullptr) {
            const std::optional<DeviceWindow> window = windowOnto(dll, base);
            state = window ? "running RbfID 0x" + hexText(ReadFpgaID(*window), 2) : "cannot be mapped";
            dll.MUnmap(base);
        } else {
            state = "cannot be mapped";
        }
    }
    // Close follows every open that was not refused as in use, whether or not mapping worked, so
    // the next index starts afresh.
    dll.Close();
    return state;
}

}  // namespace

BoardListing listBoards(LibraryLoader loader) {
    Device device;
    device.loader = std::move(loader);
    BoardListing listing;
    const int bound = BindPcieDll(device);
    const std::string library = device.loader.report ? device.loader.report() : std::string();
    std::string problem;
    // Addresses are only asked for once binding returned 0. A bind result of -21 is reported as
    // the library file not loaded, and any other nonzero result as a missing entry point.
    const auto addresses = bound == 0 ? boardAddresses(device.dll, &problem) : std::nullopt;
    if (bound == -21) {
        listing.failure = "libPCIAccessDll.so not loaded: " + library;
    } else if (bound != 0) {
        listing.failure = library + ": an entry point is missing";
    } else if (!addresses || !device.dll.InitPCIAccessAt) {
        listing.failure = "the boards cannot be counted: " + (problem.empty() ? "no reason given" : problem) +
                          (library.empty() ? "" : ", " + library);
    } else if (addresses->empty()) {
        listing.failure = "no board with vendor 0x" + hexText(PciVendorId, 4) + " device 0x" +
                          hexText(PciDeviceId, 4) + (library.empty() ? "" : ", " + library);
    } else {
        // Each line is index, address and state, in the order the library listed the addresses;
        // boardState opens the board with that same index.
        for (std::size_t i = 0; i < addresses->size(); ++i)
            listing.lines += std::to_string(i) + " " + (*addresses)[i] + " " +
                             boardState(device.dll, static_cast<int>(i)) + "\n";
    }
    FreePcieDll(device);
    return listing;
}

std::optional<int> answerListRequest(std::span<const std::string> args, LibraryLoader loader, std::FILE* out,
                                     std::FILE* err, const std::string& signing) {
    if (std::ranges::none_of(args, [](const std::string& arg) { return isSwitch(arg, "--list"); })) return std::nullopt;
    const BoardListing listing = listBoards(std::move(loader));
    if (!listing.failure.empty()) {
        std::fprintf(err, "K7qBas_SPI --list: %s\n", listing.failure.c_str());
        return 2;
    }
    const std::string text = listing.lines + signing;
    // Status 1 when the text could not be fully written or flushed, 0 otherwise; failures found
    // earlier give 2.
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
    return written ? 0 : 1;
}

}  // namespace k7q
