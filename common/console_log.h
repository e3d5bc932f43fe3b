// The console window with its banner, the screen copy and its restore, the run log, and the one
// way a run ends: texts, then the process ends with a fixed status.
#pragma once

#include "common/run_state.h"

#include <string_view>

enum exit_status : int {
    status_ok = 0,
    status_usage = 15,         // no or unusable user name; outbound: no message file found
    status_no_spool = 16,      // KA9Q (or GW, PMAIL) not set
    status_no_mailbox = 17,    // inbound: the mailbox cannot be opened
    status_no_host = 18,       // outbound: autoexec.net unreadable or without a host name
    status_output_failed = 20, // a file could not be written where it belongs
    status_partial = 21,       // some mail was left behind for the next run
    status_locked = 22,        // inbound: the mailbox is locked by another program
};

// Saves the screen, opens the window (columns 10-75, rows 5-15, blue on green), prints the banner.
void open_console(run_state& state);
// Console output: line feed and carriage return are cursor moves, nothing is translated.
void console_write(run_state& state, std::string_view text);
void console_print(run_state& state, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Opens "<program>.log" in the current directory for appending and writes "Processing user %s\n".
void open_run_log(run_state& state);
// Run log output, each line feed stored as CR LF; dropped when the log is not open.
void log_write(run_state& state, std::string_view text);
void log_print(run_state& state, const char* format, ...) __attribute__((format(printf, 2, 3)));
// One line on both channels: on the console ended "\n\r", in the run log ended "\n".
void report_line(run_state& state, std::string_view text);
// Waits for one key press (no wait without a terminal).
void wait_key(run_state& state);
// Copies the saved screen back: the terminal shows what it showed before the run.
void restore_screen(run_state& state);
// Ends the process: held locks removed, every stream flushed and closed, the screen left as it is.
[[noreturn]] void end_run(run_state& state, int status);
