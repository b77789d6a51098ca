#include "app/service_menu.h"

#include <string>

#include "app/screens.h"
#include "console/console_helpers.h"
#include "console/flash_change.h"
#include "console/text_viewer.h"
#include "device/board_registers.h"
#include "diag/flash_dump.h"
#include "diag/rnd_write_verify.h"
#include "spi/flash_commands.h"
#include "update/chk_flash.h"
#include "update/prg_flash.h"

namespace k7q {

namespace {

constexpr int ValueColumn = 41;
constexpr int RunningIdRow = 5;
constexpr int RunningIdColumn = 48;
constexpr int ResetSettleMs = 500;
constexpr int FullJobResetSettleMs = 750;

// Rows 1 to 15; values and the title are printed over them afterwards.
constexpr std::string_view MenuLines[] = {
    "                                  Path:",
    "                                  File:",
    "                                  Date:",
    " <C> Check SPI Flash                   ",
    " <L> Load SPI Flash               Current RBF:",
    "",
    "",
    " <R> XT bus Reset                 <1> SPI 1MB Flash test",
    " <U> SPI dump 24bit               <4> SPI 4MB Flash test",
    " <P> GP Debug                     <8> SPI 8MB Flash test",
    " <Q> Quit                         <F> SPI 4MB Fast  test",
    "",
    "",
    " <A> SPI Fast test + Prg + Chk + XT Bus reset",
    " <B> Prg + Chk",
};

// The state a round of the menu keeps for the next.
struct MenuState {
    int errorTotal = 0;
    int resultCell = 0;
};

// Drawn in whatever colours the last job left: after the update-failure
// screen the entry lines stand on light red.
void drawMenu(Program& p) {
    Screen& screen = p.console.screen;
    screen.clear();
    screen.locate(1, 1);
    screen.showCursor(false);
    for (const std::string_view line : MenuLines) screen.printLine(line);
    screen.locate(1, 1);
    screen.print(p.TitleText);
    screen.locate(2, 1);
    screen.print(std::string(p.TitleText.size() + 1, '-'));

    screen.setColours(White, LightRed);
    screen.locate(22, 3);
    screen.printLine(" In case of bad use of this Software, or in case of Power Supply Failure   ");
    screen.locate(23, 3);
    screen.printLine(" during update, the unit will be unusable and must be returned to factory! ");
    screen.setColours(LightGrey, Black);
    screen.newLine();

    const int running = ReadFpgaID(p.device.window);
    noteRunningId(p, running);
    screen.setForeground(Yellow);
    screen.locate(1, ValueColumn);
    screen.print(p.FpgaPath.empty() ? "EXE Path" : p.FpgaPath);
    screen.locate(2, ValueColumn);
    screen.print(p.FpgaFileName);
    screen.locate(3, ValueColumn);
    screen.print(p.FpgaFileDate);
    screen.locate(RunningIdRow, RunningIdColumn);
    screen.print("0x" + hexText(running, 2));
    screen.setForeground(LightGrey);
}

// Prg Flash then Check Flash, each count through the result cell into the
// error total; the check runs even after a failed programming.
void programAndCheck(Program& p, MenuState& s) {
    Screen& screen = p.console.screen;
    screen.printLine("Prg Flash");
    s.resultCell = PrgFlash(p, 0, 1, 1);
    s.errorTotal += s.resultCell;
    screen.printLine("Check Flash");
    s.resultCell = ChkFlash(p, 0, 1, 1);
    s.errorTotal += s.resultCell;
}

// A failed update shows its log, then the update-failure screen; the log is
// closed first, so that the viewer reads it complete.
void closeUpdateLog(Program& p, const MenuState& s, std::string_view logName, const std::string& message) {
    LogOpen(p.log, "");
    endCountedJob(p, s.errorTotal, message);
    if (s.errorTotal != 0) {
        ViewTxtFile(p.console, logName);
        ShowUpdateFailure(p.console);
    }
}

void checkEntry(Program& p, MenuState& s) {
    beginJob(p, "menu C");
    LogOpen(p.log, ChkLogName);
    s.errorTotal = ChkFlash(p, 0, 1, 1);
    LogOpen(p.log, "");
    endCountedJob(p, s.errorTotal, p.outcome.verdict);
    // A failed check changed nothing: the log, but no update-failure screen.
    if (s.errorTotal != 0) ViewTxtFile(p.console, ChkLogName);
}

void loadEntry(Program& p, MenuState& s) {
    beginJob(p, "menu L");
    LogOpen(p.log, PrgLogName);
    s.errorTotal = PrgFlash(p, 0, 1, 1);
    // The programming is the whole of this job's record.
    p.log.verdictLogged = true;
    endFlashChange(p.console);
    closeUpdateLog(p, s, PrgLogName, "");
}

void programCheckEntry(Program& p, MenuState& s) {
    beginJob(p, "menu B");
    s.errorTotal = 0;
    LogOpen(p.log, AllLogName);
    programAndCheck(p, s);
    endFlashChange(p.console);
    closeUpdateLog(p, s, AllLogName, p.outcome.verdict);
}

void fullJobEntry(Program& p, MenuState& s) {
    Screen& screen = p.console.screen;
    beginJob(p, "menu A");
    LogOpen(p.log, AllLogName);
    // One stretch from the test to the reset: a signal during the test
    // waits until the image is back and checked.
    beginFlashChange(p.console);
    screen.printLine("Check SPI");
    PrgSpi_RndTest(p, 1, 64, 255, s.resultCell);
    s.errorTotal = s.resultCell;
    programAndCheck(p, s);
    if (s.errorTotal == 0) {
        screen.printLine("Reset XT Bus");
        XtBusReset(p.console, p.device.window, FullJobResetSettleMs);
    } else {
        screen.printLine("Skip XT Bus Reset due to Update Failure");
    }
    endFlashChange(p.console);
    closeUpdateLog(p, s, AllLogName, p.outcome.verdict);
}

void resetEntry(Program& p) {
    Screen& screen = p.console.screen;
    screen.clear();
    screen.printLine("Reset XT Bus");
    beginJob(p, "menu R");
    XtBusReset(p.console, p.device.window, ResetSettleMs);
    endJob(p, {"ok", -1, "XT Bus Reset done", 0});
}

void flashTestEntry(Program& p, MenuState& s, char key, int fast, int sectors, int lastPage) {
    beginJob(p, std::string("menu ") + key);
    LogOpen(p.log, TstLogName);
    PrgSpi_RndTest(p, fast, sectors, lastPage, s.resultCell);
    // The test logs its end only when it ran to it: a key cut it short.
    const bool completed = p.log.verdictLogged;
    LogOpen(p.log, "");
    if (completed) {
        endCountedJob(p, s.resultCell);
    } else {
        endJob(p, {"user abort", s.resultCell, "test stopped by a key", 3});
    }
    ViewTxtFile(p.console, TstLogName);
}

// Identification commands back to back, for a probe on the SPI bus; the key
// that stops it is spent. A closed keyboard reads as Esc, so it stops too.
void debugLoopEntry(Program& p) {
    Screen& screen = p.console.screen;
    screen.clear();
    screen.printLine("Loop Read SPI ID");
    int manufacturer = 0;
    int memoryType = 0;
    int capacity = 0;
    do {
        PrgSpi_RdId(p.device.window, manufacturer, memoryType, capacity);
    } while (readKey(p.console).empty());
}

// The entry's name on the menu, for what the run says last about the flash.
std::string_view entryName(char key) {
    switch (key) {
        case 'C': return "Check SPI Flash";
        case 'L': return "Load SPI Flash";
        case 'B': return "Prg + Chk";
        case 'A': return "SPI Fast test + Prg + Chk + XT Bus reset";
        case '1': return "SPI 1MB Flash test";
        case '4': return "SPI 4MB Flash test";
        case '8': return "SPI 8MB Flash test";
        case 'F': return "SPI 4MB Fast test";
        case 'U': return "SPI dump 24bit";
        default: return {};
    }
}

// An entry that uses the image, on a workstation whose keys did not vouch
// for it: said, and nothing touched.
bool imageRefused(Program& p, char key) {
    if (p.signature.refusal.empty() || std::string_view("CLBA").find(key) == std::string_view::npos) return false;
    ErrMsg(p.console, p.signature.refusal);
    return true;
}

}  // namespace

void ServiceMenu(Program& p) {
    // A key during the settle time is the first choice.
    XtBusRelease(p.console, p.device.window);
    MenuState state;
    for (;;) {
        drawMenu(p);
        const std::string key = upperKey(WaitKey(p.console));
        // Nobody is left to choose: leave as Q would.
        if (key == KeyEsc && p.console.keyboard.closed()) return;
        if (key.size() != 1) continue;  // extended keys only redraw
        if (imageRefused(p, key[0])) continue;
        p.outcome.menuEntry = entryName(key[0]);
        switch (key[0]) {
            case 'C': checkEntry(p, state); break;
            case 'L': loadEntry(p, state); break;
            case 'B': programCheckEntry(p, state); break;
            case 'A': fullJobEntry(p, state); break;
            case 'R': resetEntry(p); break;
            case '1': flashTestEntry(p, state, '1', 0, 16, 255); break;
            case '4': flashTestEntry(p, state, '4', 0, 64, 255); break;
            case '8': flashTestEntry(p, state, '8', 0, 128, 1); break;
            case 'F': flashTestEntry(p, state, 'F', 1, 64, 255); break;
            case 'U': FlashDump(p); break;
            case 'P': debugLoopEntry(p); break;
            case 'Q': return;
            default: break;
        }
    }
}

}  // namespace k7q
