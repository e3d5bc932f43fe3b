#include "common/console_log.h"

#include "common/command_line.h"
#include "common/file_lock.h"
#include "platform/dos_path.h"
#include "platform/host.h"
#include "platform/run_report.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

const char copyright_line[] = "Copyright (c) 2026 Corvane Gateway software";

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

bool window_shown(const run_state& state) {
    return state.screen.shown_on != nullptr;
}

// No byte of a path or a name reaches standard error or the system log as a control character.
std::string printable(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            c = '?';
    }
    return out;
}

// One line for standard error, headed by the program's name unless the text names it already.
std::string error_line(const run_state& state, const std::string& text) {
    std::string head = state.program + ":";
    std::string line = text.compare(0, head.size(), head) == 0 ? text : head + " " + text;
    return printable(line) + "\n";
}

// A quiet run holds every line until its end; a run of 50,000 messages says something about each.
// What it may have to say at its end is bounded: its first lines (the set-up) and its last ones
// (what went wrong), and how many lines between them were left out.
constexpr std::size_t held_first_limit = 100;
constexpr std::size_t held_last_limit = 400;

void hold_line(run_state& state, const std::string& line) {
    if (state.held_lines.size() < held_first_limit) {
        state.held_lines.push_back(line);
        return;
    }
    state.held_tail.push_back(line);
    if (state.held_tail.size() > held_last_limit) {
        state.held_tail.pop_front();
        ++state.held_left_out;
    }
}

// Writes the lines held so far, and forgets them.
void write_held_lines(run_state& state) {
    for (const std::string& line : state.held_lines)
        write_standard_error(line);
    if (state.held_left_out > 0)
        write_standard_error(
            error_line(state, "... " + std::to_string(state.held_left_out) + " more lines left out ..."));
    for (const std::string& line : state.held_tail)
        write_standard_error(line);
    state.held_lines.clear();
    state.held_tail.clear();
    state.held_left_out = 0;
}

void put_error_line(run_state& state, const std::string& text) {
    if (text.empty())
        return;
    state.last_text = text;
    if (window_shown(state))
        return;
    std::string line = error_line(state, text);
    // Quiet: held until the end shows whether the run failed.
    if (state.work_found && !quiet_requested())
        write_standard_error(line);
    else
        hold_line(state, line);
}

// Console text into lines: a line feed ends a line, a carriage return is only a cursor move.
void take_console_text(run_state& state, std::string_view text) {
    for (char c : text) {
        if (c == '\n') {
            put_error_line(state, state.console_line);
            state.console_line.clear();
        } else if (c != '\r') {
            state.console_line += c;
        }
    }
}

// The failure texts that only the run log has (status 18's): the program's own lines among what
// was logged after the last console text.
void take_log_only_texts(run_state& state) {
    std::string head = state.program + ":";
    std::size_t start = 0;
    while (start < state.log_tail.size()) {
        std::size_t end = state.log_tail.find('\n', start);
        if (end == std::string::npos)
            end = state.log_tail.size();
        std::string line = state.log_tail.substr(start, end - start);
        while (!line.empty() && line.back() == '\r')
            line.pop_back();
        // A text said on both channels without a line end (the SPOOL one) is said once.
        if (line.compare(0, head.size(), head) == 0 && line != state.last_text)
            put_error_line(state, line);
        start = end + 1;
    }
    state.log_tail.clear();
}

void note(noted_list& list, const std::string& text) {
    ++list.count;
    if (list.first.size() < noted_list_shown)
        list.first.push_back(printable(text));
}

void append_list(std::string& line, const char* name, const noted_list& list) {
    line += " ";
    line += name;
    line += "=" + std::to_string(list.count);
    if (list.count == 0)
        return;
    line += " (";
    for (std::size_t i = 0; i < list.first.size(); ++i)
        line += (i == 0 ? "" : ", ") + list.first[i];
    if (list.count > static_cast<long>(list.first.size()))
        line += ", and " + std::to_string(list.count - static_cast<long>(list.first.size())) + " more";
    line += ")";
}

// The run's line: "user=JOHN queued=2 (GW/A.TXT as job 1, GW/B.TXT as job 2) left=0 status=0",
// with the failure or idle text after the status.
void write_run_line(run_state& state, int status) {
    std::string line = "user=" + (state.user_name.empty() ? std::string("-") : printable(state.user_name));
    if (state.program == "pmtoka")
        append_list(line, "queued", state.queued);
    else
        append_list(line, "delivered", state.delivered);
    append_list(line, "left", state.left);
    line += " status=" + std::to_string(status);
    if (state.idle)
        line += " idle";
    if (status != status_ok && !state.last_text.empty())
        line += " (" + printable(state.last_text) + ")";
    system_log_level level = system_log_level::error;
    if (state.idle)
        level = system_log_level::debug;
    else if (status == status_ok)
        level = system_log_level::info;
    else if (status == status_partial)
        level = system_log_level::warning;
    write_system_log(state.program, level, line);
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
    // The banner is the window's: it is not repeated on standard error.
    std::string banner = state.title + "\n\r" + copyright_line + "\n\r";
    put_text(state.screen, banner.data(), banner.size());
    std::string version = std::string("Version ") + gateway_short_version() + "\n\r";
    put_text(state.screen, version.data(), version.size());
}

void console_write(run_state& state, std::string_view text) {
    put_text(state.screen, text.data(), text.size());
    state.log_tail.clear();
    take_console_text(state, text);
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
    std::string log_name = new_file_name("", state.program + ".log");
    bool existed = kind_of_path(log_name) != path_kind::missing;
    open_text(state.log, log_name, text_mode::append);
    // Made by a run as root, the log is the directory's owner's, as the service account's next
    // run must go on writing it.
    host& h = the_host();
    file_identity here;
    if (!existed && is_open(state.log) && h.privileged() && h.identify_path(".", here, true))
        h.set_owner(state.log.file, here.owner, here.group); // best effort: as root it succeeds
    // A log with a second name (a hard link planted to another file) is never written through.
    file_identity info;
    if (is_open(state.log) && h.identify(state.log.file, info) && info.links > 1) {
        discard_text(state.log);
        console_write(state,
                      state.program + ": Run log " + log_name + " has more than one name, not written\n\r");
    }
    log_write(state, "Processing user " + state.user_name + "\n");
}

void log_write(run_state& state, std::string_view text) {
    // Kept also when the log is not open, so that a failure text meant for the log still reaches
    // standard error; only its last lines matter (a split logs a line for every message).
    state.log_tail += text;
    if (state.log_tail.size() > 4096) {
        std::size_t cut = state.log_tail.find('\n', state.log_tail.size() - 1024);
        state.log_tail.erase(0, cut == std::string::npos ? state.log_tail.size() - 1024 : cut + 1);
    }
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
    state.log_tail.clear(); // said on the console already
}

void wait_key(run_state& state) {
    wait_for_key(state.term);
}

void restore_screen(run_state& state) {
    state.screen.memory = state.screen_save;
    state.screen_restored = true;
    show_saved_screen(state.term);
}

void note_work_found(run_state& state) {
    state.work_found = true;
    if (window_shown(state) || quiet_requested())
        return;
    write_held_lines(state);
}

void note_queued(run_state& state, const std::string& message, const std::vector<long>& jobs) {
    std::string numbers;
    for (long job : jobs) {
        if (!numbers.empty())
            numbers += ',';
        numbers += std::to_string(job);
    }
    note(state.queued, message + (jobs.size() == 1 ? " as job " : " as jobs ") + numbers);
}

void note_delivered(run_state& state, const std::string& file) {
    note(state.delivered, file);
}

void note_left(run_state& state, const std::string& what, const std::string& why) {
    note(state.left, what + ": " + why);
}

void end_run(run_state& state, int status) {
    bool failed = status != status_ok;
    for (held_lock& lock : state.held_locks) {
        // Closed before it is removed (see release_lock). A lock left behind would hold the mailer
        // off this job or mailbox: say so.
        bool ours = still_ours(lock);
        close_file(lock.file);
        if (ours && !the_host().remove_path(lock.path)) {
            report_line(state, state.program + ": Unable to remove lock " + lock.path);
            state.idle = false; // that needs somebody's attention
            failed = true;
        }
    }
    state.held_locks.clear();
    if (!state.console_line.empty()) { // a text without a line end, such as the SPOOL one
        put_error_line(state, state.console_line);
        state.console_line.clear();
    }
    if (status != status_ok)
        take_log_only_texts(state);
    if (!state.idle)
        note_work_found(state); // a failure says what it has held
    if (quiet_requested() && !state.idle && failed && !window_shown(state))
        write_held_lines(state);
    state.held_lines.clear();
    state.held_tail.clear();
    write_run_line(state, status);
    if (is_open(state.log))
        close_text(state.log);
    if (!state.screen_restored)
        leave_window_shown(state.term, state.screen);
    state.screen.shown_on = nullptr;
    detach_terminal(state.term);
    std::exit(status);
}

void end_idle_run(run_state& state, int status) {
    state.idle = true;
    end_run(state, status);
}
