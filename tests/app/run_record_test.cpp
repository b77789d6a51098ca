// The record's temporary file: a dead writer's leftover is removed by the
// next writer of that record, a living writer's never.
#include "app/run_record.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_folder.h"

namespace k7q::test {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended: forked, reaped.
pid_t deadProcess() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST(RunRecord, ADeadWritersTemporaryIsRemovedALivingOnesKept) {
    const TempFolder folder{"k7q_record"};
    const fs::path target = folder / "run.json";
    const fs::path dead = temporaryFor(target, deadProcess());
    const fs::path living = temporaryFor(target, ::getppid());  // alive, holding nothing
    const fs::path held = folder / ".run.json.999999999.tmp";     // no such process, but held
    const fs::path other = temporaryFor(folder / "other.json", deadProcess());
    for (const fs::path& p : {dead, living, held, other}) std::ofstream(p) << "{";
    const int holder = ::open(held.c_str(), O_RDONLY);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    EXPECT_EQ(writeRecord(RunRecord{{"program", "K7qBas_SPI"}}, target), "");

    EXPECT_FALSE(fs::exists(dead)) << "a killed writer's leftover";
    EXPECT_TRUE(fs::exists(living));
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(fs::exists(other)) << "another record's";
    EXPECT_FALSE(fs::exists(temporaryFor(target, ::getpid())));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(dead.filename().string().rfind(".run.json.", 0), 0u);
    ::close(holder);
}

}  // namespace
}  // namespace k7q::test
