// POSIX only: the runs set their environment with setenv.
#ifndef _WIN32
#include "common/program_start.h"

#include "common/console_log.h"
#include "tests/tree_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// A start of katopm in `dir` with KA9Q as given (nullptr: unset); `refuse_operands` stands for a
// driver whose further operands are refused. Ends the process as the run does.
[[noreturn]] void start_in(const std::string& dir, const char* ka9q, bool refuse_operands) {
    std::filesystem::current_path(dir);
    setenv("GATEWAY_SYSLOG_FILE", "", 1); // no line in the machine's system log
    if (ka9q != nullptr)
        setenv("KA9Q", ka9q, 1);
    else
        unsetenv("KA9Q");
    std::vector<std::string> args = {"katopm", "JOHN", "extra"};
    std::vector<char*> argv = c_strings(args);
    program_setup setup;
    setup.program = "katopm";
    setup.title = "test";
    setup.longest_user_name = 8;
    if (refuse_operands)
        setup.take_operands = [](run_state& state, const std::vector<std::string>&) {
            end_run(state, status_usage);
        };
    run_state state;
    start_run(state, 3, argv.data(), setup);
    std::exit(state.spool_value == (ka9q != nullptr ? ka9q : "") && state.user_name == "JOHN" ? 0 : 1);
}

// The run log is opened after the operands are taken and before KA9Q is looked at: a refused
// operand leaves no log, a KA9Q that names no path is logged and ends the run with status 16.
TEST(ProgramStart, OperandsThenRunLogThenSpoolTree) {
    tree_fixture tree;
    EXPECT_EXIT(start_in(tree.root, "spool/mqueue", true), ::testing::ExitedWithCode(status_usage), "");
    EXPECT_FALSE(tree.exists("katopm.log"));

    EXPECT_EXIT(start_in(tree.root, nullptr, false), ::testing::ExitedWithCode(status_no_spool),
                "katopm: Unable to find SPOOL tree\\.");
    EXPECT_EQ(tree.read("katopm.log"), crlf("Processing user JOHN\nkatopm: Unable to find SPOOL tree."));

    EXPECT_EXIT(start_in(tree.root, "spool/mqueue", false), ::testing::ExitedWithCode(0), "");
}

} // namespace
#endif
