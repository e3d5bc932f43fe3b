#include "platform/text_screen.h"

#include "platform/terminal.h"

#include <algorithm>

namespace {

constexpr std::uint8_t blank = ' ';

void put_cell(text_screen& screen, int column, int row, std::uint8_t glyph) {
    const std::size_t at = cell_offset(column, row);
    screen.memory[at] = glyph;
    screen.memory[at + 1] = screen.attribute;
}

void blank_row(text_screen& screen, int row) {
    for (int column = screen.left; column <= screen.right; ++column)
        put_cell(screen, column, row, blank);
}

// The window's contents move up one row; its bottom row becomes blank in the current colours.
void scroll_window(text_screen& screen) {
    const std::size_t width = static_cast<std::size_t>(screen.right - screen.left + 1) * 2;
    for (int row = screen.top; row < screen.bottom; ++row)
        std::copy_n(screen.memory.begin() + static_cast<std::ptrdiff_t>(cell_offset(screen.left, row + 1)),
                    width,
                    screen.memory.begin() + static_cast<std::ptrdiff_t>(cell_offset(screen.left, row)));
    blank_row(screen, screen.bottom);
}

// One row down in the same column, scrolling the window when the cursor leaves its bottom row.
// True when the window scrolled.
bool line_feed(text_screen& screen) {
    if (screen.cursor_y < screen.bottom) {
        ++screen.cursor_y;
        return false;
    }
    scroll_window(screen);
    return true;
}

void show_cursor_if_shown(const text_screen& screen) {
    if (screen.shown_on != nullptr)
        show_cursor(*screen.shown_on, screen);
}

} // namespace

void reset_screen(text_screen& screen) {
    screen.memory.fill(0);
    for (int row = 1; row <= screen_rows; ++row)
        for (int column = 1; column <= screen_columns; ++column) {
            screen.memory[cell_offset(column, row)] = blank;
            screen.memory[cell_offset(column, row) + 1] = 0x07;
        }
    screen.left = 1;
    screen.top = 1;
    screen.right = screen_columns;
    screen.bottom = screen_rows;
    screen.cursor_x = 1;
    screen.cursor_y = 1;
    screen.attribute = 0x07;
    // Nothing is drawn: this is the screen before the run, which the terminal shows as it was.
}

void set_window(text_screen& screen, int left, int top, int right, int bottom) {
    if (left < 1 || top < 1 || right > screen_columns || bottom > screen_rows || left > right || top > bottom)
        return;
    screen.left = left;
    screen.top = top;
    screen.right = right;
    screen.bottom = bottom;
    screen.cursor_x = left;
    screen.cursor_y = top;
    show_cursor_if_shown(screen);
}

void set_text_background(text_screen& screen, int colour) {
    screen.attribute = static_cast<std::uint8_t>((screen.attribute & 0x8F) | ((colour & 0x07) << 4));
}

// As the PC console's text colour: bits 0-3 the foreground; bit 7 (128 added) asks for blinking.
void set_text_colour(text_screen& screen, int colour) {
    screen.attribute = static_cast<std::uint8_t>((screen.attribute & 0x70) | (colour & 0x8F));
}

void clear_window(text_screen& screen) {
    for (int row = screen.top; row <= screen.bottom; ++row)
        blank_row(screen, row);
    screen.cursor_x = screen.left;
    screen.cursor_y = screen.top;
    if (screen.shown_on != nullptr)
        show_rows(*screen.shown_on, screen, screen.top, screen.bottom);
}

void put_text(text_screen& screen, const char* data, std::size_t size) {
    // A cursor outside the window (only possible if set from outside) is brought inside first, so
    // that no cell outside the window ever changes.
    screen.cursor_x = std::clamp(screen.cursor_x, screen.left, screen.right);
    screen.cursor_y = std::clamp(screen.cursor_y, screen.top, screen.bottom);
    int first_changed = screen_rows + 1, last_changed = 0; // rows whose cells changed
    auto changed = [&](int first, int last) {
        first_changed = std::min(first_changed, first);
        last_changed = std::max(last_changed, last);
    };
    for (std::size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<std::uint8_t>(data[i]);
        switch (byte) {
        case '\n':
            if (line_feed(screen))
                changed(screen.top, screen.bottom);
            break;
        case '\r':
            screen.cursor_x = screen.left;
            break;
        case '\a':
            break;
        case '\b':
            if (screen.cursor_x > screen.left)
                --screen.cursor_x;
            break;
        default:
            put_cell(screen, screen.cursor_x, screen.cursor_y, byte);
            changed(screen.cursor_y, screen.cursor_y);
            if (++screen.cursor_x > screen.right) {
                screen.cursor_x = screen.left;
                if (line_feed(screen))
                    changed(screen.top, screen.bottom);
            }
            break;
        }
    }
    if (screen.shown_on == nullptr)
        return;
    if (first_changed <= last_changed)
        show_rows(*screen.shown_on, screen, first_changed, last_changed);
    else
        show_cursor(*screen.shown_on, screen);
}
