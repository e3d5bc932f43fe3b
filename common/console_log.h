// The console window with its banner, the screen copy and its restore, the run log, and the one
// way a run ends: texts, then the process ends with a fixed status.
//
// The window is drawn only where a terminal can show it (see platform/terminal.h). Elsewhere every
// console text goes to standard error instead, as plain lines headed by the program's name, and so
// does a failure end's text that only the run log has (status 18): so cron mails them and journald
// keeps them. The banner is the window's alone. An idle run (no message to send, no mailbox) says
// nothing there: the lines are held until the run has found work, and an idle end drops them.
// With --quiet a run that ends with status 0 says nothing there either; a failed run says at its
// end what it would have said without the option, so that its failure comes with its context.
// Every run ends with one line in the system log (facility mail): the program, the user, what
// was done, what was left and why, and the status; an idle run's line has debug level.
#pragma once

#include "common/run_state.h"

#include <string>
#include <string_view>
#include <vector>

enum exit_status : int {
    status_ok = 0,
    status_usage = 15,         // no or unusable user name or option; outbound idle: no message file
    status_no_spool = 16,      // KA9Q, GW or PMAIL not set, or naming no directory
    status_no_mailbox = 17,    // inbound idle: there is no mailbox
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
// The run has work to do: from now on its lines go to standard error at once (where there is no
// window), the ones held so far first.
void note_work_found(run_state& state);
// For the system log line: a message handed to the mailer as job `job`; a new-mail file
// delivered; something left for a later run, and why.
void note_queued(run_state& state, const std::string& message, const std::vector<long>& jobs);
void note_delivered(run_state& state, const std::string& file);
void note_left(run_state& state, const std::string& what, const std::string& why);
// Ends the process: held locks removed, the texts on standard error (where there is no window),
// the system log line, every stream flushed and closed, the screen left as it is.
[[noreturn]] void end_run(run_state& state, int status);
// As end_run, for a run that found nothing to do: quiet on standard error, debug level in the
// system log.
[[noreturn]] void end_idle_run(run_state& state, int status);
