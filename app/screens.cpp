/*
 * Draws the fixed screen pieces shown around the jobs: the title heading, the red warning banner,
 * the board status and the update-failure notice. Each draws on the console's Screen.
 * ShowBoardStatus reads the running FPGA ID from the device window, passes it to noteRunningId,
 * then prints it as "0x" and two hex digits.
 */
#include "app/screens.h"

#include "console/console_helpers.h"
#include "device/board_registers.h"

namespace k7q {
namespace {

// Prints the label in the current colour and the value in yellow on the same line, then returns to
// light grey so the next label is not yellow.
void printValue(Screen& screen, std::string_view label, std::string_view value) {
    screen.print(label);
    screen.setForeground(Yellow);
    screen.printLine(value);
    screen.setForeground(LightGrey);
}

}  // namespace

void showHeading(Program& p) {
    Screen& screen = p.console.screen;
    screen.setForeground(White);
    screen.printLine(p.TitleText + ":");
    screen.printLine(std::string(p.TitleText.size() + 2, '-'));
}

void ShowWarning(Console& console) {
    Screen& screen = console.screen;
    screen.setColours(White, LightRed);
    // Keeps the current row and moves to column 3, so the banner is indented on whatever row the
    // cursor is.
    screen.locate(screen.row(), 3);
    screen.printLine(" In case of bad use of this Software, or in case of Power Supply Failure   ");
    screen.locate(screen.row(), 3);
    screen.printLine(" during update, the unit will be unusable and must be returned to factory! ");
    screen.setColours(LightGrey, Black);
    screen.newLine();
}

void ShowBoardStatus(Program& p) {
    // The single value read here is both handed to noteRunningId and shown below, so the display
    // and what is noted agree.
    const int running = ReadFpgaID(p.device.window);
    noteRunningId(p, running);
    Screen& screen = p.console.screen;
    screen.printLine(" K7q Base Board");
    screen.newLine();
    printValue(screen, " Current FPGA ID: ", "0x" + hexText(running, 2));
    screen.newLine();
    // An empty FpgaPath is shown as "EXE Path".
    printValue(screen, " FPGA Path for Update........: ", p.FpgaPath.empty() ? "EXE Path" : p.FpgaPath);
    printValue(screen, " FPGA Filename for Update....: ", p.FpgaFileName);
    printValue(screen, " FPGA File Date and Time.....: ", p.FpgaFileDate);
    screen.newLine();
}

void ShowUpdateFailure(Console& console) {
    Screen& screen = console.screen;
    screen.clear();
    screen.setColours(White, LightRed);
    screen.locate(6, 3);
    screen.printLine(" Update Failure - Do not Reset or Switch Off Unit - Please Contact Factory ");
    screen.locate(13, 26);
    screen.printLine(" Press any Key to Continue ");
    // Parks the cursor below the notice before the wait for a key.
    screen.locate(20, 1);
    WaitKey(console);
}

}  // namespace k7q
