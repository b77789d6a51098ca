/*
 * Loads the hardware build of the library on a machine with no board and checks how each entry
 * point fails. Every call that needs a device fails, and the window accessor symbol is absent.
 * Config reads return nothing. Close answers 0 before Init, twice in a row, and after a failed
 * reopen.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "pciaccess/PCIAccessDll.h"

namespace {

// This machine holds no board: the library must say so and stay safe.
TEST(HardwareLibrary, NoBoardFailsCleanlyAndCloseIsAlwaysSafe) {
    void* h = ::dlopen(K7Q_HW_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << ::dlerror();
    // Only the simulated build exports WindowAccessors, so here the lookup must give null.
    EXPECT_EQ(::dlsym(h, "WindowAccessors"), nullptr) << "the accessor pair is the simulator's only";
    const auto init = reinterpret_cast<decltype(&::InitPCIAccess)>(::dlsym(h, "InitPCIAccess"));
    const auto close = reinterpret_cast<decltype(&::Close)>(::dlsym(h, "Close"));
    const auto mmap = reinterpret_cast<decltype(&::Mmap)>(::dlsym(h, "Mmap"));
    const auto unmap = reinterpret_cast<decltype(&::MUnmap)>(::dlsym(h, "MUnmap"));
    const auto config = reinterpret_cast<decltype(&::ReadWriteConfigSpace)>(::dlsym(h, "ReadWriteConfigSpace"));
    const auto readB = reinterpret_cast<decltype(&::ReadB)>(::dlsym(h, "ReadB"));
    ASSERT_TRUE(init && close && mmap && unmap && config && readB);

    EXPECT_EQ(close(), 0) << "before anything was opened";
    EXPECT_NE(init(0x1172, 0x5680, 0), 0);
    void* base = nullptr;
    EXPECT_NE(mmap(&base, 0, 0), 0);
    EXPECT_EQ(base, nullptr);
    unsigned char space[256] = {};
    // With no device open, a 256-byte config read copies nothing and returns 0.
    EXPECT_EQ(config(space, 256, 0, -1), 0);
    int probe = 0;
    EXPECT_EQ(readB(&probe, 0), 0xFF) << "a pointer that is not the mapping is never touched";
    EXPECT_NE(unmap(&probe), 0);
    EXPECT_EQ(close(), 0);
    EXPECT_EQ(close(), 0);
    EXPECT_NE(init(0x1172, 0x5680, 0), 0) << "again after a close";
    EXPECT_EQ(close(), 0);
    ::dlclose(h);
}

}  // namespace
