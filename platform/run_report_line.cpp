/*
 * Formats a log file entry without any host call: the caller passes in its process id, so the
 * POSIX and Windows writers share one layout.
 */
#include "platform/run_report.h"

namespace {

const char* level_name(system_log_level level) {
    switch (level) {
    case system_log_level::debug:
        return "debug";
    case system_log_level::info:
        return "info";
    case system_log_level::warning:
        return "warning";
    case system_log_level::error:
        break;
    }
    // Reached by error and by any value outside the enumeration; the word is syslog's short
    // keyword, not the enumerator's name.
    return "err";
}

} // namespace

std::string system_log_file_line(const std::string& program, system_log_level level, long pid,
                                 const std::string& line) {
    // Warning, program "gw", pid 42 and line "done" give "mail.warning gw[42]: done"; a line feed
    // inside `line` is kept and would split the entry.
    return std::string("mail.") + level_name(level) + " " + program + "[" + std::to_string(pid) +
           "]: " + line + "\n";
}
