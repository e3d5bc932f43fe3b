// An emulated 80x25 colour text screen, kept as the 8192 bytes of PC screen memory: for each cell
// a character byte and an attribute byte, row-major from offset 0 (80 * 25 * 2 = 4000 bytes used,
// the rest of the page kept as it is). The console operations of the gateways (a text window,
// colours, clearing, output with line feed and carriage return as cursor moves, wrapping and
// scrolling inside the window) work on this memory; a terminal, when there is one, shows it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

constexpr int screen_columns = 80;
constexpr int screen_rows = 25;
constexpr std::size_t screen_memory_size = 8192;

struct terminal;

struct text_screen {
    std::array<std::uint8_t, screen_memory_size> memory{};
    // The text window, screen columns and rows counted from 1, both bounds included.
    int left = 1, top = 1, right = screen_columns, bottom = screen_rows;
    // The cursor, in screen columns and rows counted from 1.
    int cursor_x = 1, cursor_y = 1;
    std::uint8_t attribute = 0x07; // foreground bits 0-3, background bits 4-6
    terminal* shown_on = nullptr;  // the terminal that shows this screen, if any
};

// A screen of blanks in light grey on black, the window the whole screen, the cursor top left.
// Draws nothing, even when shown: this stands for the screen as it was before the run.
void reset_screen(text_screen& screen);
// Sets the window; out-of-range bounds are ignored, as the PC console does. Cursor to top left.
void set_window(text_screen& screen, int left, int top, int right, int bottom);
void set_text_background(text_screen& screen, int colour);
void set_text_colour(text_screen& screen, int colour);
// Every cell of the window becomes a blank in the current colours; the cursor goes top left.
void clear_window(text_screen& screen);
// Writes bytes at the cursor: a line feed moves one row down in the same column, a carriage
// return to the window's left edge, text reaching the right edge goes on at the left edge of the
// next row, and a move below the bottom row scrolls the window up by one row. A bell is not
// shown and a backspace moves one column left inside the window; every other byte is a glyph.
void put_text(text_screen& screen, const char* data, std::size_t size);

// Byte offset of a cell in screen memory (column and row counted from 1).
inline std::size_t cell_offset(int column, int row) {
    return static_cast<std::size_t>(((row - 1) * screen_columns + (column - 1)) * 2);
}
