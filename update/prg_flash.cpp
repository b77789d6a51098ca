#include "update/prg_flash.h"

#include <algorithm>
#include <array>

#include "console/console_helpers.h"
#include "console/flash_change.h"
#include "spi/flash_commands.h"
#include "update/update_screen.h"

namespace k7q {

namespace {
constexpr std::string_view PrgTitle = "Program K7Q Base Flash Content";
constexpr int EraseLineRow = 23;

// The page's first bytes from the image, mirrored through bitRev unless
// null; the choice made once per page, not per byte.
void fillPage(std::span<int> page, std::span<const std::uint8_t> bytes, const std::array<std::int32_t, 256>* bitRev) {
    int* out = page.data();
    if (bitRev != nullptr) {
        const std::int32_t* table = bitRev->data();
#pragma GCC unroll 8
        for (const std::uint8_t b : bytes) *out++ = table[b];
    } else {
#pragma GCC unroll 8
        for (const std::uint8_t b : bytes) *out++ = b;
    }
}
}  // namespace

int PrgFlash(Program& p, int conditional, int show, int log) {
    Screen& screen = p.console.screen;
    if (log == 1) {
        LogPrint(p.log, "  --- " + std::string(PrgTitle) + " ---");
        LogPrint(p.log, "  ");
    }
    screen.clear();
    drawTitleBar(p.console, PrgTitle);

    // Stays on screen while the flash is programmed.
    screen.setColours(White, LightRed);
    screen.locate(6, 3);
    screen.printLine(" Do not Power Off -> Unit will be unusable and must be returned to factory! ");
    screen.setColours(LightGrey, Black);
    for (int i = 0; i < 3; ++i) screen.newLine();

    const int running = showImageInfo(p, show, log);
    screen.newLine();

    if (skippedAsSame(p, conditional, running, show, log, "PrgFlash")) return 0;

    if (!acceptedFlash(p, show, log)) {
        showLine(p, show, log, " ");
        WaitKey(p.console);
        return 1;
    }

    // From the status 0x00 write until the check's verdict is logged, the
    // ending signals wait (the job ends the stretch).
    noteFlashChange(p);
    beginFlashChange(p.console);
    PrgSpi_WrImage(p, p.JicImage, p.JicLen, p.JicStart, 0, 1, 0);
    if (log == 1) {
        LogPrint(p.log, "  ");
        LogPrint(p.log, "  ");
    }
    return 0;
}

void PrgSpi_WrImage(Program& p, std::span<const std::uint8_t> image, int count, int index, int address,
                    int reverse, int noErase) {
    Screen& screen = p.console.screen;
    const DeviceWindow& window = p.device.window;
    // Never read past the image, whatever the caller passes.
    if (index < 0 || static_cast<std::size_t>(index) > image.size()) return;
    count = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(count, 0)),
                                                   image.size() - static_cast<std::size_t>(index)));

    const int cursorRow = screen.row();
    const int cursorColumn = screen.column();
    // The warning is on the terminal before the flash is touched.
    present(p.console);
    PrgSpi_WrSta(p.console, window, FlashStatusUnprotect);

    // PrgSpi_WrPg puts the command in front of the data and leaves the
    // buffer rearranged, so it is filled anew for every page.
    std::array<int, 261> page{};
    int lastSector = -1;
    int a = address;
    int k = index;
    int remaining = count;
    while (remaining >= 1) {
        const int n = std::min(FlashPageSize - (a & 0xFF), remaining);
        fillPage(page, image.subspan(static_cast<std::size_t>(k), static_cast<std::size_t>(n)),
                 reverse == 1 ? &p.BitRev : nullptr);
        k += n;
        std::fill(page.begin() + n, page.begin() + FlashPageSize, 0xFF);

        const int sector = a & FlashSectorMask;
        if (sector != lastSector) {
            lastSector = sector;
            if (noErase == 0) {
                // Named before the erase, so that the terminal shows the
                // sector being erased, not the one before it.
                ClearRow(p.console, EraseLineRow);
                screen.printLine("Erase sector: " + hexText(sector, 6));
                present(p.console);
                PrgSpi_Erase(p.console, window, sector);
            }
        }
        PrgSpi_WrPg(p.console, window, a, page);
        a += n;
        remaining -= n;
    }

    PrgSpi_WrSta(p.console, window, FlashStatusProtect);
    screen.locate(cursorRow, cursorColumn);
}

}  // namespace k7q
