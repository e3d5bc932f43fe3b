#include "inbound/inbound_driver.h"

#include "common/console_log.h"
#include "common/program_start.h"
#include "common/setup_check.h"
#include "common/spool_tree.h"
#include "inbound/check_inbound.h"
#include "inbound/split_mailbox.h"
#include "platform/dos_path.h"

namespace {

const char usage_text[] =
    "usage: katopm [--] <user>\n"
    "       katopm --check [--] <user>\n"
    "       katopm --help | -h | --version\n"
    "Splits the KA9Q mailbox <user>.TXT in the MAIL directory of the spool tree named by $KA9Q\n"
    "into Pegasus Mail new-mail files N.CNM in $PMAIL/<user>/.\n";

} // namespace

int run_katopm(int argc, char** argv) {
    program_setup setup;
    setup.program = "katopm";
    setup.title = "KA9Q Mail to Pegasus Mail Gateway";
    setup.usage = usage_text;
    setup.check = check_katopm; // changes nothing, and ends the process
    // The user name is the stem of a DOS file name and a directory name: at most 8 characters.
    setup.longest_user_name = 8;
    setup.key_wait_on_failure = true;
    run_state state;
    start_run(state, argc, argv, setup); // from here on a run ends cleanly, between two messages

    state.pmail_dir = environment_value("PMAIL");
    if (state.pmail_dir.empty()) {
        // An empty value would put the counter and the mail at the root of the file system.
        report_line(state, "katopm: Unable to find Pegasus Mail directory, PMAIL not set.");
        wait_key(state);
        end_run(state, status_no_spool);
    }

    state.mailbox_dir = spool_subdir(state.spool_value, "/MAIL/");
    state.mailbox_path = state.mailbox_dir + state.user_name + ".TXT";
    log_print(state, "katopm: About to open %s\n", state.mailbox_path.c_str());

    // Not there (a mistyped KA9Q) or out of this account's reach: said with its reason, never idle.
    // One that can be searched but not listed still gives the mailbox by its name.
    require_directory(state, "mail directory", state.mailbox_dir, resolve_path(state.mailbox_dir),
                      state.spool_value, false);
    int status = deliver_mail(state);
    if (status == status_ok)
        restore_screen(state); // otherwise the window stays, and with it the text that says why
    end_run(state, status);
}
