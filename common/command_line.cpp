#include "common/command_line.h"

#include "common/console_log.h"

#include <cstdio>
#include <cstring>

bool answer_info_request(int argc, char** argv, const char* program, const char* usage) {
    if (argc < 2)
        return false;
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::printf("%s", usage);
        return true;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s 1.1\n", program);
        return true;
    }
    return false;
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

void take_user_name(run_state& state, int argc, char** argv, std::size_t longest) {
    if (argc < 2) {
        console_write(state, state.program + ": needs user name.");
        end_run(state, status_usage);
    }
    state.user_name = argv[1];
    // The user name goes into file paths and routing-file lines: a path or a line break in it would
    // steer where mail goes.
    if (!is_usable_user_name(state.user_name, longest)) {
        console_write(state, state.program + ": invalid user name.");
        end_run(state, status_usage);
    }
}
