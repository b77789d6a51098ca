#pragma once
// Key vocabulary and the small console helpers every screen shares.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "console/console.h"

namespace k7q {

// Tokens in the form a key takes after upper-casing (see upperKey).
inline constexpr std::string_view KeyUp = "\xFF\x48";
inline constexpr std::string_view KeyDw = "\xFF\x50";
inline constexpr std::string_view KeyLf = "\xFF\x4B";
inline constexpr std::string_view KeyRg = "\xFF\x4D";
inline constexpr std::string_view KeyPu = "\xFF\x49";
inline constexpr std::string_view KeyPd = "\xFF\x51";
inline constexpr std::string_view KeyHome = "\xFF\x47";
inline constexpr std::string_view KeyEnd = "\xFF\x4F";
inline constexpr std::string_view KeyCtlUp = "\xFF\x8D";
inline constexpr std::string_view KeyCtlDw = "\xFF\x91";
inline constexpr std::string_view KeyCtlPu = "\xFF\x84";
inline constexpr std::string_view KeyCtlPd = "\xFF\x56";    // Ctrl+PgDn 0x76 upper-cased; Shift+F3 too
inline constexpr std::string_view KeyCtlHome = "\xFF\x57";  // Ctrl+Home 0x77 upper-cased; Shift+F4 too
inline constexpr std::string_view KeyCtlEnd = "\xFF\x55";   // Ctrl+End 0x75 upper-cased; Shift+F2 too
inline constexpr std::string_view KeyEsc = "\x1B";

// Upper-cases the letters a-z only, in both characters of a token.
std::string upperKey(std::string_view key);

// Waits (10 ms polls) for a key and returns its token as read; a held
// signal passes the wait as Esc would.
std::string WaitKey(Console& console);
void PressAnyKey(Console& console);

// Shows text on row in the given colours, waits for a key (waitMs 0; Home then
// ends the program) or pauses waitMs, removes the message and returns the key.
std::string MsgBox(Console& console, int row, int background, int foreground, std::string_view text,
                   int waitMs);
void ErrMsg(Console& console, std::string_view text);
// The most of a text the message line shows; the rest is cut.
inline constexpr std::size_t MsgTextMax = 77;
// before + name + after, the name shortened from its start ("...") as far as
// the whole must to fit the message line, so that what follows it (the
// reason) is never what is cut.
std::string fitMessage(std::string_view before, std::string_view name, std::string_view after);
// Shows text as ErrMsg does for shownMs, then goes on: no key is waited for
// or taken.
void ErrNote(Console& console, std::string_view text, int shownMs);
void ErrAlert(Console& console, std::string_view text);
void ClearRow(Console& console, int row);
void ResetScreen(Console& console);

std::string FmtInt(std::int32_t value, int width);
// The low 4 x digits bits of value as upper-case hexadecimal, zero-padded:
// addresses take 6 digits, bytes 2.
std::string hexText(int value, int digits);
// The text without its leading and trailing spaces.
std::string trimBlanks(std::string_view text);
// A hex digit's value in either case; -1 for any other character.
constexpr int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
// Ends the program after "Too long hexa string!" on an empty or too long text.
// Any other character counts as the digit 0.
std::int32_t HexStrToInt(Console& console, std::string_view text);

// The plain file that path names, found as the original platform finds it:
// case-insensitively, hidden (dot) files and folders never. Every opening of
// a file by a name the operator or a file gave goes through this.
std::optional<std::filesystem::path> resolveFile(std::string_view path);
// The folder that folder names, found regardless of letter case ("." for an
// empty one); none when a part of it is missing.
std::optional<std::filesystem::path> resolveFolder(const std::filesystem::path& folder);
bool FileExists(std::string_view path);

}  // namespace k7q
