#include "diag/flash_dump.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "console/console_helpers.h"
#include "console/flash_change.h"
#include "files/file_mode.h"
#include "files/regular_file.h"
#include "spi/flash_commands.h"

namespace k7q {

namespace {

namespace fs = std::filesystem;

constexpr int ViewBytes = 256;
constexpr int RowBytes = 16;
constexpr int ViewRows = 16;
constexpr int SaveChunk = 32;
constexpr std::int64_t WireAddressEnd = 0x1000000;  // flash commands carry 24 address bits

constexpr std::string_view Ruler = "         00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F";
// On the editor's message line, 77 characters at most.
constexpr std::string_view RawWriteRefused = "W, L refused: only root writes raw bytes where signed images are required";
static_assert(RawWriteRefused.size() <= 77);
constexpr std::string_view HelpLine =
    "<C-Home><C-End> <C-PU><C-PD> <PgUp><PgDn> <Up><Dn> <A> <S><L> <Home><End>";

struct DumpState {
    int viewStart = 0;
    int cursorRow = 0;
    int cursorColumn = 0;
    int cursorAddress = 0;
    int cursorByte = 0;
    std::array<int, 261> buffer{};  // PrgSpi_Rd transfers and PrgSpi_WrPg pages
};

void redraw(Program& p, DumpState& s) {
    Screen& screen = p.console.screen;
    const DeviceWindow& window = p.device.window;

    screen.locate(1, 1);
    screen.print("Dump SPI FLASH");
    int manufacturer = 0;
    int memoryType = 0;
    int capacity = 0;
    PrgSpi_RdId(window, manufacturer, memoryType, capacity);
    screen.print("   Man:" + hexText(manufacturer, 2) + " Type:" + hexText(memoryType, 2) + " Size:" +
                 hexText(capacity, 2));
    int status = 0;
    PrgSpi_RdSta(window, status);
    screen.printLine("    Status Reg:" + hexText(status, 2));
    screen.newLine();
    screen.printLine(Ruler);

    for (int r = 0; r < ViewRows; ++r) {
        const int address = s.viewStart + RowBytes * r;
        int count = RowBytes;
        PrgSpi_Rd(window, address, count, s.buffer);
        screen.print(hexText(address, 6) + "   ");
        for (int c = 0; c < RowBytes; ++c) {
            const int value = s.buffer[static_cast<std::size_t>(c)];
            if (r == s.cursorRow && c == s.cursorColumn) {
                s.cursorByte = value;
                screen.setForeground(Yellow);
            }
            screen.print(hexText(value, 2) + " ");
            screen.setForeground(LightGrey);
        }
        screen.newLine();
    }

    screen.locate(1, 60);
    s.cursorAddress = s.viewStart + RowBytes * s.cursorRow + s.cursorColumn;
    screen.print("@ 0x" + hexText(s.cursorAddress, 6) + " = 0x" + hexText(s.cursorByte, 2));

    screen.locate(20, 1);
    screen.newLine();
    screen.printLine(HelpLine);
    screen.newLine();
}

// The entered address itself is highlighted, on the screen that holds it;
// addresses outside the flash's 8 MB go to its nearest end.
void newAddress(Program& p, DumpState& s) {
    const std::string text = lineInput(p.console, "New Address (hexa):");
    const int address = std::clamp(HexStrToInt(p.console, text), 0, DumpAddressEnd - 1);
    s.viewStart = address & ~(ViewBytes - 1);
    s.cursorRow = (address >> 4) & 0xF;
    s.cursorColumn = address & 0xF;
    p.console.screen.clear();
}

// Leading blanks are skipped so that " 5A" is not taken for 0.
int leadingHex(std::string_view text) {
    std::uint32_t value = 0;
    for (std::size_t k = text.find_first_not_of(' '); k < text.size(); ++k) {
        const int digit = hexDigit(text[k]);
        if (digit < 0) break;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return static_cast<int>(value & 0xFF);
}

void writeByte(Program& p, const DumpState& s) {
    Screen& screen = p.console.screen;
    screen.locate(1, 73);
    screen.print("?     ");
    screen.locate(1, 75);
    const int value = leadingHex(lineInput(p.console, ""));
    beginJob(p, "menu U W");
    noteFlashChange(p, " (W)");
    beginFlashChange(p.console);
    PrgSpi_WrSta(p.console, p.device.window, FlashStatusUnprotect);
    PrgSpi_WrByte(p.console, p.device.window, s.cursorAddress, value);
    PrgSpi_WrSta(p.console, p.device.window, FlashStatusProtect);
    endFlashChange(p.console);
    endJob(p, {"ok", -1, "0x" + hexText(value, 2) + " written at 0x" + hexText(s.cursorAddress, 6), 0});
}

// A long name gives way, from its start, so that the reason stays in sight.
std::string saveNotWritten(const std::string& name, std::string_view reason) {
    return fitMessage("File ", name, notWrittenAfter(reason, " cannot be written: "));
}

std::string withDefaultExtension(std::string name) {
    if (name.find('.') == std::string::npos) name += ".BIN";
    return name;
}

void saveRange(Program& p, DumpState& s) {
    Console& console = p.console;
    ClearRow(console, 23);
    const std::string typed = lineInput(console, "File name for save data (default ext .BIN):");
    if (typed.empty()) {
        console.screen.clear();
        return;
    }
    const std::string name = withDefaultExtension(typed);
    ClearRow(console, 23);
    const std::int64_t start = HexStrToInt(console, lineInput(console, "Start Address (hexa):"));
    ClearRow(console, 23);
    const std::int64_t end = HexStrToInt(console, lineInput(console, "End Address inclusive (hexa):"));

    // Beyond 24 bits the flash would repeat itself into a file of gigabytes.
    if (end >= start && (start < 0 || end >= WireAddressEnd)) {
        ErrMsg(console, "Address out of range!");
        console.screen.clear();
        return;
    }

    beginJob(p, "menu U S");
    // A link under the name leads to someone else's file: it is neither
    // removed nor written through.
    const auto existing = FileExists(name) ? resolveFile(name) : std::nullopt;
    const std::string refusal = linkRefusal(existing ? *existing : fs::path(name));
    if (!refusal.empty()) {
        const std::string failure = saveNotWritten(name, refusal);
        endJob(p, {"errors", 1, failure, 1});
        ErrMsg(console, failure);
        console.screen.clear();
        return;
    }
    if (existing) {
        std::error_code ec;
        fs::remove(*existing, ec);
    }
    makeWithSharedMode(name);
    RegularFile out = RegularFile::openToWrite(name);
    if (!out.isOpen() || !out.empty()) {
        const std::string failure = saveNotWritten(name, out.error());
        endJob(p, {"errors", 1, failure, 1});
        ErrMsg(console, failure);
        console.screen.clear();
        return;
    }
    std::string failure;
    for (std::int64_t address = start; end - address + 1 >= 1;) {
        int n = static_cast<int>(std::min<std::int64_t>(end - address + 1, SaveChunk));
        PrgSpi_Rd(p.device.window, static_cast<int>(address), n, s.buffer);
        std::array<char, SaveChunk> bytes{};
        std::copy_n(s.buffer.begin(), n, bytes.begin());  // the low 8 bits of each element
        if (!out.write(std::string_view(bytes.data(), static_cast<std::size_t>(n)))) {
            failure = saveNotWritten(name, out.error());
            break;
        }
        address += n;
    }
    const std::string saved = name + ": 0x" + hexText(static_cast<int>(start), 6) + " to 0x" + hexText(static_cast<int>(end), 6);
    endJob(p, failure.empty() ? JobEnd{"ok", 0, saved, 0} : JobEnd{"errors", 1, failure, 1});
    if (!failure.empty()) ErrMsg(console, failure);
    console.screen.clear();
}

// Every program stays inside one flash page, so each byte of the file lands
// at its own address even when the load starts inside a page, and each sector
// is erased before the first byte goes into it. The page's bytes outside the
// file are sent as 0xFF, which leaves them as they are.
void loadFile(Program& p, DumpState& s) {
    Console& console = p.console;
    const DeviceWindow& window = p.device.window;
    ClearRow(console, 23);
    const std::string name =
        withDefaultExtension(lineInput(console, "File name for load data (default ext .BIN):"));
    const auto found = FileExists(name) ? resolveFile(name) : std::nullopt;
    std::error_code ec;
    // Nothing there: nothing to load, as ever. Something there that is no
    // regular file (a FIFO would never end) is refused by name.
    if (!found && !fs::exists(fs::symlink_status(name, ec))) {
        console.screen.clear();
        return;
    }
    RegularFile in = RegularFile::openToRead(found ? *found : fs::path(name));
    if (!in.isOpen()) {
        ErrMsg(console, fitMessage("File ", name, std::string(" cannot be read: ").append(in.error())));
        console.screen.clear();
        return;
    }
    const std::int64_t length = std::max<std::int64_t>(in.size(), 0);
    ClearRow(console, 23);
    console.screen.print("File length: " + std::to_string(length));
    const std::string entry = lineInput(console, " -  Start Address for load (hexa):");
    if (entry.empty()) {
        console.screen.clear();
        return;
    }
    // Converted before the protection is lifted: a refused entry ends the
    // program with the flash still protected.
    std::int64_t address = HexStrToInt(console, entry);
    // Past 0x7FFFFF the sector mask would point back at sector 0.
    if (address < 0 || address + length > DumpAddressEnd) {
        ErrMsg(console, "File does not fit between this address and 7FFFFF!");
        console.screen.clear();
        return;
    }

    const std::optional<std::string> content = in.readAll(static_cast<std::size_t>(length));
    if (!content) {
        ErrMsg(console, fitMessage("File ", name, std::string(" cannot be read: ").append(in.error())));
        console.screen.clear();
        return;
    }
    std::size_t taken = 0;

    beginJob(p, "menu U L");
    noteFlashChange(p, " (L)");
    beginFlashChange(console);
    PrgSpi_WrSta(console, window, FlashStatusUnprotect);
    int lastSector = -1;
    for (std::int64_t remaining = length; remaining >= 1;) {
        const int pageStart = static_cast<int>(address) & ~(FlashPageSize - 1);
        const int offset = static_cast<int>(address) - pageStart;
        const int n = static_cast<int>(std::min<std::int64_t>(remaining, FlashPageSize - offset));
        std::fill(s.buffer.begin(), s.buffer.begin() + FlashPageSize, 0xFF);
        // A file that shrank since its length was read leaves 0xFF, as a short read did.
        const std::size_t got = std::min(content->size() - taken, static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < got; ++i)
            s.buffer[static_cast<std::size_t>(offset) + i] = static_cast<unsigned char>((*content)[taken + i]);
        taken += got;

        const int sector = pageStart & FlashSectorMask;
        if (sector != lastSector) {
            lastSector = sector;
            PrgSpi_Erase(console, window, sector);
            ClearRow(console, 23);
            console.screen.printLine("Erase sector: " + hexText(sector, 6));
        }
        PrgSpi_WrPg(console, window, pageStart, s.buffer);
        address += n;
        remaining -= n;
    }
    PrgSpi_WrSta(console, window, FlashStatusProtect);
    endFlashChange(console);
    endJob(p, {"ok", -1, name + ": " + std::to_string(length) + " bytes loaded", 0});
    console.screen.clear();
}

void moveCursor(DumpState& s, const std::string& key) {
    if (key == KeyRg) {
        if (++s.cursorColumn > 15) {
            s.cursorColumn = 0;
            ++s.cursorRow;
        }
        if (s.cursorRow > 15) s.cursorRow = 0;
    } else if (key == KeyLf) {
        if (--s.cursorColumn < 0) {
            s.cursorColumn = 15;
            --s.cursorRow;
        }
        if (s.cursorRow < 0) s.cursorRow = 15;
    } else if (key == KeyDw) {
        if (++s.cursorRow > 15) s.cursorRow = 0;
    } else if (key == KeyUp) {
        if (--s.cursorRow < 0) s.cursorRow = 15;
    }
}

// W and L write any bytes: where only signed images may reach the flash,
// they are root's alone.
bool rawWriteRefused(Program& p) {
    if (!p.trustedKeys.required() || p.user == 0) return false;
    ErrMsg(p.console, RawWriteRefused);
    p.console.screen.clear();
    return true;
}

}  // namespace

void FlashDump(Program& p) {
    DumpState s;
    p.console.screen.clear();
    for (;;) {
        redraw(p, s);
        const std::string key = upperKey(WaitKey(p.console));

        if (key == KeyHome) {
            s = DumpState{};
        } else if (key == KeyEnd) {
            s.viewStart = DumpEndView;
            s.cursorRow = 0;
            s.cursorColumn = 0;
        } else if (key == KeyRg || key == KeyLf || key == KeyDw || key == KeyUp) {
            moveCursor(s, key);
        } else if (key == KeyPd) {
            s.viewStart += 0x100;
        } else if (key == KeyPu) {
            s.viewStart -= 0x100;
        } else if (key == KeyCtlPd) {
            s.viewStart += 0x1000;
        } else if (key == KeyCtlPu) {
            s.viewStart -= 0x1000;
        } else if (key == KeyCtlEnd) {
            s.viewStart += 0x10000;
        } else if (key == KeyCtlHome) {
            s.viewStart -= 0x10000;
        } else if (key == "A") {
            newAddress(p, s);
        } else if (key == "W") {
            if (!rawWriteRefused(p)) writeByte(p, s);
        } else if (key == "S") {
            saveRange(p, s);
        } else if (key == "L") {
            if (!rawWriteRefused(p)) loadFile(p, s);
        } else if (key == "Q" || key == KeyEsc) {
            return;
        }
        s.viewStart = std::clamp(s.viewStart, 0, DumpViewLast);
    }
}

}  // namespace k7q
