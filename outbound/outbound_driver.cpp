#include "outbound/outbound_driver.h"

#include "common/command_line.h"
#include "common/console_log.h"
#include "common/file_lock.h"
#include "common/program_start.h"
#include "common/setup_check.h"
#include "common/spool_tree.h"
#include "outbound/check_outbound.h"
#include "outbound/convert_outgoing.h"
#include "platform/dos_path.h"
#include "platform/host.h"

#include <string>
#include <vector>

namespace {

const char usage_text[] =
    "usage: pmtoka [--] <user> [<personal name>]\n"
    "       pmtoka --check [--] <user> [<personal name>]\n"
    "       pmtoka --help | -h | --version\n"
    "Turns the outgoing messages (*.TXT) in the Pegasus Mail gateway directory $GW into KA9Q\n"
    "queue jobs in the MQUEUE directory of the spool tree named by $KA9Q.\n";

// The first window of the gateway directory's outgoing message files, in directory order, and
// how many there are (`total`). Ends the run idle (status 15) when there are none; a gateway
// directory that is not there (a mistyped GW) or cannot be listed must not pass for an idle run:
// status 16.
std::vector<std::string> collect_input_files(run_state& state, const std::string& gateway_dir,
                                             std::size_t& total) {
    std::vector<std::string> names;
    // One that can be listed but not searched would leave every message unread: not a set-up to run.
    directory_finding found = examine_directory(gateway_dir);
    if (!found.usable || !list_outgoing(gateway_dir, {}, outgoing_window, names, &total)) {
        // Why the search failed: the listing it rests on, asked again.
        std::vector<dir_entry> entries;
        outcome error = found.usable ? the_host().list(gateway_dir, entries) : outcome{};
        if (found.usable)
            found = examine_directory(gateway_dir);
        std::string cause = found.usable ? "it cannot be listed (" + describe(error) + ")" : found.why;
        std::string fixed = std::string("pmtoka: Unable to ") +
                            (found.missing || found.failure == outcome_kind::ok ? "find" : "list") +
                            " gateway directory " + state.gateway_dir;
        report_with_cause(state, fixed, fixed + ": " + cause);
        end_run(state, status_no_spool);
    }
    if (names.empty()) {
        std::string pattern = state.gateway_dir + "/*.TXT";
        log_print(state, "pmtoka: File %s not found, nothing to process\n", pattern.c_str());
        end_idle_run(state, status_usage);
    }
    note_work_found(state);
    return names;
}

constexpr int gateway_wait_tenths = 50; // how long another run on the same gateway is waited for

// One run at a time on a gateway directory: two would both send every message. The host's lock
// for the directory goes with the process, however it ends; `held` keeps it for the run.
void lock_gateway(run_state& state, const open_directory& gateway, host_file& held) {
    int sig = 0;
    outcome locked = hold_directory_lock(gateway, held, gateway_wait_tenths, &sig);
    if (locked != outcome_kind::busy)
        return; // held, or a file system without these locks: as before them
    if (sig != 0) {
        report_line(state, "pmtoka: Stopped by signal " + std::to_string(sig) + ", nothing sent");
        end_run(state, 128 + sig);
    }
    report_line(state, "pmtoka: Gateway directory " + state.gateway_dir +
                           " is in use by another pmtoka run, try again later");
    end_run(state, status_locked);
}

// The personal name goes into every rewritten "From:" line: a line break would add a header.
void take_personal_name(run_state& state, const std::vector<std::string>& operands) {
    if (operands.size() >= 2)
        state.personal_name = operands[1];
    if (has_control_character(state.personal_name)) {
        console_write(state, "pmtoka: invalid personal name.");
        end_run(state, status_usage);
    }
}

} // namespace

int run_pmtoka(int argc, char** argv) {
    run_state state;
    program_setup setup;
    setup.program = "pmtoka";
    setup.title = "Pegasus Mail to KA9Q Mail Gateway";
    setup.usage = usage_text;
    setup.check = check_pmtoka; // changes nothing, and ends the process
    // A message to a thousand hosts reads and writes a few files for each: the usual soft limit of
    // open files is raised as far as the system allows (best effort).
    setup.many_files = true;
    setup.take_operands = take_personal_name;
    start_run(state, argc, argv, setup);
    state.gateway_dir = environment_value("GW");
    if (state.gateway_dir.empty()) {
        // An empty value would aim the search at the root of the file system.
        report_line(state, "pmtoka: Unable to find gateway directory, GW not set.");
        end_run(state, status_no_spool);
    }

    state.autoexec_path = find_autoexec(state.spool_value);
    state.queue_dir = spool_subdir(state.spool_value, "/MQUEUE/");
    // A KA9Q that names no queue (the spool directory, say) must not pass for an idle run, nor be
    // blamed on the start-up file.
    require_directory(state, "queue directory", state.queue_dir, resolve_path(state.queue_dir),
                      state.spool_value);
    state.host_name = read_host_name(state, state.autoexec_path);
    state.sender_address = state.user_name + "@" + state.host_name;
    // The mailer reads each routing-file line into 256 bytes: a longer sender line would be cut.
    if (state.sender_address.size() > 254) {
        report_line(state, "pmtoka: user name too long for the mailer's routing files.");
        end_run(state, status_usage);
    }

    std::string gateway_dir = resolve_path(state.gateway_dir);
    open_directory gateway;
    host_file gateway_lock; // held until the process ends
    bool opened = static_cast<bool>(the_host().open_dir(gateway_dir, gateway));
    gateway.temp_prefix = ".pmtoka-";
    if (opened)
        lock_gateway(state, gateway, gateway_lock);
    std::size_t total = 0;
    std::vector<std::string> input_files = collect_input_files(state, gateway_dir, total);
    // A message that cannot be deleted once it is queued would be sent again by every run.
    if (!the_host().directory_writable(gateway)) {
        std::string cause = describe(the_host().may_use(gateway.path, access_kind::write_and_search));
        report_with_cause(state,
                          "pmtoka: Unable to delete messages from " + state.gateway_dir +
                              " (no permission to change it), nothing sent",
                          "pmtoka: Unable to delete messages from " + state.gateway_dir + " (" + cause +
                              "), nothing sent");
        end_run(state, status_output_failed);
    }
    console_print(state, "First file = %s\n\r", input_files.front().c_str());

    int status = convert_outgoing(state, gateway, std::move(input_files), total, state.queue_dir);
    end_run(state, status);
}
