// Where the KA9Q spool tree is, from the value of KA9Q, and the local host name from autoexec.net.
#pragma once

#include "common/run_state.h"

#include <cstddef>
#include <string>

// KA9Q must name a path with at least one separator; an empty value or one without counts as unset.
bool is_usable_spool_value(const std::string& spool_value);
// The spool directory (the text before the last separator) followed by `subdir` ("/MQUEUE/", "/MAIL/").
std::string spool_subdir(const std::string& spool_value, const std::string& subdir);
// The drive part (the text before the first separator) followed by "/autoexec.net".
std::string autoexec_path_of(const std::string& spool_value);

// The start-up file to read the host name from: autoexec.net at the drive root where it exists;
// otherwise the mailer's own start-up file in its root directory, the parent of the spool
// directory (autoexec.nos, then autoexec.net), as the mailer built for this host keeps it. When
// none exists, the drive root's, so that the failure names the file a DOS tree would have.
std::string find_autoexec(const std::string& spool_value);

// The host name that one piece of autoexec.net gives: "hostname", white space, then the name up
// to the next white space. Empty when the piece does not begin with "hostname" or has no name.
std::string parse_host_name(const char* piece, std::size_t length);
// Searches autoexec.net piece by piece (at most 83 characters each) for the first that contains
// "hostname" and parses that one. False if the file cannot be read; `host_name` empty when no
// piece holds the word or the first one that does gives no name.
bool find_host_name(text_stream& autoexec, std::string& host_name);
// Reads the host name from autoexec.net and shows it on the console. Ends the run with status 18
// when the file cannot be read or names no host: every address and Message-ID needs one.
std::string read_host_name(run_state& state, const std::string& autoexec_path);
