#include "sim/sim_settings.h"

#include <charconv>
#include <optional>

#include "console/regular_file.h"

namespace k7q::sim {
namespace {

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<std::uint64_t> parseNumber(std::string_view s, int base, std::uint64_t max) {
    if (base == 16 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    if (ec != std::errc{} || end != s.data() + s.size() || value > max) return std::nullopt;
    return value;
}

std::optional<JedecId> parseJedec(std::string_view s) {
    std::uint8_t bytes[3];
    for (std::uint8_t& b : bytes) {
        s = trim(s);
        const std::size_t end = s.find_first_of(" \t");
        const auto value = parseNumber(s.substr(0, end), 16, 0xFF);
        if (!value) return std::nullopt;
        b = static_cast<std::uint8_t>(*value);
        s = end == std::string_view::npos ? std::string_view{} : s.substr(end);
    }
    if (!trim(s).empty()) return std::nullopt;
    return JedecId{bytes[0], bytes[1], bytes[2]};
}

}  // namespace

SimSettings parseSimSettings(std::string_view text, const std::filesystem::path& folder) {
    SimSettings out;
    out.board.flashFile = folder / DefaultFlashFile;
    BoardConfig& b = out.board;
    int lineNo = 0;
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        ++lineNo;
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        line = trim(line);
        if (line.empty()) continue;
        const std::size_t eq = line.find('=');
        const std::string where = "line " + std::to_string(lineNo) + ": ";
        if (eq == std::string_view::npos) {
            out.problems.push_back(where + "no '='");
            continue;
        }
        const std::string_view key = trim(line.substr(0, eq));
        const std::string_view value = trim(line.substr(eq + 1));
        bool ok = true;
        const auto number = [&](int base, std::uint64_t max) {
            const auto v = parseNumber(value, base, max);
            ok = v.has_value();
            return v.value_or(0);
        };
        const auto flag = [&](bool& target) {
            const auto v = number(10, 1);
            if (ok) target = v == 1;
        };
        const auto busy = [&](int& target) {
            const auto v = number(10, 100'000'000);
            if (ok) target = static_cast<int>(v);
        };
        if (key == "flash_file") {
            ok = !value.empty();
            if (ok) b.flashFile = folder / std::filesystem::path(std::string(value));
        } else if (key == "jedec_id") {
            const auto id = parseJedec(value);
            ok = id.has_value();
            if (ok) b.jedec = *id;
        } else if (key == "running_id") {
            const auto v = number(16, 0xFF);
            if (ok) b.runningId = static_cast<std::uint8_t>(v);
        } else if (key == "device_present") {
            flag(out.devicePresent);
        } else if (key == "mmap_fails") {
            flag(out.mmapFails);
        } else if (key == "mmap_leaves_null") {
            flag(out.mmapLeavesNull);
        } else if (key == "busy_write_status") {
            busy(b.busy.writeStatus);
        } else if (key == "busy_page_program") {
            busy(b.busy.pageProgram);
        } else if (key == "busy_byte_program") {
            busy(b.busy.byteProgram);
        } else if (key == "busy_sector_erase") {
            busy(b.busy.sectorErase);
        } else if (key == "busy_write_status_us") {
            busy(b.busyTime.writeStatusUs);
        } else if (key == "busy_page_program_us") {
            busy(b.busyTime.pageProgramUs);
        } else if (key == "busy_byte_program_us") {
            busy(b.busyTime.byteProgramUs);
        } else if (key == "busy_sector_erase_us") {
            busy(b.busyTime.sectorEraseUs);
        } else if (key == "read_latency_ns") {
            busy(b.readLatencyNs);
        } else if (key == "fault_busy_never_clears") {
            flag(b.faults.busyNeverClears);
        } else if (key == "fault_stuck_bits") {
            const auto v = number(16, 0xFF);
            if (ok) b.faults.stuckBitsMask = static_cast<std::uint8_t>(v);
        } else if (key == "fault_stuck_address") {
            const auto v = number(16, 0xFFFFFFFF);
            if (ok) b.faults.stuckBitsAddress = static_cast<std::uint32_t>(v);
        } else if (key == "fault_read_flip_mask") {
            const auto v = number(16, 0xFF);
            if (ok) b.faults.readFlipMask = static_cast<std::uint8_t>(v);
        } else if (key == "fault_read_flip_address") {
            const auto v = number(16, 0xFFFFFFFF);
            if (ok) b.faults.readFlipAddress = static_cast<std::uint32_t>(v);
        } else if (key == "fault_wrong_id") {
            const auto id = parseJedec(value);
            ok = id.has_value();
            if (ok) b.faults.wrongId = *id;
        } else if (key == "power_cut_after") {
            const auto v = number(10, UINT64_MAX);
            if (ok) b.faults.powerCutAfter = v;
        } else {
            out.problems.push_back(where + "unknown key '" + std::string(key) + "'");
            continue;
        }
        if (!ok) out.problems.push_back(where + "bad value for " + std::string(key) + ": '" + std::string(value) + "'");
    }
    return out;
}

SimSettings loadSimSettings(const std::filesystem::path& folder) {
    const std::filesystem::path path = folder / SimSettingsFile;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return parseSimSettings({}, folder);
    RegularFile file = RegularFile::openToRead(path);
    const std::optional<std::string> text = file.readAll();
    if (text) return parseSimSettings(*text, folder);
    // Settings that cannot be read leave no board to simulate, rather than
    // another board than the one described.
    SimSettings out = parseSimSettings({}, folder);
    out.devicePresent = false;
    out.unreadable = path.string() + " cannot be read: " + file.error();
    return out;
}

}  // namespace k7q::sim
