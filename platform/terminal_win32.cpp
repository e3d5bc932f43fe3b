// The screen on the Windows console: the console's buffer cells are written and read directly,
// as the PC's screen memory was.
#include "platform/terminal.h"

#include "platform/console_win32.h"
#include "platform/cp437.h"
#include "platform/stop_signal.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <windows.h>

namespace {

// The one attached terminal, for the console control handler (which runs on a thread of its own)
// and the end of the process.
std::atomic<terminal*> active{nullptr};
// The saved screen is still to be put back if the process ends now: from the attach until the
// saved screen is shown or the window is left on the console (later output is drawn over the
// console's own screen and stays, as after leaving a terminal's alternate screen).
std::atomic<bool> put_back_pending{false};
bool handler_installed = false;

bool variable_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// The console's attribute for a PC attribute: the same bits for the colours (blue 1, green 2,
// red 4, bright 8, background four bits up). The PC's blink bit would be a bright background on
// the console: it is dropped. Without colours, the console's own.
WORD console_attributes(const terminal& term, std::uint8_t attribute) {
    if (!term.colour)
        return term.own_attributes;
    return static_cast<WORD>(attribute & 0x7F);
}

SMALL_RECT screen_rect(const terminal& term, int column, int row, int last_column, int last_row) {
    SMALL_RECT rect;
    rect.Left = static_cast<SHORT>(term.origin_x + column - 1);
    rect.Top = static_cast<SHORT>(term.origin_y + row - 1);
    rect.Right = static_cast<SHORT>(term.origin_x + last_column - 1);
    rect.Bottom = static_cast<SHORT>(term.origin_y + last_row - 1);
    return rect;
}

// Writes the saved cells and cursor back. Used from the control handler's thread too: it reads
// only what attach_terminal wrote before the handler was installed.
bool put_saved_screen_back(const terminal& term) {
    CHAR_INFO cells[screen_columns * screen_rows];
    for (std::size_t i = 0; i < term.saved.size(); ++i) {
        cells[i].Char.UnicodeChar = static_cast<WCHAR>(term.saved[i].glyph);
        cells[i].Attributes = term.saved[i].attributes;
    }
    SMALL_RECT rect = screen_rect(term, 1, 1, screen_columns, screen_rows);
    if (!WriteConsoleOutputW(term.output, cells, COORD{screen_columns, screen_rows}, COORD{0, 0}, &rect))
        return false;
    return SetConsoleCursorPosition(term.output, COORD{term.saved_cursor_x, term.saved_cursor_y}) != 0;
}

BOOL WINAPI on_console_event(DWORD event) {
    // A stop request that the run catches ends it at its next safe point, which restores or leaves
    // the window as a run's end does; only an uncaught one ends the process here.
    const terminal* term = active.load();
    if (stop_requests_caught() || term == nullptr)
        return FALSE;
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        if (put_back_pending.exchange(false))
            put_saved_screen_back(*term);
    }
    return FALSE; // the next handler (Windows' own) ends the process
}

void forget_terminal(terminal& term) {
    if (active == &term)
        active = nullptr;
    if (handler_installed && active == nullptr) {
        SetConsoleCtrlHandler(on_console_event, FALSE);
        handler_installed = false;
    }
    term.output = nullptr;
    term.input = nullptr;
    put_back_pending = false;
}

void at_process_end() {
    const terminal* term = active.load();
    if (term != nullptr && term->output != nullptr && put_back_pending.exchange(false))
        put_saved_screen_back(*term);
}

// Draws the cells `first` to `last` of `row`. False when the console refused.
bool draw_cells(terminal& term, const text_screen& screen, int row, int first, int last) {
    CHAR_INFO cells[screen_columns];
    const int count = last - first + 1;
    for (int i = 0; i < count; ++i) {
        const std::size_t at = cell_offset(first + i, row);
        cells[i].Char.UnicodeChar = static_cast<WCHAR>(cp437_glyph(screen.memory[at]));
        cells[i].Attributes = console_attributes(term, screen.memory[at + 1]);
    }
    SMALL_RECT rect = screen_rect(term, first, row, last, row);
    return WriteConsoleOutputW(term.output, cells, COORD{static_cast<SHORT>(count), 1}, COORD{0, 0}, &rect) !=
           0;
}

// A console that refuses a write is given up, and the run goes on without it.
void give_up_unless(terminal& term, bool done) {
    if (!done)
        forget_terminal(term);
}

bool place_cursor(terminal& term, const text_screen& screen) {
    const COORD at{static_cast<SHORT>(term.origin_x + screen.cursor_x - 1),
                   static_cast<SHORT>(term.origin_y + screen.cursor_y - 1)};
    return SetConsoleCursorPosition(term.output, at) != 0;
}

// A console nobody can see (a scheduled task run whether or not anybody is logged on, a service)
// has a window station of its own that is not shown: no window there, and no key wait that nobody
// could end.
bool on_visible_desktop() {
    HWINSTA station = GetProcessWindowStation();
    USEROBJECTFLAGS flags{};
    if (station == nullptr || !GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr))
        return true; // not known: as a console that is seen
    return (flags.dwFlags & WSF_VISIBLE) != 0;
}

} // namespace

bool attach_terminal(terminal& term, text_screen& screen) {
    if (term.output != nullptr)
        forget_terminal(term);
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (output == nullptr || output == INVALID_HANDLE_VALUE || !GetConsoleMode(output, &mode))
        return false; // not a console: a pipe, a file, none
    if (!on_visible_desktop())
        return false;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(output, &info))
        return false;
    // A window drawn on a smaller console would only be garbled.
    const int visible_columns = info.srWindow.Right - info.srWindow.Left + 1;
    const int visible_rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    if (visible_columns < screen_columns || visible_rows < screen_rows)
        return false;
    term.output = output;
    term.origin_x = info.srWindow.Left;
    term.origin_y = info.srWindow.Top;
    term.own_attributes = info.wAttributes;
    term.saved_cursor_x = info.dwCursorPosition.X;
    term.saved_cursor_y = info.dwCursorPosition.Y;
    term.colour = !variable_set("NO_COLOR");
    CHAR_INFO cells[screen_columns * screen_rows];
    SMALL_RECT rect = screen_rect(term, 1, 1, screen_columns, screen_rows);
    if (!ReadConsoleOutputW(output, cells, COORD{screen_columns, screen_rows}, COORD{0, 0}, &rect)) {
        term.output = nullptr; // without its saved screen the console could not be put back
        return false;
    }
    for (std::size_t i = 0; i < term.saved.size(); ++i)
        term.saved[i] = console_cell{static_cast<char16_t>(cells[i].Char.UnicodeChar), cells[i].Attributes};
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD input_mode = 0;
    term.input = input != nullptr && input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &input_mode)
                     ? input
                     : nullptr;
    static bool exit_handler_registered = false;
    if (!exit_handler_registered)
        exit_handler_registered = std::atexit(at_process_end) == 0;
    active = &term;
    put_back_pending = true;
    if (!handler_installed)
        handler_installed = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
    screen.shown_on = &term;
    show_cursor(term, screen);
    return term.output != nullptr;
}

void show_rows(terminal& term, const text_screen& screen, int first_row, int last_row) {
    if (term.output == nullptr)
        return;
    bool done = true;
    for (int row = std::max(first_row, screen.top); done && row <= std::min(last_row, screen.bottom); ++row)
        done = draw_cells(term, screen, row, screen.left, screen.right);
    give_up_unless(term, done && place_cursor(term, screen));
}

void show_cursor(terminal& term, const text_screen& screen) {
    if (term.output == nullptr)
        return;
    give_up_unless(term, place_cursor(term, screen));
}

void show_saved_screen(terminal& term) {
    if (term.output == nullptr)
        return;
    if (!put_back_pending.exchange(false))
        return;
    give_up_unless(term, put_saved_screen_back(term));
}

void leave_window_shown(terminal& term, const text_screen& screen) {
    if (term.output == nullptr)
        return;
    // The run's cells are on the console already (over its own screen, as they are meant to
    // stay): only the cursor is put where the last output left it.
    put_back_pending = false;
    give_up_unless(term, place_cursor(term, screen));
}

void wait_for_key(terminal& term) {
    if (term.output == nullptr || term.input == nullptr)
        return;
    // Ctrl-C and Ctrl-Break reach the control handlers, not the input; a stop request ends the
    // wait within a tenth of a second.
    while (stop_signal() == 0) {
        const DWORD ready = WaitForSingleObject(term.input, 100);
        if (ready == WAIT_TIMEOUT)
            continue;
        if (ready != WAIT_OBJECT_0)
            return;
        INPUT_RECORD records[16];
        DWORD got = 0;
        if (!ReadConsoleInputW(term.input, records, 16, &got))
            return;
        for (DWORD i = 0; i < got; ++i) {
            if (records[i].EventType != KEY_EVENT || !records[i].Event.KeyEvent.bKeyDown)
                continue; // mouse, focus and size events, key releases
            switch (records[i].Event.KeyEvent.wVirtualKeyCode) {
            case VK_SHIFT:
            case VK_CONTROL:
            case VK_MENU:
            case VK_CAPITAL:
            case VK_NUMLOCK:
            case VK_SCROLL:
            case VK_LWIN:
            case VK_RWIN:
                continue; // a modifier alone is no key press, as on a terminal
            default:
                return;
            }
        }
    }
}

void detach_terminal(terminal& term) {
    forget_terminal(term);
}
