/*
 * Drives PrgSpi_Xfer against a simulated board and reads back the register-port trace, as portOps
 * renders it, to pin down the access order. The 0xA5 begin code goes to function 15, command bytes
 * are written and responses read on function 14, and a last read and the 0x01 end code follow on
 * function 15. The tests cover how the two counts shape that sequence, how out-of-range counts are
 * cut to the limits and to the buffer and written back, and how a kept selection lets a second
 * call continue the same flash command.
 */
#include "spi/spi_xfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "spi/flash_commands.h"
#include "tests/spi/spi_rig.h"

namespace k7q {
namespace {

using test::portOps;
using test::SpiRig;
using Ops = std::vector<std::string>;

// The protect status is set first so that the byte read back differs from the 0x05 command it
// overwrites in buffer[0].
TEST(SpiXfer, StatusReadIsTenAccessesAndOverwritesTheCommand) {
    SpiRig rig;
    PrgSpi_WrSta(rig.console, rig.window, FlashStatusProtect);
    ASSERT_EQ(rig.board.statusRegister(), FlashStatusProtect);

    rig.board.record(true);
    std::vector<int> buffer{0x05};
    int cmdCount = 1;
    int respCount = 1;
    PrgSpi_Xfer(rig.window, cmdCount, respCount, 0, buffer);

    EXPECT_EQ(portOps(rig.board.trace()),
              (Ops{"sel 15", "wr A5", "sel 14", "wr 05", "sel 14", "rd", "sel 15", "rd", "sel 15", "wr 01"}));
    EXPECT_EQ(buffer[0], FlashStatusProtect);
    // Entry 7 is the read after function 15 is selected again; its value is what lands in
    // buffer[0] as the single response byte.
    EXPECT_EQ(rig.board.trace()[7].value, FlashStatusProtect);
}

TEST(SpiXfer, AccessSequenceFollowsTheCounts) {
    struct Case {
        int cmdCount;
        int respCount;
        Ops ops;
    };
    // When respCount is above zero, respCount reads follow on function 14 and one more on function
    // 15; when it is zero both are left out and only the selections remain around the command
    // bytes.
    const Case cases[] = {
        // no response: not even the thrown-away read
        {1, 0, {"sel 15", "wr A5", "sel 14", "wr 06", "sel 14", "sel 15", "wr 01"}},
        // no command bytes: only the begin and end codes around the reads
        {0, 2, {"sel 15", "wr A5", "sel 14", "sel 14", "rd", "rd", "sel 15", "rd", "sel 15", "wr 01"}},
        {0, 0, {"sel 15", "wr A5", "sel 14", "sel 14", "sel 15", "wr 01"}},
    };
    for (const Case& c : cases) {
        SpiRig rig;
        rig.board.record(true);
        std::vector<int> buffer{0x06, 0, 0};
        int cmdCount = c.cmdCount;
        int respCount = c.respCount;
        PrgSpi_Xfer(rig.window, cmdCount, respCount, 0, buffer);
        EXPECT_EQ(portOps(rig.board.trace()), c.ops) << "cmd " << c.cmdCount << " resp " << c.respCount;
    }
}

TEST(SpiXfer, CountsAboveTheLimitsAreCutAndWrittenBack) {
    SpiRig rig;
    rig.board.record(true);
    std::vector<int> buffer(70);
    for (int k = 0; k < 70; ++k) buffer[k] = 0x300 + k;  // only the low byte may go out
    int cmdCount = 61;
    int respCount = 64;
    PrgSpi_Xfer(rig.window, cmdCount, respCount, 0, buffer);

    // 61 command bytes are cut to 60 and 64 response bytes to 63, and the cut values come back
    // through the references.
    EXPECT_EQ(cmdCount, 60);
    EXPECT_EQ(respCount, 63);
    std::vector<int> expectedSent(60);
    for (int k = 0; k < 60; ++k) expectedSent[k] = k;
    // 0x300 + k puts only its low byte k on the bus, so the bytes sent are 0 to 59.
    EXPECT_EQ(test::bytesSent(rig.board.trace()), expectedSent);
    const Ops ops = portOps(rig.board.trace());
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "rd"), 64);  // 63 and the thrown-away one
    EXPECT_EQ(buffer[63], 0x300 + 63);                         // nothing stored past the response
}

TEST(SpiXfer, CountsNeverReachPastTheBuffer) {
    SpiRig rig;
    rig.board.record(true);
    std::vector<int> storage{0x9F, 0x00, 0x77, 0x77};
    int cmdCount = 5;
    int respCount = 5;
    // A two-element view of storage caps both counts at 2 although they ask for 5; storage[2]
    // keeping 0x77 shows nothing was read into elements past the view.
    PrgSpi_Xfer(rig.window, cmdCount, respCount, 0, std::span<int>(storage).first(2));
    EXPECT_EQ(cmdCount, 2);
    EXPECT_EQ(respCount, 2);
    EXPECT_EQ(test::bytesSent(rig.board.trace()), (std::vector<int>{0x9F, 0x00}));
    EXPECT_EQ(storage[2], 0x77);

    rig.board.clearTrace();
    // Negative counts are raised to 0, giving the same bare begin-and-end sequence as the 0, 0
    // case above.
    cmdCount = -1;
    respCount = -3;
    PrgSpi_Xfer(rig.window, cmdCount, respCount, 0, storage);
    EXPECT_EQ(cmdCount, 0);
    EXPECT_EQ(respCount, 0);
    EXPECT_EQ(portOps(rig.board.trace()), (Ops{"sel 15", "wr A5", "sel 14", "sel 14", "sel 15", "wr 01"}));
}

TEST(SpiXfer, KeptSelectionContinuesTheSameCommand) {
    SpiRig rig;
    auto flash = rig.board.flashForTest();
    // The fill varies with both the low and the high address bits, so the data read back shows
    // which address the command reached.
    for (std::size_t a = 0; a < 0x20000; ++a) flash[a] = static_cast<std::uint8_t>(a * 13 + (a >> 8));
    rig.board.record(true);

    // A read command split after its second address byte.
    std::vector<int> buffer(16);
    buffer[0] = 0x03;
    buffer[1] = 0x01;
    buffer[2] = 0x23;
    int cmdCount = 3;
    int respCount = 0;
    // Passing 1 as the fourth argument leaves the transfer open: the trace ends after the last
    // selection of function 14, with no return to function 15 and no 0x01 end code.
    PrgSpi_Xfer(rig.window, cmdCount, respCount, 1, buffer);
    EXPECT_EQ(portOps(rig.board.trace()), (Ops{"sel 15", "wr A5", "sel 14", "wr 03", "wr 01", "wr 23", "sel 14"}));

    rig.board.clearTrace();
    buffer[0] = 0x45;
    cmdCount = 1;
    respCount = 16;
    // This call writes the 0xA5 code again yet still carries on the open command: 0x45 completes
    // the address 0x012345, and the 16 response bytes must equal the flash there.
    PrgSpi_Xfer(rig.window, cmdCount, respCount, 0, buffer);
    const Ops ops = portOps(rig.board.trace());
    ASSERT_GE(ops.size(), 4u);
    EXPECT_EQ(Ops(ops.begin(), ops.begin() + 4), (Ops{"sel 15", "wr A5", "sel 14", "wr 45"}));
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), flash.begin() + 0x012345));
}

}  // namespace
}  // namespace k7q
