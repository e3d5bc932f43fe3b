// The start that both gateways make, in the one order that their runs rely on: the options first
// (--help and --version end the process, --check examines the set-up and ends it), then the
// window, the user name and the run log, and only then the environment.
#pragma once

#include "common/run_state.h"

#include <cstddef>
#include <string>
#include <vector>

struct program_setup {
    const char* program = ""; // "pmtoka" or "katopm"
    const char* title = "";   // the banner's title line
    const char* usage = "";   // for --help and a refused option
    // --check: examines the set-up, changes nothing, and ends the process.
    void (*check)(const std::vector<std::string>& operands) = nullptr;
    std::size_t longest_user_name = std::string::npos;
    // A message to a thousand hosts reads and writes a few files for each: the open-files limit is
    // raised as far as the host allows (best effort).
    bool many_files = false;
    // A failure at the start waits for a key before it ends the run, so that the window's text can
    // be read (katopm's manner).
    bool key_wait_on_failure = false;
    // The operands after the user name, taken before the run log is opened (a refused one ends the
    // run without a log line).
    void (*take_operands)(run_state& state, const std::vector<std::string>& operands) = nullptr;
};

// Options, --check, the open-files limit, the stop requests caught (from here on a run ends
// cleanly, between two messages), the window, the user name, the further operands, the run log,
// and KA9Q into state.spool_value: one that names no path ends the run with status 16
// ("<program>: Unable to find SPOOL tree."). Returns the operands.
std::vector<std::string> start_run(run_state& state, int argc, char** argv, const program_setup& setup);

// An environment variable's value, empty when it is not set.
std::string environment_value(const char* name);
