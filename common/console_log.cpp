#include "common/console_log.h"

#include "platform/dos_path.h"
#include "platform/host_io.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

const char copyright_line[] = "Copyright (c) 1995-2026 Corvane Gateway software";

std::string format_text(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    int size = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    if (size <= 0)
        return {};
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(size));
    return text;
}

} // namespace

void open_console(run_state& state) {
    reset_screen(state.screen);
    if (attach_terminal(state.term, state.screen))
        state.screen.shown_on = &state.term;
    state.screen_save = state.screen.memory;
    set_window(state.screen, 10, 5, 75, 15);
    set_text_background(state.screen, 2);
    set_text_colour(state.screen, 1);
    clear_window(state.screen);
    console_write(state, state.title + "\n\r" + copyright_line + "\n\r");
    console_write(state, "Version 1.1\n\r");
}

void console_write(run_state& state, std::string_view text) {
    put_text(state.screen, text.data(), text.size());
}

void console_print(run_state& state, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = format_text(format, args);
    va_end(args);
    console_write(state, text);
}

void open_run_log(run_state& state) {
    // A log that cannot be opened is no failure: the run goes on without its log lines. An
    // existing log of another case (PMTOKA.LOG) is the run log, as on DOS.
    open_text(state.log, new_file_name("", state.program + ".log"), text_mode::append);
    log_write(state, "Processing user " + state.user_name + "\n");
}

void log_write(run_state& state, std::string_view text) {
    if (is_open(state.log))
        write_text(state.log, text);
}

void log_print(run_state& state, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = format_text(format, args);
    va_end(args);
    log_write(state, text);
}

void report_line(run_state& state, std::string_view text) {
    console_write(state, text);
    console_write(state, "\n\r");
    log_write(state, text);
    log_write(state, "\n");
}

void wait_key(run_state& state) {
    wait_for_key(state.term);
}

void restore_screen(run_state& state) {
    state.screen.memory = state.screen_save;
    state.screen_restored = true;
    show_saved_screen(state.term);
}

void end_run(run_state& state, int status) {
    for (const held_lock& lock : state.held_locks) {
        // A lock left behind would hold the mailer off this job or mailbox: say so.
        if (host_unlink(lock.path.c_str()) != 0)
            report_line(state, state.program + ": Unable to remove lock " + lock.path);
        host_close(lock.fd);
    }
    state.held_locks.clear();
    if (is_open(state.log))
        close_text(state.log);
    if (!state.screen_restored)
        leave_window_shown(state.term, state.screen);
    state.screen.shown_on = nullptr;
    detach_terminal(state.term);
    std::exit(status);
}
