#include "inbound/inbound_driver.h"

#include "common/command_line.h"
#include "common/console_log.h"
#include "common/file_lock.h"
#include "common/setup_check.h"
#include "common/spool_tree.h"
#include "inbound/check_inbound.h"
#include "inbound/split_mailbox.h"
#include "platform/dos_path.h"
#include "platform/host_io.h"
#include "platform/publish_file.h"
#include "platform/stop_signal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

const char usage_text[] =
    "usage: katopm [--] <user>\n"
    "       katopm --check [--] <user>\n"
    "       katopm --help | -h | --version\n"
    "Splits the KA9Q mailbox <user>.TXT in the MAIL directory of the spool tree named by $KA9Q\n"
    "into Pegasus Mail new-mail files N.CNM in $PMAIL/<user>/.\n";

constexpr int lock_wait_tenths = 50; // how long another program's mailbox lock is waited for

std::string environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

void pause_a_tenth() {
    host_pause(100);
}

// Holds the mailer's lock on the user's mailbox, so that no mail is appended while it is split.
// The mailer names it in lower case; one of another case (a DOS-build mailer's) is held too.
void lock_mailbox(run_state& state, const std::string& mail_dir) {
    std::string lock_name = lower_case(state.user_name) + ".lck";
    std::string lock_path = mail_dir + lock_name;
    open_directory mail;
    bool opened = open_directory_at(mail, mail_dir, ".katopm-");
    for (int waited = 0;; ++waited) {
        lock_result lock =
            opened ? take_lock(state, mail, lock_name, our_lock_content(state)) : lock_result::failed;
        if (lock == lock_result::taken) {
            if (!other_case_exists(mail, lock_name))
                return;
            release_lock(state, lock_path);
            lock = lock_result::busy;
        }
        if (lock == lock_result::failed) {
            if (errno == ENOENT)
                return; // no MAIL directory, so no mailbox either: the open below reports it
            // A MAIL directory we cannot change: the mailbox could not be deleted after its split,
            // and every later run would deliver it again. Nothing is delivered; without a mailbox
            // the run is idle as ever.
            if ((errno == EACCES || errno == EPERM || errno == EROFS) &&
                kind_of_path(resolve_path(state.mailbox_path)) == path_kind::missing)
                return;
            if (errno == EACCES || errno == EPERM || errno == EROFS) {
                report_line(state, "katopm: Unable to delete mail from " + mail_dir +
                                       " (no permission to change it), nothing delivered");
                end_run(state, status_output_failed);
            }
            report_line(state, "katopm: Unable to create lock " + lock_path);
            end_run(state, status_output_failed);
        }
        // A lock left by a run of ours that died is stale: cleared, then taken anew.
        if (seize_stale_lock(state, lock_path, our_lock_owner)) {
            if (release_lock(state, lock_path))
                continue;
        }
        if (waited >= lock_wait_tenths || stop_signal() != 0)
            break;
        pause_a_tenth();
    }
    if (int sig = stop_signal()) {
        report_line(state, "katopm: Stopped by signal " + std::to_string(sig) + ", nothing delivered");
        restore_screen(state);
        end_run(state, 128 + sig);
    }
    report_line(state, "katopm: Mailbox locked by " + lock_path + ", try again later");
    restore_screen(state);
    end_run(state, status_locked);
}

} // namespace

int run_katopm(int argc, char** argv) {
    std::vector<std::string> operands = take_options(argc, argv, "katopm", usage_text);
    if (check_requested())
        check_katopm(operands); // changes nothing, and ends the process
    catch_stop_signals();       // from here on a run ends cleanly, between two messages

    run_state state;
    state.program = "katopm";
    state.title = "KA9Q Mail to Pegasus Mail Gateway";
    open_console(state);
    // The user name is the stem of a DOS file name and a directory name: at most 8 characters.
    take_user_name(state, operands, 8);

    open_run_log(state);
    state.pmail_dir = environment_value("PMAIL");
    state.spool_value = environment_value("KA9Q");
    if (!is_usable_spool_value(state.spool_value)) {
        console_write(state, "katopm: Unable to find SPOOL tree.");
        log_write(state, "katopm: Unable to find SPOOL tree.");
        wait_key(state);
        end_run(state, status_no_spool);
    }
    if (state.pmail_dir.empty()) {
        // An empty value would put the counter and the mail at the root of the file system.
        report_line(state, "katopm: Unable to find Pegasus Mail directory, PMAIL not set.");
        wait_key(state);
        end_run(state, status_no_spool);
    }

    state.mailbox_dir = spool_subdir(state.spool_value, "/MAIL/");
    state.mailbox_path = state.mailbox_dir + state.user_name + ".TXT";
    log_print(state, "katopm: About to open %s\n", state.mailbox_path.c_str());

    std::string mail_dir = resolve_path(state.mailbox_dir);
    // Not there (a mistyped KA9Q) or out of this account's reach: said with its reason, never idle.
    require_directory(state, "mail directory", state.mailbox_dir, mail_dir, state.spool_value);
    lock_mailbox(state, mail_dir);

    std::string mailbox_path = resolve_path(state.mailbox_path);
    text_stream mailbox;
    // Not through a link: the mailbox is deleted after the split, and a link's target would keep
    // the mail to be delivered again.
    if (!open_text(mailbox, mailbox_path, text_mode::read, symbolic_links::refused)) {
        // No mailbox is a quiet run; a missing MAIL directory (a mistyped KA9Q) or a mailbox that
        // exists and cannot be read needs somebody's attention.
        if (kind_of_path(mail_dir) != path_kind::directory) {
            report_line(state, "katopm: Unable to find mail directory " + state.mailbox_dir);
            wait_key(state);
            end_run(state, status_no_spool);
        }
        if (kind_of_path(mailbox_path) != path_kind::missing) {
            report_line(state, "katopm: Unable to open mailbox " + state.mailbox_path);
            end_run(state, status_output_failed);
        }
        report_line(state, "katopm: File " + state.mailbox_path + " not found, nothing to process");
        // The mailer must not be held off while the program waits for somebody at the keyboard.
        while (!state.held_locks.empty()) {
            std::string path = state.held_locks.front().path;
            if (!release_lock(state, path))
                report_line(state, "katopm: Unable to remove lock " + path);
        }
        wait_key(state);
        restore_screen(state);
        end_idle_run(state, status_no_mailbox);
    }
    note_work_found(state);

    int status = split_mailbox(state, mailbox, mailbox_path);
    if (status == status_ok)
        restore_screen(state); // otherwise the window stays, and with it the text that says why
    end_run(state, status);
}
