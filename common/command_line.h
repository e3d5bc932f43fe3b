// What both gateways accept on their command lines before anything else is touched.
#pragma once

#include "common/run_state.h"

#include <cstddef>
#include <string>

// "--help"/"-h" and "--version" are answered on standard output before the window is drawn.
// Returns true (and prints) when the first argument asks for one of them.
bool answer_info_request(int argc, char** argv, const char* program, const char* usage);
// A control character (below 0x20, or DEL) anywhere in the text.
bool has_control_character(const std::string& text);
// A user name names a mailbox file and a directory: it must be a plain name, not a path.
bool is_usable_user_name(const std::string& name, std::size_t longest);
// Takes the first argument as the user name. Without one, or with one that is not a plain name of
// at most `longest` characters, the run ends with status 15 before the run log is opened.
void take_user_name(run_state& state, int argc, char** argv, std::size_t longest);
