/*
 * Runs the gateways' shared start-up as one fixed sequence that fills the caller's run_state, and
 * returns the operands once KA9Q has passed its check.
 */
#include "common/program_start.h"

#include "common/command_line.h"
#include "common/console_log.h"
#include "common/spool_tree.h"
#include "platform/host.h"
#include "platform/stop_signal.h"

#include <cstdlib>

std::string environment_value(const char* name) {
    const char* value = std::getenv(name);
    // A null pointer must not reach the std::string constructor; callers therefore cannot tell
    // unset from set but empty.
    return value == nullptr ? std::string() : std::string(value);
}

std::vector<std::string> start_run(run_state& state, int argc, char** argv, const program_setup& setup) {
    std::vector<std::string> operands = take_options(argc, argv, setup.program, setup.usage);
    // The check has to end the process itself: if it returned, the normal start would go on.
    if (check_requested() && setup.check != nullptr)
        setup.check(operands);
    if (setup.many_files)
        the_host().raise_open_files_limit();
    catch_stop_signals();

    state.program = setup.program;
    state.title = setup.title;
    open_console(state);
    take_user_name(state, operands, setup.longest_user_name);
    if (setup.take_operands != nullptr)
        setup.take_operands(state, operands);

    // Must precede the KA9Q test, whose failure text goes to this log too.
    open_run_log(state);
    state.spool_value = environment_value("KA9Q");
    if (!is_usable_spool_value(state.spool_value)) {
        std::string text = state.program + ": Unable to find SPOOL tree.";
        console_write(state, text);
        log_write(state, text);
        if (setup.key_wait_on_failure)
            wait_key(state);
        end_run(state, status_no_spool);
    }
    return operands;
}
