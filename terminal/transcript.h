#pragma once
// What a run shows, as plain text, for a standard output that is not a
// terminal: ncurses would fill a file with escape codes nobody can read.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "console/console.h"
#include "console/screen.h"

namespace k7q {

// The glyph the PC shows for a code page 437 byte; control bytes show blank.
char32_t cp437Glyph(std::uint8_t byte);
// The bytes as UTF-8 of their glyphs.
std::string cp437ToUtf8(std::string_view bytes);

// Each screen row written becomes one line: text lands at the columns it was
// printed to (so a progress field updated in place shows its last value), and
// the line is written when the output moves to another row, breaks the line
// or clears the screen. Before a key wait or a pause (draw) the line so far
// goes out too, so a person sees the question they are to answer; what
// follows on that row is added to it, or repeated on a line of its own where
// the row changed. No escape codes; trailing blanks dropped.
class Transcript final : public ScreenObserver, public Display {
public:
    explicit Transcript(std::ostream& out);

    void draw(const Screen& screen) override;

    void printed(std::string_view text) override;
    void lineBreak() override;
    void moved(int row, int column) override;
    void cleared() override;
    // Writes the line still being built; called when the run ends.
    void finish();

private:
    void flush(bool evenIfEmpty);
    void nextRow();
    std::string lineText() const;
    void write(const std::string& text);

    std::ostream& out_;
    std::string line_;
    bool dirty_ = false;
    std::string written_;  // of the line in progress, already out
    int row_ = 1;
    int column_ = 1;
};

}  // namespace k7q
