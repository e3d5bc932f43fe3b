// What both gateways accept on their command lines before anything else is touched.
#pragma once

#include "common/run_state.h"

#include <cstddef>
#include <string>
#include <vector>

// The version of both gateways, from the project's build ("1.1.0"), and the short form that the
// banner shows ("1.1").
const char* gateway_version();
const char* gateway_short_version();

// Reads the options before any other step: "--help" and "-h" print `usage` on standard output,
// "--version" prints the program's name and version, and both end the process with status 0;
// "--quiet" and "-q" keep standard error for failures (see quiet_requested); "--" ends the options. Any other
// argument that begins with '-' (before a "--") is refused: a usage text on standard error and status 15,
// with nothing touched. Returns the operands: the arguments that are not options, in their order.
std::vector<std::string> take_options(int argc, char** argv, const char* program, const char* usage);
// "--quiet" was given: a run says nothing on standard error unless it fails (see console_log.h).
// The window, the run log and the system log line are the same either way.
bool quiet_requested();
// A control character (below 0x20, or DEL) anywhere in the text.
bool has_control_character(const std::string& text);
// A user name names a mailbox file and a directory: it must be a plain name, not a path.
bool is_usable_user_name(const std::string& name, std::size_t longest);
// Takes the first operand as the user name. Without one, or with one that is not a plain name of
// at most `longest` characters, the run ends with status 15 before the run log is opened.
void take_user_name(run_state& state, const std::vector<std::string>& operands, std::size_t longest);
// "--check" was given (take_options accepts it): the program checks its set-up and the state of
// its directories, changes nothing, and ends with the status a run would end with
// (common/setup_check.h).
bool check_requested();
