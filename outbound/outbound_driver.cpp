#include "outbound/outbound_driver.h"

#include "common/command_line.h"
#include "common/console_log.h"
#include "common/setup_check.h"
#include "common/spool_tree.h"
#include "outbound/check_outbound.h"
#include "outbound/convert_outgoing.h"
#include "platform/dos_path.h"
#include "platform/host_io.h"
#include "platform/publish_file.h"
#include "platform/stop_signal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char usage_text[] =
    "usage: pmtoka [--] <user> [<personal name>]\n"
    "       pmtoka --check [--] <user> [<personal name>]\n"
    "       pmtoka --help | -h | --version\n"
    "Turns the outgoing messages (*.TXT) in the Pegasus Mail gateway directory $GW into KA9Q\n"
    "queue jobs in the MQUEUE directory of the spool tree named by $KA9Q.\n";

std::string environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// The outgoing message files of the gateway directory, in directory order. Ends the run idle
// (status 15) when there are none; a gateway directory that is not there (a mistyped GW) or
// cannot be listed must not pass for an idle run: status 16.
std::vector<std::string> collect_input_files(run_state& state, const std::string& gateway_dir) {
    std::vector<std::string> names;
    // One that can be listed but not searched would leave every message unread: not a set-up to run.
    directory_finding found = examine_directory(gateway_dir);
    if (!found.usable || !find_files(gateway_dir, "*.TXT", names)) {
        int error = errno;
        if (found.usable)
            found = examine_directory(gateway_dir);
        std::string cause =
            found.usable ? std::string("it cannot be listed (") + std::strerror(error) + ")" : found.why;
        std::string fixed = std::string("pmtoka: Unable to ") +
                            (found.missing || found.error == 0 ? "find" : "list") + " gateway directory " +
                            state.gateway_dir;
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

// One run at a time on a gateway directory: two would both send every message. The kernel's lock
// on the directory goes with the process, however it ends.
void lock_gateway(run_state& state, open_directory& gateway) {
    for (int waited = 0; host_lock_file(gateway.fd, false) != 0; ++waited) {
        if (errno != EWOULDBLOCK && errno != EAGAIN)
            return; // a file system without these locks: as before them
        if (int sig = stop_signal()) {
            report_line(state, "pmtoka: Stopped by signal " + std::to_string(sig) + ", nothing sent");
            end_run(state, 128 + sig);
        }
        if (waited >= gateway_wait_tenths) {
            report_line(state, "pmtoka: Gateway directory " + state.gateway_dir +
                                   " is in use by another pmtoka run, try again later");
            end_run(state, status_locked);
        }
        host_pause(100);
    }
}

} // namespace

int run_pmtoka(int argc, char** argv) {
    std::vector<std::string> operands = take_options(argc, argv, "pmtoka", usage_text);
    if (check_requested())
        check_pmtoka(operands); // changes nothing, and ends the process
    // A message to a thousand hosts reads and writes a few files for each: the usual soft limit of
    // open descriptors is raised as far as the system allows (best effort).
    host_raise_open_files_limit();
    catch_stop_signals(); // from here on a run ends cleanly, between two messages

    run_state state;
    state.program = "pmtoka";
    state.title = "Pegasus Mail to KA9Q Mail Gateway";
    open_console(state);
    take_user_name(state, operands, std::string::npos);
    if (operands.size() >= 2)
        state.personal_name = operands[1];
    // The personal name goes into every rewritten "From:" line: a line break would add a header.
    if (has_control_character(state.personal_name)) {
        console_write(state, "pmtoka: invalid personal name.");
        end_run(state, status_usage);
    }

    open_run_log(state);
    state.gateway_dir = environment_value("GW");
    state.spool_value = environment_value("KA9Q");
    if (!is_usable_spool_value(state.spool_value)) {
        console_write(state, "pmtoka: Unable to find SPOOL tree.");
        log_write(state, "pmtoka: Unable to find SPOOL tree.");
        end_run(state, status_no_spool);
    }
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
    if (open_directory_at(gateway, gateway_dir, ".pmtoka-"))
        lock_gateway(state, gateway);
    std::vector<std::string> input_files = collect_input_files(state, gateway_dir);
    // A message that cannot be deleted once it is queued would be sent again by every run.
    if (!host_directory_writable(gateway.fd)) {
        std::string cause = std::strerror(errno);
        report_with_cause(state,
                          "pmtoka: Unable to delete messages from " + state.gateway_dir +
                              " (no permission to change it), nothing sent",
                          "pmtoka: Unable to delete messages from " + state.gateway_dir + " (" + cause +
                              "), nothing sent");
        end_run(state, status_output_failed);
    }
    console_print(state, "First file = %s\n\r", input_files.front().c_str());

    int status = convert_outgoing(state, gateway, std::move(input_files), state.queue_dir);
    end_run(state, status);
}
