#include "platform/terminal.h"

#include "platform/cp437.h"
#include "platform/stop_signal.h"
#include "platform/write_all.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr char enter_alternate[] = "\x1b[?1049h\x1b[0m\x1b[H\x1b[2J";
constexpr char leave_alternate[] = "\x1b[0m\x1b[?1049l";

// What a signal handler or the end of the process needs to put the terminal back: a copy of the
// state of the one attached terminal, in types that a signal handler may read.
struct restore_state {
    volatile std::sig_atomic_t fd = -1;
    volatile std::sig_atomic_t key_fd = -1;   // where `modes` belong
    volatile std::sig_atomic_t alternate = 0; // the alternate screen is shown
    volatile std::sig_atomic_t raw = 0;       // `modes` must be set again (during a key wait)
    termios modes{};
};
restore_state active;

constexpr int caught_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
struct sigaction previous_actions[std::size(caught_signals)];
bool handlers_installed = false;

// Async-signal-safe: only tcsetattr and write.
void put_terminal_back() {
    const int fd = active.fd;
    if (fd < 0)
        return;
    if (active.raw != 0 && active.key_fd >= 0) {
        ::tcsetattr(active.key_fd, TCSANOW, &active.modes);
        active.raw = 0;
    }
    if (active.alternate != 0) {
        write_all(fd, leave_alternate, sizeof leave_alternate - 1);
        active.alternate = 0;
    }
}

void on_fatal_signal(int sig) {
    const int saved_errno = errno;
    put_terminal_back();
    ::signal(sig, SIG_DFL);
    ::raise(sig); // delivered when the handler returns: the process ends as the signal says
    errno = saved_errno;
}

void install_handlers() {
    if (handlers_installed)
        return;
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(caught_signals); ++i) {
        ::sigaction(caught_signals[i], nullptr, &previous_actions[i]);
        if (previous_actions[i].sa_handler == SIG_DFL) // an ignored or handled signal stays so
            ::sigaction(caught_signals[i], &action, nullptr);
    }
    handlers_installed = true;
}

void remove_handlers() {
    if (!handlers_installed)
        return;
    for (std::size_t i = 0; i < std::size(caught_signals); ++i)
        if (previous_actions[i].sa_handler == SIG_DFL)
            ::sigaction(caught_signals[i], &previous_actions[i], nullptr);
    handlers_installed = false;
}

void forget_terminal(terminal& term) {
    active.fd = -1;
    active.key_fd = -1;
    active.alternate = 0;
    active.raw = 0;
    remove_handlers();
    if (term.fd >= 0)
        ::close(term.fd);
    term.fd = -1;
    term.key_fd = -1;
    term.alternate = false;
}

// Sends `bytes`; a terminal that fails a write is given up, and the run goes on without it.
void send(terminal& term, const std::string& bytes) {
    if (term.fd < 0 || bytes.empty())
        return;
    if (!write_all(term.fd, bytes.data(), bytes.size()))
        forget_terminal(term);
}

bool locale_is_utf8() {
    const char* value = nullptr;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            break;
        value = nullptr;
    }
    if (value == nullptr)
        return false;
    std::string text(value);
    for (char& c : text)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text.find("utf-8") != std::string::npos || text.find("utf8") != std::string::npos;
}

void append_glyph(std::string& out, std::uint8_t byte, bool utf8) {
    if (byte >= 0x20 && byte <= 0x7E) {
        out += static_cast<char>(byte);
        return;
    }
    if (byte == 0x00 || byte == 0xFF) { // shown blank on the PC
        out += ' ';
        return;
    }
    if (!utf8) {
        out += '?';
        return;
    }
    const unsigned code = cp437_glyph(byte);
    if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// SGR for a PC attribute: foreground bits 0-3 (8-15 bright), background bits 4-6, blink bit 7.
// Without colours, the terminal's own.
void append_colours(std::string& out, std::uint8_t attribute, bool colour) {
    static constexpr int ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7}; // PC colour number -> ANSI colour
    if (!colour) {
        out += "\x1b[0m";
        return;
    }
    const int foreground = attribute & 0x0F;
    const int background = (attribute >> 4) & 0x07;
    out += "\x1b[0;";
    if ((attribute & 0x80) != 0)
        out += "5;";
    out += std::to_string(foreground < 8 ? 30 + ansi[foreground] : 90 + ansi[foreground - 8]);
    out += ';';
    out += std::to_string(40 + ansi[background]);
    out += 'm';
}

void append_move(std::string& out, int column, int row) {
    out += "\x1b[" + std::to_string(row) + ';' + std::to_string(column) + 'H';
}

// Draws the cells `first` to `last` of `row`, marks them touched.
void append_cells(std::string& out, terminal& term, const text_screen& screen, int row, int first, int last) {
    append_move(out, first, row);
    int shown_attribute = -1;
    for (int column = first; column <= last; ++column) {
        const std::size_t at = cell_offset(column, row);
        if (screen.memory[at + 1] != shown_attribute) {
            shown_attribute = screen.memory[at + 1];
            append_colours(out, screen.memory[at + 1], term.colour);
        }
        append_glyph(out, screen.memory[at], term.utf8);
        term.touched[static_cast<std::size_t>((row - 1) * screen_columns + (column - 1))] = true;
    }
}

void append_cursor(std::string& out, const text_screen& screen) {
    out += "\x1b[0m";
    append_move(out, screen.cursor_x, screen.cursor_y);
}

void at_process_end() {
    put_terminal_back();
}

bool variable_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// A terminal that can show the 80x25 screen: a window drawn on a smaller one, or on one that does
// not understand the control sequences, would only be garbled.
bool can_show_screen(int fd) {
    if (::isatty(fd) != 1)
        return false;
    const char* type = std::getenv("TERM");
    if (type == nullptr || *type == '\0' || std::strcmp(type, "dumb") == 0)
        return false;
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col < screen_columns || size.ws_row < screen_rows)
        return false;
    return ::tcgetpgrp(fd) == ::getpgrp();
}

} // namespace

bool attach_terminal(terminal& term, text_screen& screen) {
    if (!can_show_screen(STDOUT_FILENO))
        return false;
    // A descriptor of our own, so that giving the terminal up never closes standard output.
    const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd < 0 || !attach_terminal_fd(term, screen, fd))
        return false;
    if (::isatty(STDIN_FILENO) == 1 && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp()) {
        term.key_fd = STDIN_FILENO;
        active.key_fd = STDIN_FILENO;
    }
    return true;
}

bool attach_terminal_fd(terminal& term, text_screen& screen, int fd) {
    if (fd < 0)
        return false;
    if (term.fd >= 0)
        forget_terminal(term);
    static bool exit_handler_registered = false;
    if (!exit_handler_registered)
        exit_handler_registered = std::atexit(at_process_end) == 0;
    term.fd = fd;
    term.key_fd = -1;
    term.colour = !variable_set("NO_COLOR");
    term.utf8 = locale_is_utf8();
    term.touched.fill(false);
    active.raw = 0;
    active.fd = fd;
    active.key_fd = -1;
    install_handlers();
    // The terminal's own screen (and cursor) is kept; nothing of the emulated screen is drawn yet,
    // since the run has not touched any cell.
    if (!write_all(fd, enter_alternate, sizeof enter_alternate - 1)) {
        forget_terminal(term);
        return false;
    }
    term.alternate = true;
    active.alternate = 1;
    screen.shown_on = &term;
    show_cursor(term, screen);
    return term.fd >= 0;
}

void show_rows(terminal& term, const text_screen& screen, int first_row, int last_row) {
    if (term.fd < 0)
        return;
    std::string out;
    for (int row = std::max(first_row, screen.top); row <= std::min(last_row, screen.bottom); ++row)
        append_cells(out, term, screen, row, screen.left, screen.right);
    append_cursor(out, screen);
    send(term, out);
}

void show_cursor(terminal& term, const text_screen& screen) {
    if (term.fd < 0)
        return;
    std::string out;
    append_move(out, screen.cursor_x, screen.cursor_y);
    send(term, out);
}

void show_saved_screen(terminal& term) {
    if (term.fd < 0)
        return;
    term.touched.fill(false); // the terminal shows nothing of this run any more
    if (!term.alternate)
        return;
    term.alternate = false;
    active.alternate = 0;
    send(term, leave_alternate);
}

void leave_window_shown(terminal& term, const text_screen& screen) {
    if (term.fd < 0)
        return;
    std::string out;
    if (term.alternate)
        out += leave_alternate;
    term.alternate = false;
    active.alternate = 0;
    for (int row = 1; row <= screen_rows; ++row) {
        int column = 1;
        while (column <= screen_columns) {
            auto touched = [&](int c) {
                return term.touched[static_cast<std::size_t>((row - 1) * screen_columns + (c - 1))];
            };
            if (!touched(column)) {
                ++column;
                continue;
            }
            int last = column;
            while (last < screen_columns && touched(last + 1))
                ++last;
            append_cells(out, term, screen, row, column, last);
            column = last + 1;
        }
    }
    append_cursor(out, screen);
    send(term, out);
}

void wait_for_key(terminal& term) {
    if (term.fd < 0 || term.key_fd < 0)
        return;
    const int fd = term.key_fd;
    if (::tcgetpgrp(fd) != ::getpgrp()) // a background job would stop on SIGTTIN
        return;
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0)
        return;
    termios single_key = saved;
    single_key.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    single_key.c_cc[VMIN] = 1;
    single_key.c_cc[VTIME] = 0;
    active.modes = saved;
    active.raw = 1;
    if (::tcsetattr(fd, TCSANOW, &single_key) == 0) {
        // One read takes the whole of a key's sequence (an arrow key sends several bytes), so that
        // none of it is left over for the shell.
        char key[64];
        while (::read(fd, key, sizeof key) < 0 && errno == EINTR && stop_signal() == 0) {
        }
    }
    ::tcsetattr(fd, TCSANOW, &saved);
    active.raw = 0;
}

void detach_terminal(terminal& term) {
    forget_terminal(term);
}
