/*
 * Examines what a katopm run depends on and reports it, without delivering mail. Findings are
 * gathered in one report, each with a level and, for an error, a status. A failed check does not
 * end the examination: it leaves a flag false, and the checks that need that directory or name are
 * skipped while the independent ones go on. The paths settled early, for the mail, Pegasus Mail
 * and user directories, are what the later checks of rights, lock and record work on. The file
 * names tried here have to agree with those split_mailbox.cpp uses.
 */
#include "inbound/check_inbound.h"

#include "common/command_line.h"
#include "common/console_log.h"
#include "common/file_lock.h"
#include "common/program_start.h"
#include "common/setup_check.h"
#include "common/spool_tree.h"
#include "platform/dos_path.h"
#include "platform/host.h"

namespace {

// The entry of `dir` named `name` in any letter case (an exact spelling first); empty if none.
std::string entry_in(const std::string& dir, const std::string& name) {
    // The two are simply joined, so `dir` must end in a slash: "/m/" and "bob.txt" give
    // "/m/bob.txt".
    std::string exact = dir + name;
    file_identity info{};
    // With false a symbolic link is described itself, not its target; check_mailbox relies on this
    // to report a link.
    if (the_host().identify_path(exact, info, false))
        return exact;
    std::vector<dir_entry> entries;
    // Where several names differ only in case, the first one listed wins. A failed listing gives
    // the empty result too.
    if (the_host().list(dir, entries))
        for (const dir_entry& entry : entries)
            if (same_name(entry.name, name))
                return dir + entry.name;
    return {};
}

// Whole seconds, the fraction cut off: 1,999,999,999 ns gives 1.
long long seconds_of(long long ns) {
    return ns / 1000000000LL;
}

// The mailbox: there or not, readable, its size and age; a mailbox taken by an interrupted run.
void check_mailbox(check_report& report, const std::string& mail_dir, const std::string& user) {
    host& h = the_host();
    std::string mailbox = entry_in(mail_dir, user + ".txt");
    file_identity info{};
    std::string why;
    // entry_in keeps its file information to itself, so the file is identified again to fill
    // `info`; one that vanished in between counts as no mailbox.
    if (mailbox.empty() || !h.identify_path(mailbox, info, false)) {
        say_finding(report, finding_level::ok,
                    "no mailbox " + mail_dir + lower_case(user) +
                        ".txt: nothing to deliver, a run now ends idle");
    } else if (info.kind == file_kind::link) {
        // The kind is judged before the rights: only a regular file gets as far as the read test.
        say_finding(report, finding_level::error,
                    "mailbox " + mailbox +
                        " is a symbolic link, which a run refuses (its target would be delivered again)",
                    status_output_failed);
    } else if (info.kind != file_kind::regular) {
        say_finding(report, finding_level::error, "mailbox " + mailbox + " is not a regular file",
                    status_output_failed);
    } else if (!may_use_file(mailbox, file_use::read, why)) {
        say_finding(report, finding_level::error, "mailbox " + mailbox + ": " + why, status_output_failed);
    } else {
        // Both times are in seconds here: with now at 1000 and a modification time of
        // 940,000,000,000 ns, the age is 60.
        say_finding(report, finding_level::ok,
                    "mailbox " + mailbox + ": " + std::to_string(info.size) + " bytes, last written " +
                        ago_text(report.now - seconds_of(info.modified_ns)));
    }
    // A run takes the mailbox by renaming it, which leaves the modification time at the last mail
    // written; the change time is therefore the one shown as when it was taken.
    std::string taken = entry_in(mail_dir, user + ".tkn");
    if (!taken.empty() && h.identify_path(taken, info, false))
        say_finding(report, finding_level::warning,
                    "taken mailbox " + taken + " left by a run that did not finish (" +
                        std::to_string(info.size) + " bytes, taken " +
                        time_text(seconds_of(info.changed_ns)) + "): the next run delivers it first");
}

} // namespace

// The four usable flags decide what can still be examined. With PMAIL unset, for example, the
// mailbox and its lock are still checked, but the user directory, the counter and the record are
// not.
void check_katopm(const std::vector<std::string>& operands) {
    check_report report;
    begin_check(report);
    check_account(report, "katopm --check ...");
    // The user name is the stem of a DOS file name and a directory name: at most 8 characters.
    bool user_usable = false;
    // Emptiness is tested first because operands[0] exists only after it.
    if (operands.empty())
        say_finding(report, finding_level::error, "no user name given (katopm --check [--] <user>)",
                    status_usage);
    else if (!is_usable_user_name(operands[0], 8))
        say_finding(
            report, finding_level::error,
            "user name \"" + operands[0] +
                "\" is not a plain name of at most 8 characters (empty, a path, or a control character)",
            status_usage);
    else
        user_usable = true;
    // Empty when the name was refused; each later use is guarded by user_usable, so no path is
    // built from an empty name.
    std::string user = user_usable ? operands[0] : std::string();
    if (user_usable)
        say_finding(report, finding_level::ok, "user name " + user);

    std::string spool_value = environment_value("KA9Q");
    std::string pmail_value = environment_value("PMAIL");
    bool spool_usable = check_spool_value(report, spool_value);
    if (pmail_value.empty())
        say_finding(report, finding_level::error, "PMAIL is not set: it names the Pegasus Mail directory",
                    status_no_spool);

    // Searched, not listed: the mailbox is found by its name.
    std::string mail_dir;
    bool mail_usable =
        spool_usable && check_spool_subdir(report, spool_value, "/MAIL/", "mail directory", false, mail_dir);
    // entry_in and the messages append names directly: without the slash "/spool/mail" and
    // "bob.txt" would become "/spool/mailbob.txt". The flag is tested first because back() needs a
    // non-empty string.
    if (mail_usable && mail_dir.back() != '/')
        mail_dir += '/';

    // Where the new mail goes; a run without these fails once there is mail (status 20).
    std::string pmail = resolve_path(pmail_value);
    std::string user_dir;
    bool pmail_usable = false;
    bool user_dir_usable = false;
    // An unset PMAIL has been reported already; skipping this leaves pmail_usable false, so
    // nothing below uses the path resolved from an empty value.
    if (!pmail_value.empty()) {
        directory_finding found = examine_directory(pmail);
        pmail_usable = found.usable;
        if (found.usable)
            say_finding(report, finding_level::ok, "Pegasus Mail directory " + pmail_value + " (PMAIL)");
        else
            say_finding(report, finding_level::error,
                        "Pegasus Mail directory " + pmail_value + " (PMAIL): " + found.why,
                        status_output_failed);
    }
    if (pmail_usable && user_usable) {
        user_dir = resolve_path(pmail + "/" + user);
        directory_finding found = examine_directory(user_dir);
        user_dir_usable = found.usable;
        if (found.usable)
            say_finding(report, finding_level::ok, "user directory " + user_dir);
        else
            say_finding(report, finding_level::error, "user directory " + user_dir + ": " + found.why,
                        status_output_failed);
    }

    if (mail_usable && user_usable)
        check_mailbox(report, mail_dir, user);

    // The rights a run needs: take the mailbox under its lock and delete it; write the new-mail
    // files, their record and the counter.
    std::string why;
    // Renaming and deleting a file need rights on its directory, not on the file, so the directory
    // is what is tested.
    if (mail_usable) {
        if (may_change_directory(mail_dir, why))
            say_finding(report, finding_level::ok,
                        "the mailbox lock can be made, and the mailbox taken and deleted, in " + mail_dir);
        else
            say_finding(report, finding_level::error,
                        "the mailbox cannot be taken or deleted in " + mail_dir + ": " + why,
                        status_output_failed);
    }
    if (user_dir_usable) {
        if (may_change_directory(user_dir, why))
            say_finding(report, finding_level::ok, "new-mail files can be written in " + user_dir);
        else
            say_finding(report, finding_level::error,
                        "new-mail files cannot be written in " + user_dir + ": " + why, status_output_failed);
    }
    if (pmail_usable) {
        std::string counter = entry_in(pmail + "/", "SEQUENCE.SEQ");
        // A missing counter has to be created, which takes rights on the directory; an existing
        // one is written in place, so the rights on the file itself count.
        if (counter.empty()) {
            if (may_change_directory(pmail, why))
                say_finding(report, finding_level::ok,
                            "no counter SEQUENCE.SEQ in " + pmail_value + " yet: the first run makes it");
            else
                say_finding(report, finding_level::error,
                            "the counter SEQUENCE.SEQ cannot be made in " + pmail_value + ": " + why,
                            status_output_failed);
        } else if (may_use_file(counter, file_use::read_and_write, why)) {
            say_finding(report, finding_level::ok, "counter " + counter + " can be read and written");
        } else {
            say_finding(report, finding_level::error, "counter " + counter + ": " + why,
                        status_output_failed);
        }
    }

    // The state: the mailbox lock, the record of a split that did not finish.
    if (mail_usable && user_usable) {
        // A run makes the lock in lower case but treats one in another case as busy too, hence the
        // search in any case.
        std::string lock = entry_in(mail_dir, lower_case(user) + ".lck");
        if (lock.empty())
            say_finding(report, finding_level::ok,
                        "the mailbox lock " + mail_dir + lower_case(user) + ".lck is free");
        else
            check_lock(report, lock, our_lock_owner);
    }
    if (user_dir_usable) {
        // Must stay the same as record_name in split_mailbox.cpp. Only the presence of the record
        // is tested; its contents are not parsed here.
        std::string record = user_dir + "/.katopm.progress";
        file_identity info{};
        if (the_host().identify_path(record, info, false))
            say_finding(report, finding_level::warning,
                        "record " + record + " left by a split that did not finish (" +
                            time_text(seconds_of(info.modified_ns)) +
                            "): the next run goes on after the messages it delivered");
        else
            say_finding(report, finding_level::ok, "no record of an unfinished split in " + user_dir);
    }
    check_run_log(report, "katopm");
    // Gets the finished report, so a new check belongs above this call.
    end_check(report);
}
