#include "tests/support/tmux_session.h"

#include <gtest/gtest.h>

namespace k7q::test {
namespace {

// The helper the end-to-end tests stand on: typed text reaches the program,
// the screen reads back, the size and the end of the program are seen.
TEST(TmuxSession, RunsProgramReadsScreenAndSeesItEnd) {
    TmuxOptions options;
    options.term = "screen-256color";
    TmuxSession tmux({"sh", "-c", "echo TERM=$TERM; stty size; exec cat"}, options);
    ASSERT_TRUE(tmux.started()) << tmux.error();
    ASSERT_TRUE(tmux.waitForText("TERM=screen-256color")) << joinRows(tmux.screen());
    EXPECT_TRUE(tmux.waitForText("25 80")) << joinRows(tmux.screen());
    ASSERT_TRUE(tmux.sendText("typed here"));
    EXPECT_TRUE(tmux.waitForText("typed here")) << joinRows(tmux.screen());
    ASSERT_TRUE(tmux.sendKeys({"Enter", "C-d"}));
    EXPECT_EQ(tmux.waitForExit(), 0);
}

}  // namespace
}  // namespace k7q::test
