#pragma once
// A PCI bus of our own making where libpciaccess looks for devices: a tmpfs
// over /sys/bus/pci/devices in a private mount namespace of this process, with
// device entries written as the kernel's sysfs shows them. BAR 0 is a plain
// file, so whatever is stored through the mapping lands in it at its offset.
// Needs root (CAP_SYS_ADMIN); where the namespace cannot be made, reason()
// says why and the tests skip.

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace k7q::test {

struct FakePciDevice {
    std::string address = "0000:03:00.0";
    unsigned vendor = 0x1172;
    unsigned device = 0x5680;
    std::uint64_t barAddress = 0xFE000000;
    std::uint64_t barBytes = 0x20000;
    bool barIsIo = false;
    // 64-bit prefetchable memory: still mapped uncached, never write-combined.
    bool prefetchable = false;
    // What the config file holds: all 256 bytes for root, 64 for others.
    std::size_t configBytes = 256;
};

class FakePciBus {
public:
    static constexpr const char* Devices = "/sys/bus/pci/devices";

    FakePciBus() {
        if (::unshare(CLONE_NEWNS) != 0) {
            reason_ = std::string("no private mount namespace (unshare: ") + std::strerror(errno) +
                      "); the fake PCI bus needs root";
            return;
        }
        // Private first: a mount on a shared tree would reach the host's.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            reason_ = std::string("cannot make the mount tree private: ") + std::strerror(errno);
            return;
        }
        if (!std::filesystem::is_directory(Devices)) {
            reason_ = std::string(Devices) + " does not exist here";
            return;
        }
        if (::mount("k7q-fake-pci", Devices, "tmpfs", 0, "mode=0755") != 0) {
            reason_ = std::string("cannot mount a tmpfs over ") + Devices + ": " + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~FakePciBus() {
        // The namespace stays this process's, but without the tmpfs it shows the real bus again.
        if (mounted_) ::umount2(Devices, MNT_DETACH);
    }
    FakePciBus(const FakePciBus&) = delete;
    FakePciBus& operator=(const FakePciBus&) = delete;

    bool ready() const { return mounted_; }
    const std::string& reason() const { return reason_; }

    // The entry's folder; BAR 0 (resource0) is filled with fill.
    std::filesystem::path add(const FakePciDevice& d, std::uint8_t fill = 0) const {
        const std::filesystem::path dir = std::filesystem::path(Devices) / d.address;
        std::filesystem::create_directories(dir);
        writeText(dir / "vendor", hex(d.vendor, 4));
        writeText(dir / "device", hex(d.device, 4));
        writeText(dir / "class", "0x118000\n");
        writeText(dir / "revision", "0x01\n");
        writeText(dir / "subsystem_vendor", hex(d.vendor, 4));
        writeText(dir / "subsystem_device", "0x0001\n");
        writeText(dir / "enable", "1\n");

        std::vector<std::uint8_t> config(256, 0);
        config[0] = static_cast<std::uint8_t>(d.vendor);
        config[1] = static_cast<std::uint8_t>(d.vendor >> 8);
        config[2] = static_cast<std::uint8_t>(d.device);
        config[3] = static_cast<std::uint8_t>(d.device >> 8);
        for (std::size_t i = 0x40; i < config.size(); ++i) config[i] = static_cast<std::uint8_t>(i);
        config.resize(d.configBytes);
        writeBytes(dir / "config", config);

        // Six BARs and the ROM, "start end flags" as the kernel writes them.
        const std::uint64_t flags = d.barIsIo ? 0x101 : d.prefetchable ? 0x142208 : 0x40200;
        std::string resource = line(d.barAddress, d.barAddress + d.barBytes - 1, flags);
        for (int i = 1; i < 7; ++i) resource += line(0, 0, 0);
        writeText(dir / "resource", resource);
        // No resource0_wc: a write-combined mapping fails here.
        writeBytes(dir / "resource0", std::vector<std::uint8_t>(d.barBytes, fill));
        return dir;
    }

    static std::vector<std::uint8_t> readBytes(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void writeBytes(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

private:
    static std::string hex(unsigned value, int digits) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%0*x\n", digits, value);
        return text;
    }
    static std::string line(std::uint64_t start, std::uint64_t end, std::uint64_t flags) {
        char text[64];
        std::snprintf(text, sizeof text, "0x%016llx 0x%016llx 0x%016llx\n", static_cast<unsigned long long>(start),
                      static_cast<unsigned long long>(end), static_cast<unsigned long long>(flags));
        return text;
    }
    static void writeText(const std::filesystem::path& file, const std::string& text) {
        std::ofstream(file, std::ios::trunc) << text;
    }

    bool mounted_ = false;
    std::string reason_;
};

}  // namespace k7q::test
