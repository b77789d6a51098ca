// The command line as the program reads it: which arguments are switches,
// which values keep their case, and what the jobs' matching sees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/driver.h"
#include "app/switches.h"

namespace k7q {
namespace {

TEST(Switches, KnownInAnyCaseValuesAsTypedTheRestUnknown) {
    const std::vector<std::string> args{"/c",          "/Sure",      "/IMAGE=/Tmp/My Dir/K7qBase_5C.jic",
                                        "/outcome=Run.json", "/Board=0000:03:00.0", "--LIST",
                                        "/F/SURE",     "-h",         "/?",
                                        "/CHECK",      "/ERRORLEVELS", "/IMAGE"};
    const Switches s = readSwitches(args);
    EXPECT_EQ(s.image, "/Tmp/My Dir/K7qBase_5C.jic");
    EXPECT_EQ(s.outcome, "Run.json");
    EXPECT_EQ(s.board, "0000:03:00.0");
    EXPECT_EQ(s.unknown, (std::vector<std::string>{"/F/SURE", "-h", "/?", "/CHECK", "/ERRORLEVELS", "/IMAGE"}));
    EXPECT_EQ(buildCmdLine(s.matched), "/C /SURE --LIST /F/SURE -H /? /CHECK /ERRORLEVELS /IMAGE ");
}

// A path holding what looks like a switch never chooses the job.
TEST(Switches, ValuesNeverReachTheJobsMatching) {
    const std::vector<std::string> args{"/IMAGE=/c /menu/x.jic", "/OUTCOME=/f /reset/r.json"};
    const Switches s = readSwitches(args);
    EXPECT_TRUE(s.unknown.empty());
    EXPECT_EQ(buildCmdLine(s.matched), " ");
}

TEST(Switches, TheCommandAsTypedCanBeTypedAgain) {
    const std::vector<std::string> args{"/F", "/IMAGE=my dir/it's.jic", "", "/OUTCOME=$HOME/r.json"};
    EXPECT_EQ(commandAsTyped(args), "K7qBas_SPI /F '/IMAGE=my dir/it'\\''s.jic' '' '/OUTCOME=$HOME/r.json'");
    EXPECT_EQ(unknownSwitchText(std::vector<std::string>{"/X", "-h"}), "unknown switches /X, -h");
}

}  // namespace
}  // namespace k7q
