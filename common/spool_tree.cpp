#include "common/spool_tree.h"

#include "common/console_log.h"
#include "platform/dos_path.h"

#include "platform/host_io.h"

#include <cstring>
#include <string_view>
#include <sys/stat.h>

namespace {

constexpr std::size_t host_line_limit = 84; // 83 characters a read, as the mailer's own parser reads

bool is_white_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

bool is_usable_spool_value(const std::string& spool_value) {
    return spool_value.find('/') != std::string::npos;
}

std::string spool_subdir(const std::string& spool_value, const std::string& subdir) {
    std::size_t last = spool_value.rfind('/');
    return spool_value.substr(0, last == std::string::npos ? 0 : last) + subdir;
}

std::string autoexec_path_of(const std::string& spool_value) {
    std::size_t first = spool_value.find('/');
    return spool_value.substr(0, first == std::string::npos ? 0 : first) + "/autoexec.net";
}

std::string find_autoexec(const std::string& spool_value) {
    std::string drive_file = autoexec_path_of(spool_value);
    std::string spool_dir = spool_subdir(spool_value, "");
    std::size_t parent_end = spool_dir.rfind('/');
    std::string root = parent_end == std::string::npos ? std::string() : spool_dir.substr(0, parent_end + 1);
    if (root.empty() && !spool_dir.empty())
        root = "./"; // a relative spool directory of one component: its parent is here
    for (const std::string& candidate : {drive_file, root + "autoexec.nos", root + "autoexec.net"}) {
        struct stat info {};
        if (host_lstat(resolve_path(candidate).c_str(), &info) == 0)
            return candidate;
    }
    return drive_file;
}

std::string parse_host_name(const char* piece, std::size_t length) {
    std::string_view text(piece, length);
    if (text.substr(0, 8) != "hostname")
        return {};
    std::size_t at = 8;
    while (at < text.size() && is_white_space(text[at]))
        ++at;
    std::size_t end = at;
    while (end < text.size() && !is_white_space(text[end]) && text[end] != '\0')
        ++end;
    return std::string(text.substr(at, end - at));
}

bool find_host_name(text_stream& autoexec, std::string& host_name) {
    host_name.clear();
    char piece[host_line_limit + 2];
    for (;;) {
        std::size_t length = read_piece(autoexec, piece, host_line_limit);
        if (length == 0)
            return autoexec.error == 0;
        if (std::string_view(piece, length).find("hostname") != std::string_view::npos) {
            host_name = parse_host_name(piece, length);
            return true;
        }
    }
}

std::string read_host_name(run_state& state, const std::string& autoexec_path) {
    std::string path = resolve_path(autoexec_path);
    text_stream autoexec;
    std::string host_name;
    if (!open_text(autoexec, path, text_mode::read) || !find_host_name(autoexec, host_name)) {
        log_print(state, "pmtoka: unable to find %s cannot add host details\n", autoexec_path.c_str());
        end_run(state, status_no_host);
    }
    close_text(autoexec); // read only: nothing to lose if the close fails
    console_print(state, "Hostname = %s\n\r", host_name.c_str());
    if (host_name.empty()) {
        log_print(state, "pmtoka: no hostname in %s cannot add host details\n", autoexec_path.c_str());
        end_run(state, status_no_host);
    }
    return host_name;
}
