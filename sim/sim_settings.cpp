/*
 * Parses a line-based settings text into a SimChassis: keys before any section are defaults copied
 * into each [board] section as it opens, each section gets a default PCI address from its
 * position, and bad lines become problems instead of stopping the parse. The finished list is
 * checked for boards sharing a flash file or an address, which sets a refusal, and is then sorted
 * by address. loadSimChassis feeds it the settings file of a folder; the single-board functions
 * keep the first board and attach the chassis problems to it.
 */
#include "sim/sim_settings.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>

#include "files/regular_file.h"

namespace k7q::sim {
namespace {

// Also strips CR, so lines ending in CRLF parse.
std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Accepts no sign or blanks, so callers trim first; the 0x prefix is dropped only when digits
// follow. E.g. "1FF" with max 0xFF fails on the bound, and "0x" alone fails because from_chars
// stops at the x.
std::optional<std::uint64_t> parseNumber(std::string_view s, int base, std::uint64_t max) {
    if (base == 16 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    if (ec != std::errc{} || end != s.data() + s.size() || value > max) return std::nullopt;
    return value;
}

// Three hex bytes separated by blanks, such as "AA BB CC" or "0xaa 0xbb 0xcc"; a missing byte
// parses as empty and fails, and a fourth token fails the final check.
std::optional<JedecId> parseJedec(std::string_view s) {
    std::uint8_t bytes[3];
    for (std::uint8_t& b : bytes) {
        s = trim(s);
        // npos keeps the whole rest as the token.
        const std::size_t end = s.find_first_of(" \t");
        const auto value = parseNumber(s.substr(0, end), 16, 0xFF);
        if (!value) return std::nullopt;
        b = static_cast<std::uint8_t>(*value);
        s = end == std::string_view::npos ? std::string_view{} : s.substr(end);
    }
    if (!trim(s).empty()) return std::nullopt;
    return JedecId{bytes[0], bytes[1], bytes[2]};
}

// "dddd:bb:dd.f" in hexadecimal, either case; given back in lower case.
std::optional<std::string> parsePciAddress(std::string_view s) {
    const auto hexField = [&](std::size_t from, std::size_t digits, std::uint64_t max) {
        return from + digits <= s.size() ? parseNumber(s.substr(from, digits), 16, max) : std::nullopt;
    };
    if (s.size() != 12 || s[4] != ':' || s[7] != ':' || s[10] != '.') return std::nullopt;
    const auto domain = hexField(0, 4, 0xFFFF);
    const auto bus = hexField(5, 2, 0xFF);
    // "0000:3A:1F.7" gives "0000:3a:1f.7"; a device of 0x20 or a function of 8 is rejected.
    const auto device = hexField(8, 2, 0x1F);
    const auto function = hexField(11, 1, 7);
    if (!domain || !bus || !device || !function) return std::nullopt;
    // Twelve characters and the terminator fit in 16.
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%02x:%02x.%x", static_cast<unsigned>(*domain), static_cast<unsigned>(*bus),
                  static_cast<unsigned>(*device), static_cast<unsigned>(*function));
    return std::string(text);
}

// The N-th board of a chassis (from 1) sits on bus N unless it says otherwise.
std::string defaultPciAddress(std::size_t n) {
    char text[16];
    // n 1 gives 0000:01:00.0 and n 26 gives 0000:1a:00.0.
    std::snprintf(text, sizeof text, "0000:%02zx:00.0", n);
    return text;
}

// Two boards on one flash file would be one chip seen twice; two on one
// address could not be told apart.
std::string refusalOf(const std::vector<SimSettings>& boards) {
    const auto sameFile = [](const std::filesystem::path& a, const std::filesystem::path& b) {
        // weakly_canonical resolves links in the part of the path that exists; when it fails it
        // yields an empty path, and the lexical comparison decides instead.
        std::error_code ec;
        const std::filesystem::path realA = std::filesystem::weakly_canonical(a, ec);
        const std::filesystem::path realB = std::filesystem::weakly_canonical(b, ec);
        return (!realA.empty() && realA == realB) || a.lexically_normal() == b.lexically_normal();
    };
    // Each pair is checked once, file before address, and only the first conflict is reported; an
    // empty string means no refusal.
    for (std::size_t i = 0; i < boards.size(); ++i) {
        for (std::size_t j = i + 1; j < boards.size(); ++j) {
            // Section numbers count from 1 in file order, since the sort comes after this check.
            const std::string which = "[board] sections " + std::to_string(i + 1) + " and " + std::to_string(j + 1);
            if (sameFile(boards[i].board.flashFile, boards[j].board.flashFile))
                return std::string(SimSettingsFile) + ": " + which + " both use flash file " +
                       boards[i].board.flashFile.string() + "; each board needs a flash_file of its own";
            if (boards[i].pciAddress == boards[j].pciAddress)
                return std::string(SimSettingsFile) + ": " + which + " both sit at pci_address " +
                       boards[i].pciAddress + "; each board needs an address of its own";
        }
    }
    return {};
}

}  // namespace

SimChassis parseSimChassis(std::string_view text, const std::filesystem::path& folder) {
    SimChassis chassis;
    // Keys before the first section: every board's.
    SimSettings common;
    // Two [board] sections without a flash_file both keep this path and are refused.
    common.board.flashFile = folder / DefaultFlashFile;
    std::vector<SimSettings> sections;
    bool ignoring = false;  // inside a section of another name
    std::string commonAddress;  // where the keys for every board name an address
    int lineNo = 0;
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        // A last line without a newline is still read.
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        ++lineNo;
        // A # anywhere starts a comment, so no value can contain one.
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        line = trim(line);
        if (line.empty()) continue;
        const std::string where = "line " + std::to_string(lineNo) + ": ";
        if (line.front() == '[') {
            // Only the exact text [board] opens a board; "[ board ]" counts as unknown.
            ignoring = line != "[board]";
            if (ignoring) {
                chassis.problems.push_back(where + "unknown section " + std::string(line) + ", its keys ignored");
            } else {
                // The section starts as a copy of the defaults read so far; since keys after a
                // section go to that section, defaults must come first.
                sections.push_back(common);
                // This default address replaces any pci_address among the defaults, which is why
                // such a key is reported after the loop.
                sections.back().pciAddress = defaultPciAddress(sections.size());
            }
            continue;
        }
        if (ignoring) continue;
        SimSettings& out = sections.empty() ? common : sections.back();
        BoardConfig& b = out.board;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            chassis.problems.push_back(where + "no '='");
            continue;
        }
        const std::string_view key = trim(line.substr(0, eq));
        const std::string_view value = trim(line.substr(eq + 1));
        bool ok = true;
        // Records failure in ok and then returns 0, so callers assign only when ok holds.
        const auto number = [&](int base, std::uint64_t max) {
            const auto v = parseNumber(value, base, max);
            ok = v.has_value();
            return v.value_or(0);
        };
        // Accepts only 0 or 1.
        const auto flag = [&](bool& target) {
            const auto v = number(10, 1);
            if (ok) target = v == 1;
        };
        const auto busy = [&](int& target) {
            // Bounded so the value fits an int.
            const auto v = number(10, 100'000'000);
            if (ok) target = static_cast<int>(v);
        };
        if (key == "flash_file") {
            ok = !value.empty();
            // A relative path is taken from the folder; an absolute one replaces it, as
            // std::filesystem operator/ does.
            if (ok) b.flashFile = folder / std::filesystem::path(std::string(value));
        } else if (key == "jedec_id") {
            const auto id = parseJedec(value);
            ok = id.has_value();
            if (ok) b.jedec = *id;
        } else if (key == "running_id") {
            const auto v = number(16, 0xFF);
            if (ok) b.runningId = static_cast<std::uint8_t>(v);
        } else if (key == "pci_address") {
            const auto address = parsePciAddress(value);
            ok = address.has_value();
            if (ok) out.pciAddress = *address;
            // Keeps the line prefix for the warning given after the loop.
            if (ok && sections.empty()) commonAddress = where;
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
            // Any 32-bit value; the flash wraps it to the chip size when comparing.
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
            chassis.problems.push_back(where + "unknown key '" + std::string(key) + "'");
            // Skips the bad-value message, so an unknown key gives one problem.
            continue;
        }
        // The previous value stays, as each assignment above needs ok.
        if (!ok)
            chassis.problems.push_back(where + "bad value for " + std::string(key) + ": '" + std::string(value) + "'");
    }
    // One address for every board of a chassis would be none of theirs.
    if (!sections.empty() && !commonAddress.empty())
        chassis.problems.push_back(commonAddress + "pci_address before the first [board] section ignored");
    // No section gives a single board of the defaults, so the list always holds at least one
    // board.
    chassis.boards = sections.empty() ? std::vector<SimSettings>{common} : std::move(sections);
    chassis.refusal = refusalOf(chassis.boards);
    // Addresses from parsePciAddress are fixed-width lower-case hex, so for them string order is
    // numeric order; stable_sort keeps file order for equal keys.
    std::stable_sort(chassis.boards.begin(), chassis.boards.end(),
                     [](const SimSettings& a, const SimSettings& b) { return a.pciAddress < b.pciAddress; });
    return chassis;
}

SimChassis loadSimChassis(const std::filesystem::path& folder) {
    const std::filesystem::path path = folder / SimSettingsFile;
    std::error_code ec;
    // symlink_status makes a dangling link count as present, so it fails to open below and is
    // refused rather than replaced by defaults; a missing file gives the defaults.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return parseSimChassis({}, folder);
    RegularFile file = RegularFile::openToRead(path);
    if (const std::optional<std::string> text = file.readAll()) return parseSimChassis(*text, folder);
    // Settings that cannot be read leave no board to simulate, rather than
    // another board than the one described.
    SimChassis none = parseSimChassis({}, folder);
    // Every board is marked absent, and the refusal names the file and the error.
    for (SimSettings& board : none.boards) board.devicePresent = false;
    none.refusal = path.string() + " cannot be read: " + file.error();
    return none;
}

SimSettings parseSimSettings(std::string_view text, const std::filesystem::path& folder) {
    SimChassis chassis = parseSimChassis(text, folder);
    // front() always has a board, since parseSimChassis never returns an empty list.
    SimSettings first = std::move(chassis.boards.front());
    first.problems = std::move(chassis.problems);
    return first;
}

SimSettings loadSimSettings(const std::filesystem::path& folder) {
    SimChassis chassis = loadSimChassis(folder);
    SimSettings first = std::move(chassis.boards.front());
    first.problems = std::move(chassis.problems);
    return first;
}

}  // namespace k7q::sim
