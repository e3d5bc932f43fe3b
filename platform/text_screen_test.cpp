/*
 * Exercises the emulated text screen by calling its operations and then reading the cells,
 * attributes and cursor straight from the struct, with no terminal attached. Many tests start from
 * a window of columns 10 to 75 and rows 5 to 15 cut into a screen filled with letters, so a write
 * that strays over the window's edge damages a known pattern. Those tests build a second patterned
 * screen for comparison, which works because the pattern is the same on each call. Cursor and
 * colour rules run as tables of parameterised cases.
 */
#include "platform/text_screen.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

namespace {

// The text of row `row` from column `first` to `last` (from 1, both included).
std::string row_text(const text_screen& screen, int row, int first = 1, int last = screen_columns) {
    std::string text;
    for (int column = first; column <= last; ++column)
        text += static_cast<char>(screen.memory[cell_offset(column, row)]);
    return text;
}

// The attribute byte directly follows the character byte of the same cell, hence the offset plus
// one.
std::uint8_t attribute_at(const text_screen& screen, int column, int row) {
    return screen.memory[cell_offset(column, row) + 1];
}

// The length travels with the bytes, so a NUL inside a std::string reaches the screen instead of
// ending the text.
void put(text_screen& screen, std::string_view text) {
    put_text(screen, text.data(), text.size());
}

// A screen full of a known pattern outside any window: cell (c, r) holds 'A' + (c + r) % 26 in
// attribute 0x07, so that a changed cell outside the window shows.
text_screen patterned_screen() {
    text_screen screen;
    reset_screen(screen);
    // Only the character bytes are overwritten; the attributes are those left by the reset. Cell
    // (1, 1) gets 'A' + 2 = 'C' and its neighbours to the right and below get 'D', so a shift by
    // one row or one column shows up.
    for (int row = 1; row <= screen_rows; ++row)
        for (int column = 1; column <= screen_columns; ++column)
            screen.memory[cell_offset(column, row)] = static_cast<std::uint8_t>('A' + (column + row) % 26);
    return screen;
}

// Every cell outside the window is as in `before`.
void expect_outside_unchanged(const text_screen& before, const text_screen& after) {
    for (int row = 1; row <= screen_rows; ++row)
        for (int column = 1; column <= screen_columns; ++column) {
            // The window is taken from `after`, since `before` usually still has the whole screen
            // as its window and would exclude all cells.
            if (column >= after.left && column <= after.right && row >= after.top && row <= after.bottom)
                continue;
            const std::size_t at = cell_offset(column, row);
            // A fatal assertion leaves this helper at the first differing cell, which avoids a
            // flood of failures, but the calling test carries on.
            ASSERT_EQ(before.memory[at], after.memory[at])
                << "character at column " << column << " row " << row;
            ASSERT_EQ(before.memory[at + 1], after.memory[at + 1])
                << "attribute at column " << column << " row " << row;
        }
}

// The console window of the gateways, blue on green, cleared.
text_screen gateway_window() {
    text_screen screen = patterned_screen();
    // The window and colours must be set before the clearing, which fills the current window with
    // the current attribute, here 2 * 16 + 1 = 0x21. The window is 66 columns wide and 11 rows
    // high, numbers that later tests count on.
    set_window(screen, 10, 5, 75, 15);
    set_text_background(screen, 2);
    set_text_colour(screen, 1);
    clear_window(screen);
    return screen;
}

TEST(TextScreen, ResetGivesBlankLightGreyScreenAndWholeWindow) {
    text_screen screen;
    // A new screen's memory is already zero, so without this fill the check of byte 4000 would
    // pass even if the reset left that part alone.
    screen.memory.fill(0xAB);
    reset_screen(screen);
    EXPECT_EQ(row_text(screen, 1), std::string(80, ' '));
    EXPECT_EQ(row_text(screen, 25), std::string(80, ' '));
    EXPECT_EQ(attribute_at(screen, 80, 25), 0x07);
    EXPECT_EQ(screen.memory[4000], 0); // past the 80x25 cells
    EXPECT_EQ(screen.left, 1);
    EXPECT_EQ(screen.top, 1);
    EXPECT_EQ(screen.right, 80);
    EXPECT_EQ(screen.bottom, 25);
    EXPECT_EQ(screen.cursor_x, 1);
    EXPECT_EQ(screen.cursor_y, 1);
}

TEST(TextScreen, CellOffsetIsRowMajorCharacterThenAttribute) {
    EXPECT_EQ(cell_offset(1, 1), 0u);
    EXPECT_EQ(cell_offset(2, 1), 2u);
    EXPECT_EQ(cell_offset(1, 2), 160u);
    // (24 * 80 + 79) * 2 = 3998; the attribute of this last cell is byte 3999, the end of the 4000
    // bytes in use.
    EXPECT_EQ(cell_offset(80, 25), 3998u);
}

struct colour_case {
    int background, foreground;
    std::uint8_t attribute;
};

// GoogleTest finds this through the argument's type, so it must stay in the same namespace as the
// struct; otherwise a failure prints the raw bytes of the case.
void PrintTo(const colour_case& c, std::ostream* out) {
    *out << "background " << c.background << " text colour " << c.foreground;
}

class TextScreenColours : public testing::TestWithParam<colour_case> {};

TEST_P(TextScreenColours, BackgroundInBits4To6ForegroundInBits0To3) {
    const colour_case c = GetParam();
    text_screen screen;
    reset_screen(screen);
    set_text_background(screen, c.background);
    set_text_colour(screen, c.foreground);
    EXPECT_EQ(screen.attribute, c.attribute);
    put(screen, "x");
    EXPECT_EQ(attribute_at(screen, 1, 1), c.attribute);
}

// In the last case 0x10 from the background, 0x0C from 12 and 0x80 from 128 add up to 0x9C: bit 7
// of the text colour is kept, not masked off.
INSTANTIATE_TEST_SUITE_P(Attributes, TextScreenColours,
                         testing::Values(colour_case{2, 1, 0x21}, colour_case{0, 7, 0x07},
                                         colour_case{1, 14, 0x1E}, colour_case{7, 0, 0x70},
                                         colour_case{4, 15, 0x4F}, colour_case{1, 128 + 12, 0x9C}));

// Each setter has to keep the other's bits: starting at 0x07, text colour 1 gives 0x01, then
// background 2 gives 0x21.
TEST(TextScreen, ColoursCanBeSetInEitherOrder) {
    text_screen screen;
    reset_screen(screen);
    set_text_colour(screen, 1);
    set_text_background(screen, 2);
    EXPECT_EQ(screen.attribute, 0x21);
}

TEST(TextScreen, SetWindowPutsCursorTopLeftAndIgnoresBadBounds) {
    text_screen screen;
    reset_screen(screen);
    set_window(screen, 10, 5, 75, 15);
    EXPECT_EQ(screen.left, 10);
    EXPECT_EQ(screen.top, 5);
    EXPECT_EQ(screen.right, 75);
    EXPECT_EQ(screen.bottom, 15);
    EXPECT_EQ(screen.cursor_x, 10);
    EXPECT_EQ(screen.cursor_y, 5);
    // Each set of bounds breaks one rule: left or top below 1, right above 80, bottom above 25,
    // left beyond right, top beyond bottom. The window must stay as it was as a whole, with none
    // of the valid bounds taken over.
    for (auto [l, t, r, b] :
         {std::array{0, 5, 75, 15}, std::array{10, 0, 75, 15}, std::array{10, 5, 81, 15},
          std::array{10, 5, 75, 26}, std::array{40, 5, 39, 15}, std::array{10, 9, 75, 8}}) {
        set_window(screen, l, t, r, b);
        EXPECT_EQ(screen.left, 10);
        EXPECT_EQ(screen.top, 5);
        EXPECT_EQ(screen.right, 75);
        EXPECT_EQ(screen.bottom, 15);
    }
}

TEST(TextScreen, ClearWindowBlanksOnlyTheWindowInTheCurrentColours) {
    const text_screen before = patterned_screen();
    text_screen screen = gateway_window();
    for (int row = 5; row <= 15; ++row)
        for (int column = 10; column <= 75; ++column) {
            ASSERT_EQ(screen.memory[cell_offset(column, row)], ' ');
            ASSERT_EQ(attribute_at(screen, column, row), 0x21);
        }
    EXPECT_EQ(screen.cursor_x, 10);
    EXPECT_EQ(screen.cursor_y, 5);
    expect_outside_unchanged(before, screen);
}

TEST(TextScreen, BannerLeavesTheCursorAtTheLeftEdgeOfTheFourthRow) {
    const text_screen before = patterned_screen();
    text_screen screen = gateway_window();
    // Three line feeds over two calls take the cursor from row 5 to row 8, so the position must
    // persist between calls.
    put(screen, "Pegasus Mail to KA9Q Mail Gateway\n\rCopyright line\n\r");
    put(screen, "Version 1.1\n\r");
    // The title has 33 characters, which leaves 33 blanks in the 66 columns.
    EXPECT_EQ(row_text(screen, 5, 10, 75), "Pegasus Mail to KA9Q Mail Gateway" + std::string(33, ' '));
    EXPECT_EQ(row_text(screen, 6, 10, 23), "Copyright line");
    EXPECT_EQ(row_text(screen, 7, 10, 21), "Version 1.1 ");
    EXPECT_EQ(screen.cursor_x, 10);
    EXPECT_EQ(screen.cursor_y, 8);
    put(screen, "pmtoka: needs user name.");
    EXPECT_EQ(row_text(screen, 8, 10, 33), "pmtoka: needs user name.");
    // 24 characters from column 10 end in column 33, and the cursor waits one further on.
    EXPECT_EQ(screen.cursor_x, 34);
    EXPECT_EQ(screen.cursor_y, 8);
    for (int column = 10; column <= 33; ++column)
        EXPECT_EQ(attribute_at(screen, column, 8), 0x21);
    expect_outside_unchanged(before, screen);
}

// `name` becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct cursor_case {
    const char* name;
    std::string text; // written at the window's top left corner
    int cursor_x, cursor_y;
};

void PrintTo(const cursor_case& c, std::ostream* out) {
    *out << c.name;
}

class TextScreenCursor : public testing::TestWithParam<cursor_case> {};

TEST_P(TextScreenCursor, MovesAsTheConsoleDoes) {
    text_screen screen = gateway_window();
    put(screen, GetParam().text);
    EXPECT_EQ(screen.cursor_x, GetParam().cursor_x);
    EXPECT_EQ(screen.cursor_y, GetParam().cursor_y);
}

// The 65th glyph lands in column 74 and leaves the cursor in 75; the 66th fills column 75 and
// wraps at once, not when the next glyph arrives. Of the 20 line feeds, ten reach row 15 and the
// other ten scroll.
INSTANTIATE_TEST_SUITE_P(
    Moves, TextScreenCursor,
    testing::Values(cursor_case{"Glyphs", "abc", 13, 5},
                    cursor_case{"LineFeedKeepsTheColumn", "abc\n", 13, 6},
                    cursor_case{"CarriageReturnGoesToTheLeftEdge", "abc\r", 10, 5},
                    cursor_case{"LineFeedThenCarriageReturn", "abc\n\r", 10, 6},
                    cursor_case{"CarriageReturnThenLineFeed", "abc\r\n", 10, 6},
                    cursor_case{"SixtyFiveGlyphsStopAtTheLastColumn", std::string(65, 'x'), 75, 5},
                    cursor_case{"SixtySixGlyphsWrap", std::string(66, 'x'), 10, 6},
                    cursor_case{"WrapGoesOn", std::string(70, 'x'), 14, 6},
                    cursor_case{"LineFeedsStopAtTheBottomRow", std::string(20, '\n'), 10, 15},
                    cursor_case{"BackspaceMovesLeft", "abc\b", 12, 5},
                    cursor_case{"BackspaceStopsAtTheLeftEdge", "\b\b", 10, 5},
                    cursor_case{"BellIsNotShown", "a\a", 11, 5}),
    [](const testing::TestParamInfo<cursor_case>& case_info) { return std::string(case_info.param.name); });

TEST(TextScreen, LineFeedAndCarriageReturnAreNotGlyphs) {
    text_screen screen = gateway_window();
    // The line feed keeps column 12, so "cd" goes to columns 12 and 13 of row 6; the carriage
    // return then puts 'X' in column 10, leaving column 11 blank.
    put(screen, "ab\ncd\rX\a");
    EXPECT_EQ(row_text(screen, 5, 10, 13), "ab  ");
    EXPECT_EQ(row_text(screen, 6, 10, 14), "X cd ");
}

TEST(TextScreen, WrapsAtTheRightEdgeToTheNextRowsLeftEdge) {
    const text_screen before = patterned_screen();
    text_screen screen = gateway_window();
    std::string text;
    for (int i = 0; i < 70; ++i)
        text += static_cast<char>('0' + i % 10);
    put(screen, text);
    EXPECT_EQ(row_text(screen, 5, 10, 75), text.substr(0, 66));
    EXPECT_EQ(row_text(screen, 6, 10, 14), text.substr(66) + " ");
    expect_outside_unchanged(before, screen);
}

TEST(TextScreen, OtherBytesAreStoredAsGlyphs) {
    text_screen screen = gateway_window();
    // The explicit length of 4 is needed because the literal contains a NUL, at which a plain
    // conversion would stop.
    put(screen, std::string("\x1b\0\xb3\x7f", 4));
    EXPECT_EQ(screen.memory[cell_offset(10, 5)], 0x1B);
    EXPECT_EQ(screen.memory[cell_offset(11, 5)], 0x00);
    EXPECT_EQ(screen.memory[cell_offset(12, 5)], 0xB3);
    EXPECT_EQ(screen.memory[cell_offset(13, 5)], 0x7F);
    EXPECT_EQ(screen.cursor_x, 14);
}

TEST(TextScreen, ScrollsOnlyTheWindowTheTopLineScrollsOut) {
    const text_screen before = patterned_screen();
    text_screen screen = gateway_window();
    // Twelve lines, each ending with a line feed, into eleven rows: the line feeds after lines 10
    // and 11 scroll lines 0 and 1 out; line 11 is on the row above the blank bottom row.
    for (int line = 0; line < 12; ++line)
        put(screen, "line " + std::to_string(line) + "\n\r");
    for (int row = 5; row <= 14; ++row) {
        const int line = row - 3;
        EXPECT_EQ(row_text(screen, row, 10, 17),
                  "line " + std::to_string(line) + std::string(line < 10 ? 2 : 1, ' '))
            << "row " << row;
    }
    EXPECT_EQ(row_text(screen, 15, 10, 75), std::string(66, ' ')); // the new bottom row is blank
    for (int column = 10; column <= 75; ++column)
        EXPECT_EQ(attribute_at(screen, column, 15), 0x21);
    EXPECT_EQ(screen.cursor_x, 10);
    EXPECT_EQ(screen.cursor_y, 15);
    expect_outside_unchanged(before, screen);
}

TEST(TextScreen, WrapOnTheBottomRowScrolls) {
    const text_screen before = patterned_screen();
    text_screen screen = gateway_window();
    put(screen, "top\r");
    // Ten line feeds go from row 5 to row 15 without scrolling, so the scroll that follows comes
    // from the wrap after the 66th 'z'.
    put(screen, std::string(10, '\n'));
    put(screen, std::string(66, 'z'));
    EXPECT_EQ(row_text(screen, 14, 10, 75), std::string(66, 'z'));
    EXPECT_EQ(row_text(screen, 15, 10, 75), std::string(66, ' '));
    EXPECT_EQ(row_text(screen, 5, 10, 12), "   "); // "top" scrolled out
    EXPECT_EQ(screen.cursor_x, 10);
    EXPECT_EQ(screen.cursor_y, 15);
    expect_outside_unchanged(before, screen);
}

TEST(TextScreen, NewBottomRowTakesTheCurrentAttribute) {
    text_screen screen = gateway_window();
    set_text_background(screen, 4);
    set_text_colour(screen, 14);
    // The first ten line feeds reach row 15 and the eleventh scrolls. The new row gets 4 * 16 + 14
    // = 0x4E, while row 14 holds the old bottom row, whose attribute 0x21 moved up with it.
    put(screen, std::string(11, '\n'));
    for (int column = 10; column <= 75; ++column)
        EXPECT_EQ(attribute_at(screen, column, 15), 0x4E);
    EXPECT_EQ(attribute_at(screen, 10, 14), 0x21);
}

TEST(TextScreen, WholeScreenWindowScrollsTheWholeScreen) {
    text_screen screen = patterned_screen();
    const std::string second_row = row_text(screen, 2);
    // The window is still the whole screen from the reset, so placing the cursor on row 25 makes a
    // single line feed scroll.
    screen.cursor_x = 1;
    screen.cursor_y = 25;
    put(screen, "\n");
    EXPECT_EQ(row_text(screen, 1), second_row);
    EXPECT_EQ(row_text(screen, 25), std::string(80, ' '));
}

TEST(TextScreen, ACursorOutsideTheWindowIsBroughtInside) {
    const text_screen before = patterned_screen();
    text_screen screen = gateway_window();
    // Setting the fields directly bypasses the window. Output must first move the cursor to the
    // nearest cell inside: column 2 becomes 10 and row 20 becomes 15.
    screen.cursor_x = 2;
    screen.cursor_y = 20;
    put(screen, "a");
    EXPECT_EQ(screen.memory[cell_offset(10, 15)], 'a');
    expect_outside_unchanged(before, screen);
}

TEST(TextScreen, MoreThanTheWholePageOfOutputStaysInsideTheWindow) {
    const text_screen before = patterned_screen();
    text_screen screen = gateway_window();
    std::string text;
    // Multiples of 7 give line feeds, other multiples of 11 carriage returns, the rest letters.
    // That makes 715 line feeds, so the window scrolls hundreds of times; the checks cover the
    // bounds, not the resulting text.
    for (int i = 0; i < 5000; ++i)
        text += static_cast<char>(i % 7 == 0 ? '\n' : i % 11 == 0 ? '\r' : 'a' + i % 26);
    put(screen, text);
    expect_outside_unchanged(before, screen);
    EXPECT_GE(screen.cursor_x, 10);
    EXPECT_LE(screen.cursor_x, 75);
    EXPECT_GE(screen.cursor_y, 5);
    EXPECT_LE(screen.cursor_y, 15);
}

} // namespace
