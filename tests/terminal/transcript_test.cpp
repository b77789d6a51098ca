/*
 * Tests for Transcript, which observes a Screen and turns what is written to it into plain text
 * lines on an ostream, plus a check of cp437ToUtf8 against the C library's converter. The fixture
 * makes the transcript the screen's observer, and text() calls finish() before reading the stream.
 * Tests that call transcript.draw() check the output at a key wait, where the line in progress is
 * written without its newline.
 */
#include "terminal/transcript.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <sstream>
#include <string>

#include "console/screen.h"

namespace k7q {
namespace {

class TranscriptTest : public testing::Test {
protected:
    // Members are built in declaration order, so out exists before transcript is constructed on
    // it, and both exist before screen takes the observer pointer.
    TranscriptTest() { screen.setObserver(&transcript); }
    std::string text() {
        // Reading out.str() without finish() leaves the last line incomplete, as the key-wait test
        // shows.
        transcript.finish();
        return out.str();
    }
    std::ostringstream out;
    Transcript transcript{out};
    Screen screen;
};

TEST_F(TranscriptTest, RowsBecomeLinesWithTextAtItsColumns) {
    screen.locate(1, 3);
    screen.print("Title");
    screen.locate(1, 20);
    screen.print("right");
    screen.locate(3, 1);
    screen.printLine("first");
    screen.printLine("");
    screen.print("after an empty line");
    // Row 2 is never written and gives no line, while printLine("") gives one; "right" at column
    // 20 follows 19 characters, so 12 blanks pad after "  Title".
    EXPECT_EQ(text(), "  Title            right\nfirst\n\nafter an empty line\n");
}

TEST_F(TranscriptTest, ProgressUpdatedInPlaceShowsItsLastValue) {
    screen.locate(10, 1);
    screen.print("Programming 000000");
    for (const char* address : {"000100", "000200", "000300"}) {
        // Column 13 is just past "Programming " (12 characters), so each address overwrites the
        // previous one in place.
        screen.locate(10, 13);
        screen.print(address);
    }
    screen.locate(11, 1);
    screen.print("Done");
    EXPECT_EQ(text(), "Programming 000300\nDone\n");
}

TEST_F(TranscriptTest, ClearStartsANewLineWithoutEmptyOnes) {
    screen.print("screen one");
    screen.clear();
    // A second clear with nothing printed between adds no empty line.
    screen.clear();
    screen.print("screen two");
    EXPECT_EQ(text(), "screen one\nscreen two\n");
}

TEST_F(TranscriptTest, WrapAtColumn80BreaksTheLine) {
    screen.locate(5, 79);
    screen.print("abcd");
    // Column 79 leaves room for two characters on the 80-column row; "cd" wraps to the next row
    // and so becomes the next line.
    EXPECT_EQ(text(), std::string(78, ' ') + "ab\ncd\n");
}

TEST_F(TranscriptTest, GlyphsAsUtf8ControlsAsBlanksNoEscapes) {
    screen.print("\xC9\xCD\xBB \x1b[31m\x07x \xE1\x7F   ");
    // ESC and BEL each become one blank, so "[31m" survives as text, and the trailing blanks are
    // trimmed.
    EXPECT_EQ(text(), "\u2554\u2550\u2557  [31m x \u00df\u2302\n");
}

// A key wait shows the question asked so far; the answer joins its line.
TEST_F(TranscriptTest, KeyWaitShowsTheLineInProgress) {
    screen.print(" Reflash - Do you want to continue [Y to continue] ");
    transcript.draw(screen);
    // draw writes the row so far, with its trailing blank trimmed and no newline; the later "Y"
    // joins this same line.
    EXPECT_EQ(out.str(), " Reflash - Do you want to continue [Y to continue]");
    screen.print("Y");
    screen.newLine();
    EXPECT_EQ(text(), " Reflash - Do you want to continue [Y to continue] Y\n");
}

TEST_F(TranscriptTest, RowRewrittenBetweenWaitsStartsAFreshLine) {
    screen.locate(6, 1);
    screen.print("Count: 5");
    transcript.draw(screen);
    transcript.draw(screen);  // nothing new: nothing written
    screen.locate(6, 8);
    screen.print("9");
    // Row 6 changed after it was drawn, so it is written again as a fresh line rather than merged.
    transcript.draw(screen);
    screen.locate(24, 2);
    screen.print(" Message");
    transcript.draw(screen);
    screen.locate(24, 1);
    screen.print(std::string(79, ' '));  // the message removed again
    screen.locate(6, 9);
    // Blanking the message row and only moving the cursor add nothing more.
    EXPECT_EQ(text(), "Count: 5\nCount: 9\n  Message\n");
}

// The C library's own code page table is an independent oracle for all 128.
TEST(Cp437, UpperHalfMatchesTheSystemCodePageTable) {
    iconv_t cd = iconv_open("UTF-8", "IBM437");
    // iconv_open reports failure by returning (iconv_t)-1, so the test skips instead of failing.
    if (cd == reinterpret_cast<iconv_t>(-1)) GTEST_SKIP() << "no IBM437 conversion in this C library";
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        char in[1] = {static_cast<char>(byte)};
        // Eight bytes hold any single character's UTF-8 form, which takes at most four.
        char out[8] = {};
        char* inPtr = in;
        char* outPtr = out;
        std::size_t inLeft = 1;
        std::size_t outLeft = sizeof out;
        ASSERT_NE(iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft), static_cast<std::size_t>(-1)) << byte;
        // The string from out to outPtr covers only the bytes iconv wrote.
        EXPECT_EQ(cp437ToUtf8(std::string(1, static_cast<char>(byte))), std::string(out, outPtr))
            << "byte 0x" << std::hex << byte;
    }
    iconv_close(cd);
}

}  // namespace
}  // namespace k7q
