#include "common/command_line.h"

#include "common/console_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef GATEWAY_VERSION
#error "GATEWAY_VERSION is set by the build from the project version"
#endif

const char* gateway_version() {
    return GATEWAY_VERSION;
}

const char* gateway_short_version() {
    return GATEWAY_SHORT_VERSION;
}

namespace {

// Set once, by take_options, before the run's record exists; read by the run's ends.
bool quiet_option = false;

// A refused option: nothing is touched, not even the run log; the usage goes where a shell user
// or cron sees it.
[[noreturn]] void refuse_option(const char* program, const char* usage, const char* option) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: unknown option %s\n%s", program, option, usage);
    std::fflush(stderr);
    std::exit(status_usage);
}

// Set by take_options, before the run's record exists.
bool check_option = false;

// An answer on standard output; a failed write (a closed pipe, a full disk) is an error.
[[noreturn]] void answer(const char* text) {
    bool written = std::fputs(text, stdout) >= 0;
    std::exit(std::fflush(stdout) == 0 && written ? status_ok : 1);
}

} // namespace

std::vector<std::string> take_options(int argc, char** argv, const char* program, const char* usage) {
    std::vector<std::string> operands;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (options_end || argument[0] != '-') {
            operands.emplace_back(argument);
            continue;
        }
        if (std::strcmp(argument, "--") == 0) {
            options_end = true;
        } else if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) {
            answer(usage);
        } else if (std::strcmp(argument, "--quiet") == 0 || std::strcmp(argument, "-q") == 0) {
            quiet_option = true;
        } else if (std::strcmp(argument, "--version") == 0) {
            answer((std::string(program) + " " + gateway_version() + "\n").c_str());
        } else if (std::strcmp(argument, "--check") == 0) {
            check_option = true;
        } else {
            refuse_option(program, usage, argument);
        }
    }
    return operands;
}

bool quiet_requested() {
    return quiet_option;
}

bool has_control_character(const std::string& text) {
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return true;
    }
    return false;
}

bool is_usable_user_name(const std::string& name, std::size_t longest) {
    if (name.empty() || name == "." || name == ".." || name.size() > longest)
        return false;
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
        return false;
    return !has_control_character(name);
}

void take_user_name(run_state& state, const std::vector<std::string>& operands, std::size_t longest) {
    if (operands.empty()) {
        console_write(state, state.program + ": needs user name.");
        end_run(state, status_usage);
    }
    // The user name goes into file paths and routing-file lines: a path or a line break in it would
    // steer where mail goes.
    if (!is_usable_user_name(operands[0], longest)) {
        console_write(state, state.program + ": invalid user name.");
        end_run(state, status_usage);
    }
    state.user_name = operands[0];
}

bool check_requested() {
    return check_option;
}
