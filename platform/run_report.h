// The host's channels for what a run reports beyond its files: standard error, for the lines
// that cron mails and journald keeps, and the system log, for one line per run.
#pragma once

#include <string>
#include <string_view>

// Writes the text to standard error as it is, retrying interrupted and short writes. A failure
// (standard error closed) is dropped: there is nowhere left to say it.
void write_standard_error(std::string_view text);

enum class system_log_level { debug, info, warning, error };

// Sends one line to the system log, facility mail, tagged with `program` and the process id.
// When the environment variable GATEWAY_SYSLOG_FILE names a file, the line goes there instead,
// appended as "mail.<level> <program>[<pid>]: <line>" and a line feed (for tests, and for hosts
// without a system logger); an empty value drops the line.
// On Windows the system log is the Application event log: source `program`, event id 1, the
// levels as information (debug lines, those of idle runs, are not sent), warning and error.
void write_system_log(const std::string& program, system_log_level level, const std::string& line);
// The line as GATEWAY_SYSLOG_FILE gets it, its line feed included.
std::string system_log_file_line(const std::string& program, system_log_level level, long pid,
                                 const std::string& line);
