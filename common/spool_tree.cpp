#include "common/spool_tree.h"

#include "common/console_log.h"
#include "platform/dos_path.h"
#include "platform/host.h"

#include <algorithm>

namespace {

constexpr std::size_t piece_limit = 256;
// A start-up line is kept up to this length; the rest of a longer one cannot change its first
// two words' meaning for any real host name, and memory stays bounded on a hostile file.
constexpr std::size_t kept_line_limit = 4096;
constexpr std::size_t quoted_line_limit = 80; // of a line quoted in a failure text

// The mailer splits its command lines at blanks and tabs; a carriage return or other control
// white space left in a line separates too.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
    while (at < text.size() && is_blank(text[at]))
        ++at;
    return at;
}

std::size_t word_end(std::string_view text, std::size_t at) {
    while (at < text.size() && !is_blank(text[at]))
        ++at;
    return at;
}

// "not found", or "cannot be read: Permission denied" with the system's reason.
std::string reason_of(const outcome& error) {
    return error == outcome_kind::missing ? std::string("not found")
                                          : std::string("cannot be read: ") + describe(error);
}

// A command line as a failure text quotes it: at most quoted_line_limit bytes.
std::string quoted(std::string_view line) {
    // Appended piece by piece: GCC 12 takes a literal + temporary string for an overlapping copy.
    std::string text(1, '"');
    text.append(line.substr(0, quoted_line_limit));
    text.append(line.size() <= quoted_line_limit ? "\"" : "...\"");
    return text;
}

// Why each start-up file the run could have read could not be read, one after the other.
std::string tried_files_text(const run_state& state, const std::string& autoexec_path, const outcome& error) {
    std::vector<std::string> candidates;
    if (is_usable_spool_value(state.spool_value))
        candidates = startup_file_candidates(state.spool_value);
    std::string text;
    bool named = false;
    for (const std::string& candidate : candidates) {
        outcome why = error;
        if (candidate == autoexec_path) {
            named = true;
        } else {
            text_stream probe;
            if (open_text(probe, resolve_path(candidate), text_mode::read))
                continue; // readable after all (it appeared meanwhile): the next run reads it
            why = probe.failure;
        }
        text += (text.empty() ? "" : ", ") + candidate + " (" + reason_of(why) + ")";
    }
    if (!named)
        text += (text.empty() ? "" : ", ") + autoexec_path + " (" + reason_of(error) + ")";
    return text;
}

} // namespace

namespace {

// '/' separates a spool value's parts on every host, and a backslash too where the host's paths
// use it, so that KA9Q=C:\NOS\SPOOL\MQUEUE is read as the DOS tree it names.
bool is_separator(char c) {
    return c == '/' || (c == '\\' && path_separator() == '\\');
}

std::size_t first_separator(std::string_view path) {
    auto at = std::find_if(path.begin(), path.end(), is_separator);
    return at == path.end() ? std::string_view::npos : static_cast<std::size_t>(at - path.begin());
}

std::size_t last_separator(std::string_view path) {
    for (std::size_t at = path.size(); at > 0; --at)
        if (is_separator(path[at - 1]))
            return at - 1;
    return std::string_view::npos;
}

// `tail` (written with '/') in the spelling of the value it is added to: with the separator that
// the value uses at `at`.
std::string spelt_as(const std::string& value, std::size_t at, std::string tail) {
    if (at != std::string::npos && value[at] != '/')
        std::replace(tail.begin(), tail.end(), '/', value[at]);
    return tail;
}

} // namespace

bool is_usable_spool_value(const std::string& spool_value) {
    return first_separator(spool_value) != std::string::npos;
}

std::string spool_subdir(const std::string& spool_value, const std::string& subdir) {
    std::size_t last = last_separator(spool_value);
    return spool_value.substr(0, last == std::string::npos ? 0 : last) + spelt_as(spool_value, last, subdir);
}

std::string autoexec_path_of(const std::string& spool_value) {
    std::size_t first = first_separator(spool_value);
    return spool_value.substr(0, first == std::string::npos ? 0 : first) +
           spelt_as(spool_value, first, "/autoexec.net");
}

std::vector<std::string> startup_file_candidates(const std::string& spool_value) {
    std::string spool_dir = spool_subdir(spool_value, "");
    std::size_t parent_end = last_separator(spool_dir);
    std::string root = parent_end == std::string::npos ? std::string() : spool_dir.substr(0, parent_end + 1);
    if (root.empty() && !spool_dir.empty())
        root = spelt_as(spool_value, last_separator(spool_value), "./"); // one component: its parent is here
    std::vector<std::string> candidates;
    for (const std::string& candidate :
         {autoexec_path_of(spool_value), root + "autoexec.nos", root + "autoexec.net",
          spool_dir + spelt_as(spool_value, last_separator(spool_value), "/startup.net")})
        if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end())
            candidates.push_back(candidate);
    return candidates;
}

std::string find_autoexec(const std::string& spool_value) {
    std::vector<std::string> candidates = startup_file_candidates(spool_value);
    for (const std::string& candidate : candidates) {
        text_stream probe;
        if (open_text(probe, resolve_path(candidate), text_mode::read))
            return candidate;
    }
    for (const std::string& candidate : candidates) {
        file_identity info;
        if (the_host().identify_path(resolve_path(candidate), info, false))
            return candidate;
    }
    return candidates.front();
}

bool parse_host_command(std::string_view line, std::string& host_name) {
    host_name.clear();
    std::size_t start = skip_blanks(line, 0);
    std::size_t end = word_end(line, start);
    if (line.substr(start, end - start) != "hostname")
        return false;
    std::size_t at = skip_blanks(line, end);
    if (at == line.size() || line[at] == '#')
        return true; // the command without an argument, or only a comment after it
    if (line[at] == '"') {
        std::size_t close = line.find('"', at + 1);
        std::size_t stop = close == std::string_view::npos ? line.size() : close;
        host_name = std::string(line.substr(at + 1, stop - at - 1));
        // A quoted name holds no blanks: the mailer would take them into the name, the
        // addresses could not carry them.
        if (host_name.find_first_of(" \t\r\n\v\f") != std::string::npos)
            host_name.clear();
        return true;
    }
    host_name = std::string(line.substr(at, word_end(line, at) - at));
    return true;
}

bool find_host_name(text_stream& file, std::string& host_name, std::string& command_line) {
    host_name.clear();
    command_line.clear();
    char piece[piece_limit];
    std::string line;
    for (;;) {
        std::size_t length = read_piece(file, piece, piece_limit);
        if (length == 0 && !file.failure)
            return false;
        bool line_ends = length == 0 || piece[length - 1] == '\n';
        if (line.size() < kept_line_limit)
            line.append(piece, std::min(length, kept_line_limit - line.size()));
        if (!line_ends)
            continue;
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        if (parse_host_command(line, host_name)) {
            command_line = line;
            return true;
        }
        if (length == 0)
            return true; // the end of the file: no hostname command
        line.clear();
    }
}

std::string read_host_name(run_state& state, const std::string& autoexec_path) {
    std::string path = resolve_path(autoexec_path);
    text_stream file;
    std::string host_name;
    std::string command_line;
    if (!open_text(file, path, text_mode::read) || !find_host_name(file, host_name, command_line)) {
        outcome error = file.failure ? outcome{outcome_kind::failed, 0} : file.failure;
        log_print(state, "pmtoka: unable to find %s cannot add host details\n", autoexec_path.c_str());
        console_write(state, "pmtoka: No start-up file to read the host name from: " +
                                 tried_files_text(state, autoexec_path, error) + "\n");
        end_run(state, status_no_host);
    }
    close_text(file); // read only: nothing to lose if the close fails
    if (host_name.empty()) {
        log_print(state, "pmtoka: no hostname in %s cannot add host details\n", autoexec_path.c_str());
        if (command_line.empty())
            console_write(state, "pmtoka: No hostname command in " + autoexec_path + "\n");
        else
            console_write(state, "pmtoka: No host name in " + autoexec_path + ": its hostname command " +
                                     quoted(command_line) + " names none\n");
        end_run(state, status_no_host);
    }
    console_print(state, "Hostname = %s\n\r", host_name.c_str());
    return host_name;
}
