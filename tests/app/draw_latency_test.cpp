// How long a change of the screen waits before it reaches the terminal, on
// the test clock: board reads take time as across PCIe, the display draws
// as the terminal does, and no change may wait 100 ms or more.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <cstdint>
#include <string>
#include <vector>

#include "app/driver.h"
#include "terminal/terminal.h"
#include "tests/support/program_run.h"

namespace k7q::test {
namespace {

// Draws when the program asks (before key waits and pauses, or when a
// procedure presents its screen) and, like the terminal, at a change or a
// busy tick once the last draw is RedrawIntervalMs old. Keeps the longest
// time a change waited for its draw, and where the run was then.
class TimedDisplay final : public Display, public ScreenObserver {
public:
    TimedDisplay(const Clock& clock, const Screen& screen) : clock_(clock), screen_(screen) {}

    void draw(const Screen& screen) override {
        const std::int64_t now = clock_.nowMs();
        if (waitingSince_ >= 0 && now - waitingSince_ > worstMs_) {
            worstMs_ = now - waitingSince_;
            worstScreen_ = screenText(screen);
        }
        if (waitingSince_ >= 0 && !firstDrawn_.empty() && firstDrawnMs_ < 0 && findRow(screen, firstDrawn_) != 0)
            firstDrawnMs_ = now - waitingSince_;
        waitingSince_ = -1;
        lastDrawMs_ = now;
    }
    void drawIfDue(const Screen& screen) override {
        if (clock_.nowMs() - lastDrawMs_ >= RedrawIntervalMs) draw(screen);
    }

    void printed(std::string_view) override { changed(); }
    void lineBreak() override { changed(); }
    void moved(int, int) override { changed(); }
    void cleared() override { changed(); }

    std::int64_t worstMs() const { return worstMs_; }
    const std::string& worstScreen() const { return worstScreen_; }
    // How long the first screen holding text waited for its draw; -1 while
    // none was drawn.
    void watchFor(std::string text) { firstDrawn_ = std::move(text); }
    std::int64_t firstDrawnMs() const { return firstDrawnMs_; }

private:
    void changed() {
        if (waitingSince_ < 0) waitingSince_ = clock_.nowMs();
        drawIfDue(screen_);
    }

    const Clock& clock_;
    const Screen& screen_;
    std::int64_t lastDrawMs_ = 0;
    std::int64_t waitingSince_ = -1;
    std::int64_t worstMs_ = 0;
    std::string worstScreen_;
    std::string firstDrawn_;
    std::int64_t firstDrawnMs_ = -1;
};

struct LatencyCase {
    const char* what;
    std::vector<std::string> args;
    const char* keys;
    const char* firstScreen;  // text of the job's first screen
    bool imageInFlash;        // an update first, so that a check reads it all
};

void PrintTo(const LatencyCase& c, std::ostream* os) { *os << c.what; }

class DrawLatency : public ::testing::TestWithParam<LatencyCase> {};

TEST_P(DrawLatency, EveryChangeReachesTheTerminalWithin100Ms) {
    ProgramRun run;
    if (GetParam().imageInFlash) {
        run.keys().type("x");  // cuts the closing pause short
        ASSERT_EQ(run.run({"/F", "/SURE"}), "exit");
    }
    // 4 µs a register access, the slowest the board's bus gives.
    std::int64_t accesses = 0;
    run.library().spy = [&](const sim::Access&) {
        if (++accesses % 250 == 0) run.clock().sleepMs(1);
    };
    Program& p = run.prepare();
    TimedDisplay display(run.clock(), p.console.screen);
    p.console.display = &display;
    p.console.screen.setObserver(&display);
    display.watchFor(GetParam().firstScreen);
    run.keys().type(GetParam().keys);
    run.call([&](Program& program) { runProgram(program, GetParam().args); });
    p.console.screen.setObserver(nullptr);

    EXPECT_GT(accesses / 250, 300) << "the board kept the program busy (ms)";
    EXPECT_GE(display.firstDrawnMs(), 0) << "the job's first screen was drawn";
    EXPECT_LT(display.firstDrawnMs(), 100);
    EXPECT_LT(display.worstMs(), 100) << display.worstScreen();
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, DrawLatency,
    ::testing::Values(LatencyCase{"check", {"/C"}, "", "Check K7Q Base Flash Content", true},
                      LatencyCase{"update", {"/F", "/SURE"}, "", "Program K7Q Base Flash Content", false},
                      LatencyCase{"menu_check", {"/MENU"}, "C", "Check K7Q Base Flash Content", true},
                      LatencyCase{"menu_load", {"/MENU"}, "L", "Program K7Q Base Flash Content", false},
                      LatencyCase{"menu_program_and_check", {"/MENU"}, "B", "Program K7Q Base Flash Content", false},
                      LatencyCase{"menu_full_job", {"/MENU"}, "A", "Test 8MB SPI FLASH", false},
                      LatencyCase{"menu_flash_test", {"/MENU"}, "1", "Test 8MB SPI FLASH: Chk1024KB", false}),
    [](const ::testing::TestParamInfo<LatencyCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace k7q::test
