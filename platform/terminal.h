// Shows the emulated text screen on the terminal that is standard output, with ECMA-48 / xterm
// control sequences, and reads single key presses from standard input when that is a terminal.
// The screen is shown only on a terminal that can show it: standard output a terminal of at least
// 80 columns and 25 rows whose TERM is set and is not "dumb", with the process in its foreground.
// Anywhere else (cron, systemd, pipes, a dumb or small terminal) every operation here does nothing
// and nothing fails; the gateways then write their texts as lines on standard error instead. With
// NO_COLOR set (to anything but the empty text) the screen is drawn without colours.
//
// What is drawn: the emulated screen's memory before the run is not what the terminal showed (that
// cannot be read back), so only cells that the run wrote or cleared are ever drawn. `show_rows`
// draws the cells of the current window in the rows asked for and records them in `touched`;
// `leave_window_shown` draws the touched cells again over the terminal's own screen. Screen bytes
// 0x20-0x7E are shown as themselves, NUL and 0xFF as a blank, every other byte as its code page 437
// glyph in UTF-8 when the locale variables (LC_ALL, LC_CTYPE, LANG) name UTF-8, else as '?': no
// byte of screen contents ever reaches the terminal as a control character.
//
// On Windows the screen is shown on the console that is standard output (GetConsoleMode succeeds
// on it) when its visible window has at least 80 columns and 25 rows: the 80x25 screen stands at the
// visible window's top left, drawn with WriteConsoleOutputW in the PC's own colours (the console's
// attributes are the PC's) and its glyphs in code page 437. The console has no alternate screen:
// the run's cells are drawn over what it showed, which is read (ReadConsoleOutputW) when the
// terminal is attached and written back, with the cursor, to show the saved screen
// (`leave_window_shown` leaves the run's cells where they are). No window either on a console that
// nobody can see (its window station is not visible: a scheduled task run without a logged-on
// user, a service), where a key wait could never end. Keys are read with
// ReadConsoleInputW when standard input is a console. Anything else (a pipe, a file, no console):
// as above, nothing is shown and the texts go to standard error.
//
// Writes are retried on EINTR and short writes; when one fails, the terminal is given up (closed)
// and the run goes on without it. Terminal output does not go through the host (it is not a file
// operation and does not count for planned faults).
#pragma once

#include "platform/text_screen.h"

#include <array>
#include <cstdint>

#ifdef _WIN32
// One cell of the console's screen buffer as it was before the run (a Win32 CHAR_INFO).
struct console_cell {
    char16_t glyph = u' ';
    std::uint16_t attributes = 0;
};

struct terminal {
    void* output = nullptr; // the console screen buffer that shows the screen (not ours to close)
    void* input = nullptr;  // the console input buffer when standard input is one: where keys are read
    bool colour = true;     // draw the PC colours (NO_COLOR unset or empty)
    // Where the 80x25 screen stands in the console's buffer: the top left of its visible window.
    short origin_x = 0, origin_y = 0;
    std::uint16_t own_attributes = 0x07; // the console's colours before the run
    short saved_cursor_x = 0, saved_cursor_y = 0;
    // The console's 80x25 cells at the origin before the run, row-major.
    std::array<console_cell, screen_columns * screen_rows> saved{};
};
#else
struct terminal {
    int fd = -1;            // the terminal that shows the screen, or -1 when there is none
    int key_fd = -1;        // standard input when it is a terminal too: where keys are read
    bool colour = true;     // draw the PC colours (NO_COLOR unset or empty)
    bool alternate = false; // the terminal's own screen is kept behind the alternate screen
    bool utf8 = false;      // the locale is UTF-8: glyphs outside ASCII are shown as in code page 437
    // The cells (row-major, 80 per row) drawn since the run began or since the saved screen was shown.
    std::array<bool, screen_columns * screen_rows> touched{};
};
#endif

// Takes standard output as the terminal when it can show the screen (see above), keeps the
// terminal's own screen (the alternate screen, which also saves the cursor; the alternate screen
// starts blank) and makes `screen` be shown on it from now on. False when there is no such
// terminal, or when the process is not in the terminal's foreground process group (a background
// job must not take over the screen, nor stop on SIGTTOU).
// While attached, SIGINT, SIGQUIT, SIGTERM and SIGHUP (where they were left at their default) and
// the end of the process put the terminal's modes and its own screen back before the process ends.
// On Windows the same holds for Ctrl-C, Ctrl-Break and the console's close while no stop request is
// caught (catch_stop_signals): the saved screen is shown again, then the process ends as Windows
// ends it (status 0xC000013A).
bool attach_terminal(terminal& term, text_screen& screen);
#ifndef _WIN32
// As attach_terminal, on a descriptor already open (taken over; detach_terminal closes it), without
// the checks of the terminal and with no keys to read. For tests, which attach a pipe to read back
// what would be drawn.
bool attach_terminal_fd(terminal& term, text_screen& screen, int fd);
#endif
// Shows on the terminal the cells of the current window in rows `first_row` to `last_row` (from 1),
// then puts the terminal's cursor where the screen's cursor is.
void show_rows(terminal& term, const text_screen& screen, int first_row, int last_row);
// Puts the terminal's cursor where the screen's cursor is.
void show_cursor(terminal& term, const text_screen& screen);
// The terminal shows again exactly what it showed before the run (leaves the alternate screen,
// which also puts back the cursor). Later output is drawn straight over the terminal's own screen.
void show_saved_screen(terminal& term);
// End of the run without a restore: the window's cells stay visible at their place over what the
// terminal showed before, the cursor where the last output left it.
void leave_window_shown(terminal& term, const text_screen& screen);
// Waits for one key press on standard input, reads it without echo and restores its modes.
// Returns at once when the screen is not shown or standard input is no terminal; a read error or
// end of file just returns.
void wait_for_key(terminal& term);
// Closes the terminal (without changing what it shows).
void detach_terminal(terminal& term);
