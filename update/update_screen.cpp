/*
 * Every helper takes show and log flags that act only when they equal 1, so a line can reach the
 * screen, the log, both or neither. showImageInfo reads the running FPGA identifier and records it
 * in the run's outcome. The caller passes that identifier to skippedAsSame. acceptedFlash stores
 * its refusal text as the run's verdict.
 */
#include "update/update_screen.h"

#include "console/console_helpers.h"
#include "device/board_registers.h"
#include "spi/flash_commands.h"

namespace k7q {

void showLine(Program& p, int show, int log, std::string_view text) {
    if (show == 1) p.console.screen.printLine(text);
    if (log == 1) LogPrint(p.log, "  " + std::string(text));
}

void showError(Program& p, int show, int log, std::string_view text) {
    Screen& screen = p.console.screen;
    if (show == 1) {
        screen.setForeground(LightRed);
        screen.printLine(text);
        // Returns to the light grey foreground that the screens print in.
        screen.setForeground(LightGrey);
    }
    if (log == 1) LogPrint(p.log, "> " + std::string(text));
}

void drawTitleBar(Console& console, std::string_view title) {
    console.screen.setColours(White, Red);
    // Appended rather than " " + ...: g++ 12 takes that for an overlapping copy (-Wrestrict).
    std::string bar(1, ' ');
    bar += title;
    // Pads a short title and cuts a long one, so the bar is exactly 80 columns: a 30-character
    // title becomes 31 characters plus 49 spaces.
    bar.resize(80, ' ');
    console.screen.print(bar);
}

int showImageInfo(Program& p, int show, int log) {
    // An empty path is shown as "EXE Path".
    showLine(p, show, log, "FPGA Path for Update: " + (p.FpgaPath.empty() ? std::string("EXE Path") : p.FpgaPath));
    showLine(p, show, log, "FPGA Filename for Update: " + p.FpgaFileName);
    showLine(p, show, log, "FPGA File Date and Time: " + p.FpgaFileDate);
    showLine(p, show, log, " ");
    const int running = ReadFpgaID(p.device.window);
    // The first identifier read also becomes runningIdBefore, unless start-up already set it.
    noteRunningId(p, running);
    showLine(p, show, log, "Current FPGA ID: 0x" + hexText(running, 2));
    showLine(p, show, log, " ");
    return running;
}

bool skippedAsSame(Program& p, int conditional, int running, int show, int log, std::string_view procedure) {
    // Skips only when conditional is exactly 1 and the identifiers match; the run's record then
    // marks it skipped.
    if (conditional != 1 || p.RbfID != running) return false;
    p.outcome.skipped = true;
    showLine(p, show, log, std::string(procedure) + " Skipped because RbfID is the same");
    showLine(p, show, log, " ");
    pauseMs(p.console, 1000);
    return true;
}

bool acceptedFlash(Program& p, int show, int log) {
    int manufacturer = 0;
    int memoryType = 0;
    int capacity = 0;
    PrgSpi_RdId(p.device.window, manufacturer, memoryType, capacity);
    int accepted = 0;
    PrgSpi_ChkId(manufacturer, memoryType, capacity, accepted);
    // PrgSpi_ChkId reports acceptance through this out-parameter, and only the value 1 counts.
    if (accepted == 1) return true;
    const std::string text = "No Valid Flash detected Mfr.Typ.Cap: " + hexText(manufacturer, 2) + "." +
                             hexText(memoryType, 2) + "." + hexText(capacity, 2);
    showError(p, show, log, text);
    // Kept as the run's last verdict, which RunOutcome treats as the refusal of the flash.
    p.outcome.verdict = text;
    return false;
}

}  // namespace k7q
