/*
 * Tests the console's timing and line-entry helpers against the fixture's clock and scripted
 * keyboard. pauseMs can be cut short by a key, sleepExactMs runs its full length whatever keys are
 * waiting, and lineInput echoes the prompt and the typed text. Every case builds a fresh
 * ConsoleFixture, so each clock starts at 0 and each keyboard starts empty.
 */
#include "console/console.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "console/console_helpers.h"
#include "tests/console/console_fixture.h"

namespace k7q {
namespace {

using testing::ConsoleFixture;

TEST(Pause, LongPausesEndAtTheNext50MsStepAfterAKeyShortOnesRunFull) {
    constexpr std::int64_t NoKey = -1;
    struct Case {
        int ms;
        std::int64_t keyDue;
        std::int64_t endsAt;
    };
    // Worked cases: a 1000 ms pause with a key at 230 ends at 250, the next 50 ms step, and a key
    // at 999 still runs to 1000. A 100 ms pause with a key at 0 ends at 0, but 99 and 80 run their
    // full length even with a key waiting.
    const Case cases[] = {
        {1000, NoKey, 1000}, {1000, 230, 250}, {1000, 0, 0}, {1000, 999, 1000},
        {120, NoKey, 120},   {100, 0, 0},      {99, 0, 99},  {80, 10, 80},
        {0, NoKey, 0},
    };
    for (const Case& c : cases) {
        ConsoleFixture f;
        if (c.keyDue != NoKey) f.keys.push("k", c.keyDue);
        pauseMs(f.console, c.ms);
        EXPECT_EQ(f.clock.nowMs(), c.endsAt) << c.ms << " ms, key at " << c.keyDue;
        // The pause does not take the key; this is checked only for keys that were due by the time
        // the pause ended.
        if (c.keyDue != NoKey && c.keyDue <= c.endsAt) {
            EXPECT_EQ(f.keys.read(), "k") << "the key stays waiting";
        }
    }
}

TEST(Pause, ExactSleepIgnoresKeys) {
    ConsoleFixture f;
    // The key is due at once, yet the clock still advances the full 750 ms and the key stays
    // unread.
    f.keys.push("k", 0);
    sleepExactMs(f.console, 750);
    EXPECT_EQ(f.clock.nowMs(), 750);
    EXPECT_EQ(f.keys.remaining(), 1u);
}

TEST(LineInput, EchoesPromptAndTextAndHonoursBackspace) {
    ConsoleFixture f;
    f.screen().locate(10, 1);
    f.keys.type("\b");  // nothing typed yet: the prompt stays
    f.keys.type("AB", 100);
    // Erases the typed "B"; the blank left behind shows in the row check below.
    f.keys.push("\b", 200);
    f.keys.push(std::string(KeyLf), 250);  // extended keys are not text
    // Enter ends the line here, so "Z" is left waiting, as the remaining count of 1 shows.
    f.keys.type("c\r", 300);
    f.keys.type("Z");
    EXPECT_EQ(lineInput(f.console, "Start address"), "Ac");
    // The prompt is followed by "? " and then the kept text; cells after the erased character hold
    // blanks.
    EXPECT_EQ(f.screen().rowText(10).substr(0, 20), "Start address? Ac   ");
    // After Enter the cursor stands at column 1 of the next row.
    EXPECT_EQ(f.screen().row(), 11);
    EXPECT_EQ(f.screen().column(), 1);
    EXPECT_EQ(f.keys.remaining(), 1u);
}

TEST(LineInput, EmptyLineAndEndedInput) {
    ConsoleFixture f;
    f.keys.type("\r");
    EXPECT_EQ(lineInput(f.console, "File"), "");
    // Even an empty line leaves the prompt and its "? " on row 1, where the cursor starts.
    EXPECT_EQ(f.screen().rowText(1).substr(0, 7), "File?  ");
    f.keys.type("12");
    EXPECT_EQ(lineInput(f.console, "File"), "12");  // keyboard ran dry: take what was typed
}

}  // namespace
}  // namespace k7q
