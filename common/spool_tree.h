// Where the KA9Q spool tree is, from the value of KA9Q, and the local host name from the mailer's
// start-up file.
#pragma once

#include "common/run_state.h"

#include <string>
#include <string_view>
#include <vector>

// KA9Q must name a path with at least one separator; an empty value or one without counts as unset.
bool is_usable_spool_value(const std::string& spool_value);
// The spool directory (the text before the last separator) followed by `subdir` ("/MQUEUE/",
// "/MAIL/"), spelt with the separator the value uses there (a backslash on Windows, say).
std::string spool_subdir(const std::string& spool_value, const std::string& subdir);
// The drive part (the text before the first separator) followed by "/autoexec.net", spelt so.
std::string autoexec_path_of(const std::string& spool_value);

// The start-up files that may name the host, in the order they are looked for: autoexec.net at
// the drive root (the DOS mailer's); autoexec.nos, then autoexec.net, in the spool directory's
// parent (the root of the mailer built for this host, <root>/spool/mqueue); startup.net in the
// spool directory itself (the original NOS tree, <root>/mqueue beside <root>/startup.net). Each
// path once.
std::vector<std::string> startup_file_candidates(const std::string& spool_value);
// The start-up file to read the host name from: the first candidate that can be opened for
// reading; else the first that exists; else the drive root's, so that the run log names the file
// a DOS tree would have.
std::string find_autoexec(const std::string& spool_value);

// Whether `line` (its line end removed or not) is the mailer's hostname command: leading blanks
// skipped, the first word exactly "hostname". Its argument, the next word (a quoted one
// unquoted, one that opens a comment with '#' none), goes to `host_name`, empty when there is
// none. A comment line, a blank line, or a line that mentions the word later is not the command.
bool parse_host_command(std::string_view line, std::string& host_name);
// Reads the start-up file line by line as the mailer does, up to its first hostname command.
// False if the file cannot be read (`file.failure` says why). `command_line` is that line (empty
// when there is none), `host_name` its argument.
bool find_host_name(text_stream& file, std::string& host_name, std::string& command_line);
// Reads the host name from the start-up file and shows it on the console. Ends the run with
// status 18 when no start-up file can be read or the one read names no host: every address and
// Message-ID needs one. The failure text names each candidate of `state.spool_value` tried and
// why it could not be read, or quotes the command line that gave no name.
std::string read_host_name(run_state& state, const std::string& autoexec_path);
