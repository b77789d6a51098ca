/*
 * Compares the loaded FPGA image with the flash contents and reports the result on screen and,
 * when log is 1, in the log. ChkFlash may stop early when the running image is judged the same or
 * the flash is not accepted. Otherwise it hands the image's data span to PrgSpi_CmpImage, which
 * reads the flash in small chunks and counts mismatching bytes.
 */
#include "update/chk_flash.h"

#include <algorithm>
#include <array>

#include "console/console_helpers.h"
#include "spi/flash_commands.h"
#include "update/update_screen.h"

namespace k7q {

namespace {
constexpr std::string_view ChkTitle = "Check K7Q Base Flash Content";

// The run's outcome and the open log know the job's verdict is in: an
// ending after this is no longer an unfinished job.
void noteVerdict(Program& p, int log, const std::string& text) {
    p.outcome.verdict = text;
    if (log == 1) p.log.verdictLogged = true;
}
}  // namespace

int ChkFlash(Program& p, int conditional, int show, int log) {
    Screen& screen = p.console.screen;
    screen.clear();
    drawTitleBar(p.console, ChkTitle);
    if (log == 1) {
        LogPrint(p.log, "  --- " + std::string(ChkTitle) + " ---");
        LogPrint(p.log, "  ");
    }
    screen.setColours(LightGrey, Black);
    screen.newLine();
    screen.newLine();

    const int running = showImageInfo(p, show, log);

    // conditional and the running image's identity from showImageInfo decide the skip, and a skip
    // counts as success.
    if (skippedAsSame(p, conditional, running, show, log, "ChkFlash")) {
        noteVerdict(p, log, "ChkFlash Skipped because RbfID is the same");
        return 0;
    }

    if (!acceptedFlash(p, show, log)) {
        if (log == 1) p.log.verdictLogged = true;  // acceptedFlash set the refusal as the verdict
        WaitKey(p.console);
        if (log == 1) {
            LogPrint(p.log, "  ");
            LogPrint(p.log, "  ");
        }
        return 1;
    }

    showLine(p, show, log, "Check Flash (Fpga code)");
    // The screen is on the terminal before the reads keep the program busy.
    present(p.console);
    int mismatches = 0;
    // JicLen bytes from JicStart are compared against flash from address 0, and each flash byte is
    // bit-reversed through BitRev first.
    PrgSpi_CmpImage(p, p.JicImage, p.JicLen, p.JicStart, 0, 1, mismatches, show, log);

    if (mismatches == 0) {
        showLine(p, show, log, "Data FPGA OK");
        noteVerdict(p, log, "Data FPGA OK");
        pauseMs(p.console, 1000);
    } else {
        showError(p, show, log, "Data FPGA Error:" + std::to_string(mismatches));
        noteVerdict(p, log, "Data FPGA Error:" + std::to_string(mismatches));
        screen.locate(24, 2);
        screen.setColours(White, LightRed);
        screen.print(" Check Flash Content Failed!");
        screen.setColours(LightGrey, Black);
        WaitKey(p.console);
    }
    if (log == 1) LogPrint(p.log, "  ");
    return mismatches;
}

void PrgSpi_CmpImage(Program& p, std::span<const std::uint8_t> image, int count, int index, int address,
                     int reverse, int& errors, int show, int log) {
    errors = 0;
    // Never read past the image, whatever the caller passes.
    if (index < 0 || static_cast<std::size_t>(index) > image.size()) return;
    // count is clamped to the bytes left after index: with a 100-byte image and index 90, a count
    // of 50 becomes 10.
    count = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(count, 0)),
                                                   image.size() - static_cast<std::size_t>(index)));

    std::array<int, 64> buffer{};
    int remaining = count;
    int a = address;
    int k = index;
    do {
        // A count of 130 reads 62, 62 and 6 bytes, and the 64-entry buffer holds any chunk.
        int n = std::min(remaining, CmpReadSize);
        PrgSpi_Rd(p.device.window, a, n, buffer);
        for (int i = 0; i < n; ++i, ++k) {
            const int expected = image[static_cast<std::size_t>(k)];
            const int flashByte = buffer[static_cast<std::size_t>(i)] & 0xFF;
            const int read = reverse == 1 ? p.BitRev[static_cast<std::size_t>(flashByte)] : flashByte;
            if (expected == read) continue;
            // Only the first CmpReportLimit mismatches are shown. The loop stops after the chunk
            // in which the limit is reached, so errors can pass the limit by mismatches later in
            // that chunk.
            if (errors < CmpReportLimit) {
                showError(p, show, log,
                          "Data at Add 0x" + hexText(a + i, 6) + ":  Exp=0x" +
                              hexText(expected, 2) + " -  Rd=0x" +
                              hexText(read, 2));
            }
            ++errors;
        }
        remaining -= n;
        a += n;
    } while (errors < CmpReportLimit && remaining > 0);
}

}  // namespace k7q
