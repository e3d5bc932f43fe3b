#include "platform/run_report.h"

#include "platform/write_all.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace {

int syslog_priority(system_log_level level) {
    switch (level) {
    case system_log_level::debug:
        return LOG_DEBUG;
    case system_log_level::info:
        return LOG_INFO;
    case system_log_level::warning:
        return LOG_WARNING;
    case system_log_level::error:
        break;
    }
    return LOG_ERR;
}

} // namespace

void write_standard_error(std::string_view text) {
    write_all(STDERR_FILENO, text.data(), text.size());
}

void write_system_log(const std::string& program, system_log_level level, const std::string& line) {
    if (const char* file = std::getenv("GATEWAY_SYSLOG_FILE")) {
        if (*file == '\0')
            return;
        std::string entry = system_log_file_line(program, level, static_cast<long>(::getpid()), line);
        // One write of the whole line to a file opened for appending: lines of runs at the same
        // time do not mix.
        const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return;
        write_all(fd, entry.data(), entry.size());
        ::close(fd);
        return;
    }
    // The program's own name as the tag, as mail tools do, with the process id.
    ::openlog(program.c_str(), LOG_PID | LOG_NDELAY, LOG_MAIL);
    ::syslog(syslog_priority(level), "%s", line.c_str());
    ::closelog();
}
