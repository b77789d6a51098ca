#include "device/device_window.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "console/clock.h"
#include "console/keyboard.h"

namespace k7q::test {
namespace {

// A register window that records every access, and a display that notes how
// many reads had been made when the busy tick asked it to draw.
struct Recorder final : Display {
    struct Access {
        std::uint32_t offset;
        bool write;
        int value;
        friend bool operator==(const Access&, const Access&) = default;
    };
    std::vector<Access> accesses;
    int reads = 0;
    std::vector<int> readsAtTick;

    void draw(const Screen&) override {}
    void drawIfDue(const Screen&) override { readsAtTick.push_back(reads); }

    static unsigned char read(void* self, unsigned int offset) {
        auto& r = *static_cast<Recorder*>(self);
        ++r.reads;
        r.accesses.push_back({offset, false, 0});
        return static_cast<unsigned char>(r.reads * 3);
    }
    static void write(void* self, unsigned int offset, unsigned char value) {
        static_cast<Recorder*>(self)->accesses.push_back({offset, true, value});
    }
};

struct Rig {
    VirtualClock clock;
    ScriptedKeyboard keys{clock};
    Recorder recorder;
    Console console{keys, clock, &recorder};
    DeviceWindow window{&recorder, &Recorder::read, &Recorder::write, &console};
};

// The bulk calls are the single ones in a loop: the same accesses, the same
// values, the ticks before the same reads, whatever the lengths of the runs.
TEST(DeviceWindow, BulkReadsAndWritesAreTheSingleOnesInALoop) {
    Rig single;
    Rig bulk;
    const int runs[] = {1, 31, 61, 0, 600, 7, 510, 1, 1, 1, 2000, 63, 512, 511, 513};
    int made = 0;
    for (const int n : runs) {
        std::vector<int> bytes(static_cast<std::size_t>(n));
        for (int k = 0; k < n; ++k) bytes[static_cast<std::size_t>(k)] = 0x1200 + made + k;  // only the low 8 bits go out
        for (const int b : bytes) single.window.write8(0x14, static_cast<std::uint8_t>(b));
        bulk.window.write8Each(0x14, bytes);

        std::vector<int> one(bytes.size());
        std::vector<int> many(bytes.size(), -1);
        for (int& v : one) v = single.window.read8(0x20);
        bulk.window.read8Each(0x20, many);
        EXPECT_EQ(many, one) << "run of " << n;
        // A single read between the runs keeps its own place in the count.
        EXPECT_EQ(bulk.window.read8(0x21), single.window.read8(0x21));
        made += n + 1;
    }
    EXPECT_EQ(bulk.recorder.accesses, single.recorder.accesses);
    EXPECT_EQ(bulk.recorder.readsAtTick, single.recorder.readsAtTick);
    // Before the 512th read, the 1024th, ...
    ASSERT_EQ(single.recorder.readsAtTick.size(), static_cast<std::size_t>(made / AccessesPerTick));
    for (std::size_t t = 0; t < single.recorder.readsAtTick.size(); ++t) {
        EXPECT_EQ(single.recorder.readsAtTick[t], static_cast<int>(t + 1) * AccessesPerTick - 1);
    }
}

// Without the library's pair the window loads and stores at the base itself.
TEST(DeviceWindow, WithoutAccessorsItLoadsAndStoresAtTheBase) {
    std::uint8_t registers[0x40] = {};
    registers[0x21] = 0x5A;
    const DeviceWindow window(registers, nullptr, nullptr);
    window.write8(0x10, 0xA5);
    window.write8Each(0x11, std::vector<int>{0x101, 0x102, 0x1FF});
    std::vector<int> read(3, -1);
    window.read8Each(0x21, read);
    EXPECT_EQ(registers[0x10], 0xA5);
    EXPECT_EQ(registers[0x11], 0xFF) << "the last of the three writes";
    EXPECT_EQ(read, (std::vector<int>{0x5A, 0x5A, 0x5A}));
    EXPECT_EQ(window.read8(0x10), 0xA5);
}

}  // namespace
}  // namespace k7q::test
