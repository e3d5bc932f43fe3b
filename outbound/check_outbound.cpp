/*
 * Looks at the names, the environment, the start-up file and the gateway and queue directories as
 * a run would, and says what it finds without queueing or deleting a message. The helpers share
 * one check_report: each finding goes there with a level and, for an error, the exit status that
 * belongs to it. Some also hand a result on, so that the host name serves the sender address test
 * and the list of readable messages serves the lease trial. check_pmtoka calls them in turn, skips
 * what depends on a failed step, and finishes in end_check.
 */
#include "outbound/check_outbound.h"

#include "common/command_line.h"
#include "common/console_log.h"
#include "common/file_lock.h"
#include "common/program_start.h"
#include "common/setup_check.h"
#include "common/spool_tree.h"
#include "platform/dos_path.h"
#include "platform/host.h"
#include "platform/text_stream.h"

#include <cstdlib>

namespace {

// Limits the lines for messages in order; one that cannot be used gets its warning wherever it
// stands in the list.
constexpr std::size_t messages_shown = 10; // each by name; the rest are counted
constexpr std::size_t job_locks_shown = 10;

// The user name and the personal name, refused as the run refuses them.
bool check_names(check_report& report, const std::vector<std::string>& operands) {
    // This test comes first because the code below reads operands[0], which does not exist in an
    // empty list.
    if (operands.empty()) {
        say_finding(report, finding_level::error,
                    "no user name given (pmtoka --check [--] <user> [<personal name>])", status_usage);
        return false;
    }
    // How long the name may be is settled in check_pmtoka, since that depends on the host name,
    // not read yet at this point.
    if (!is_usable_user_name(operands[0], std::string::npos)) {
        say_finding(report, finding_level::error,
                    "user name \"" + operands[0] +
                        "\" is not a plain name (empty, a path, or a control character)",
                    status_usage);
        return false;
    }
    if (operands.size() >= 2 && has_control_character(operands[1])) {
        say_finding(report, finding_level::error, "personal name holds a control character", status_usage);
        return false;
    }
    // An empty personal name counts as none given: it is no error, and the finding leaves it out.
    std::string personal =
        operands.size() >= 2 && !operands[1].empty() ? ", personal name \"" + operands[1] + "\"" : "";
    say_finding(report, finding_level::ok, "user name " + operands[0] + personal);
    return true;
}

// The host name from the start-up file, as the run reads it.
std::string check_host_name(check_report& report, const std::string& spool_value) {
    // The path is resolved for opening, while the findings quote it as find_autoexec returned it.
    std::string autoexec_path = find_autoexec(spool_value);
    text_stream autoexec;
    std::string host_name;
    if (!open_text(autoexec, resolve_path(autoexec_path), text_mode::read)) {
        say_finding(report, finding_level::error,
                    "start-up file " + autoexec_path + " cannot be read (" + describe(autoexec.failure) +
                        "): no host name for the sender addresses",
                    status_no_host);
        return {};
    }
    std::string command_line; // the hostname command taken, for the text when it names none
    // False means that reading broke off; a file read to its end without a usable host name gives
    // true and an empty host_name, which is handled separately below.
    bool read = find_host_name(autoexec, host_name, command_line);
    // Copied before the stream is closed, so that the text below gives the reason the read failed,
    // whatever the close does to the stream.
    outcome error = autoexec.failure;
    close_text(autoexec); // read only
    if (!read) {
        say_finding(report, finding_level::error,
                    "start-up file " + autoexec_path + " cannot be read (" + describe(error) + ")",
                    status_no_host);
        return {};
    }
    // Two cases share this error: no hostname command at all, or one that yields no name. The
    // second quotes the command, cut to 80 bytes to keep the finding short.
    if (host_name.empty()) {
        say_finding(report, finding_level::error,
                    "start-up file " + autoexec_path +
                        (command_line.empty() ? " names no host (no hostname command)"
                                              : " names no host: its hostname command \"" +
                                                    command_line.substr(0, 80) + "\" gives none"),
                    status_no_host);
        return {};
    }
    say_finding(report, finding_level::ok, "host name " + host_name + ", from " + autoexec_path);
    return host_name;
}

// The messages waiting, their age, and whether each can be read.
std::vector<std::string> check_messages(check_report& report, const std::string& gateway_shown,
                                        const std::string& gateway) {
    std::vector<std::string> names;
    // Resolved paths of the messages that passed both tests below; check_lease opens the first of
    // them. It stays empty when the listing fails or nothing waits.
    std::vector<std::string> readable;
    if (!find_files(gateway, "*.TXT", names)) {
        std::vector<dir_entry> entries; // asked again, for why the search failed
        say_finding(report, finding_level::error,
                    "gateway directory " + gateway_shown + " cannot be listed (" +
                        describe(the_host().list(gateway, entries)) + ")",
                    status_no_spool);
        return readable;
    }
    if (names.empty()) {
        say_finding(report, finding_level::ok,
                    "no message waiting in " + gateway_shown + ": a run now ends idle");
        return readable;
    }
    long long oldest = 0;
    std::string oldest_name;
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string path = as_directory(gateway) + names[i];
        std::string shown = as_directory(gateway_shown) + names[i];
        file_identity info;
        std::string why;
        outcome seen = the_host().identify_path(path, info, true);
        // The second test is not reached when the first fails, so `why` is still empty then and
        // the text is made from `seen` instead.
        if (!seen || !may_use_file(path, file_use::read, why)) {
            if (why.empty())
                why = "it cannot be examined (" + describe(seen) + ")";
            say_finding(report, finding_level::warning,
                        "message " + shown + ": " + why + "; a run leaves it in place (status 21)");
            continue;
        }
        readable.push_back(path);
        // The file time is in nanoseconds and report.now in seconds: with now at 65 and
        // modified_ns at 5,000,000,000, the age is 65 - 5 = 60 seconds.
        long long age = report.now - info.modified_ns / 1000000000LL;
        // The empty name lets the first readable message in whatever its age. A file dated 5
        // seconds ahead has age -5, which would never exceed the starting 0. On a tie the earlier
        // one stays.
        if (oldest_name.empty() || age > oldest) {
            oldest = age;
            oldest_name = shown;
        }
        // The position in `names` is compared, so an unreadable message uses up a place too. With
        // 12 names, positions 0 to 9 may get a line and the summary says 2 not shown.
        if (i < messages_shown)
            say_finding(report, finding_level::ok,
                        "message " + shown + ": " + std::to_string(info.size) + " bytes, written " +
                            ago_text(age));
    }
    // Counts all the names found, those a run would leave in place included; the oldest is chosen
    // among the readable ones alone.
    std::string count = std::to_string(names.size()) + (names.size() == 1 ? " message" : " messages") +
                        " waiting in " + gateway_shown;
    if (names.size() > messages_shown)
        count += " (" + std::to_string(names.size() - messages_shown) + " not shown)";
    if (!oldest_name.empty())
        count += ", the oldest " + oldest_name + " written " + ago_text(oldest);
    say_finding(report, finding_level::ok, count);
    return readable;
}

// A read lease tells a message still being written; where none can be had, the settle time does.
void check_lease(check_report& report, const std::vector<std::string>& readable) {
    std::string settle = environment_value("PMTOKA_SETTLE");
    // The 5 s repeats default_settle_seconds in convert_outgoing.cpp; change the two together.
    std::string settle_text = settle.empty() ? "5 s, the default" : settle + " s, from PMTOKA_SETTLE";
    if (readable.empty()) {
        say_finding(report, finding_level::ok,
                    "read leases not tried (no message to try one on); without one the settle time is " +
                        settle_text);
        return;
    }
    const std::string& path = readable.front();
    host_file file; // closed at once, and the lease with it
    // The same two opens as write_job makes, so the answer matches what a run would meet. Busy
    // means that another process has the message open for writing.
    outcome leased = the_host().open_read(path, file, read_share::no_writer, false);
    outcome opened = leased;
    // `leased` keeps the first answer while `opened` takes the second. If the plain open works,
    // the lease alone was refused and control reaches the last warning; if it fails too, the file
    // itself is the trouble. Any other first answer, such as a missing file, is not tried again.
    if (leased == outcome_kind::failed) // perhaps only the lease: opened without one
        opened = the_host().open_read(path, file, read_share::any, false);
    // Busy is let through: the open was refused, yet that very refusal shows that leases work
    // here.
    if (!opened && leased != outcome_kind::busy) {
        say_finding(report, finding_level::warning,
                    "read lease not tried: " + path + " cannot be opened (" + describe(opened) + ")");
        return;
    }
    if (leased) {
        say_finding(report, finding_level::ok,
                    "read leases are available (tried on " + path +
                        "): a message still being written is told at once");
        return;
    }
    if (leased == outcome_kind::busy) {
        say_finding(report, finding_level::ok,
                    "read leases are available: " + path +
                        " is open for writing now and waits for a later run");
        return;
    }
    // Reached just when the first open failed and the plain one succeeded, so `leased` still holds
    // the reason the lease was refused.
    say_finding(report, finding_level::warning,
                "read leases are not available here (" + describe(leased) + ", tried on " + path +
                    "; a lease needs the message's owner or CAP_LEASE): a message is sent once it has stayed "
                    "unchanged for the settle time (" +
                    settle_text + ")");
}

// The locks in the queue directory (the counter's and the jobs'), our temporaries, and the record
// of messages handed over but not yet deleted.
void check_queue_state(check_report& report, const std::string& queue, const std::string& gateway) {
    // Names are appended to `queue` directly, so it must end in a separator; `gateway` goes
    // through as_directory instead.
    std::vector<dir_entry> entries;
    if (outcome listed = the_host().list(queue, entries); !listed) {
        say_finding(report, finding_level::warning,
                    "queue directory " + queue + " cannot be listed (" + describe(listed) +
                        "): locks not looked at");
        return;
    }
    std::size_t job_locks = 0;
    std::size_t temporaries = 0;
    bool counter_locked = false;
    for (const dir_entry& entry : entries) {
        // Lock names match in any case, but the path is built from the name as listed. A job lock
        // is digits and ".lck": in "12.lck" the first non-digit is at 2, which is 6 - 4. The size
        // test keeps out a bare ".lck", where both sides would be 0.
        std::string name = lower_case(entry.name);
        if (name == "sequence.lck") {
            counter_locked = true;
            check_lock(report, queue + entry.name, counter_lock_owner);
        } else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".lck") == 0 &&
                   name.find_first_not_of("0123456789") == name.size() - 4) {
            // The count goes up for each job lock, looked at or not: 12 locks give 10 checks and
            // the line "2 more job locks".
            if (job_locks++ < job_locks_shown)
                check_lock(report, queue + entry.name, our_lock_owner);
        } else if (entry.name.compare(0, 8, ".pmtoka-") == 0) {
            ++temporaries;
        }
    }
    if (!counter_locked)
        say_finding(report, finding_level::ok, "the counter lock " + queue + "sequence.lck is free");
    if (job_locks > job_locks_shown)
        say_finding(report, finding_level::ok,
                    std::to_string(job_locks - job_locks_shown) + " more job locks in " + queue +
                        " not shown");
    if (job_locks == 0)
        say_finding(report, finding_level::ok, "no job is locked in " + queue);
    if (temporaries > 0)
        say_finding(report, finding_level::warning,
                    std::to_string(temporaries) + " routing files of an interrupted run in " + queue +
                        " (.pmtoka-*): the next run finishes or removes them");
    if (gateway.empty())
        return; // the gateway directory cannot be looked into
    // The same name as record_path in convert_outgoing; were they to differ, a record left behind
    // would go unnoticed here.
    std::string record = as_directory(gateway) + ".pmtoka.progress";
    file_identity info;
    if (the_host().identify_path(record, info, false))
        say_finding(report, finding_level::warning,
                    "record " + record + " left by a run that did not finish (" + std::to_string(info.size) +
                        " bytes, " + time_text(info.modified_ns / 1000000000LL) +
                        "): the next run deletes the messages it handed over first");
    else
        say_finding(report, finding_level::ok, "no record of an unfinished run in " + gateway);
}

} // namespace

// Keep the order of the checks in step with the run's, as the header promises. An error does not
// stop the rest: with KA9Q unusable, the host name and queue checks are skipped, but the gateway
// directory is still examined.
void check_pmtoka(const std::vector<std::string>& operands) {
    check_report report;
    begin_check(report);
    check_account(report, "pmtoka --check ...");
    bool names_usable = check_names(report, operands);

    std::string spool_value = environment_value("KA9Q");
    std::string gateway_value = environment_value("GW");
    bool spool_usable = check_spool_value(report, spool_value);
    if (gateway_value.empty())
        say_finding(report, finding_level::error,
                    "GW is not set: it names the Pegasus Mail gateway directory of the outgoing messages",
                    status_no_spool);

    std::string queue;
    // `queue` may be used only behind this flag: if the spool value is unusable,
    // check_spool_subdir is not called and the string stays empty.
    bool queue_usable =
        spool_usable && check_spool_subdir(report, spool_value, "/MQUEUE/", "queue directory", true, queue);
    if (spool_usable) {
        std::string host_name = check_host_name(report, spool_value);
        // The 254 is routing_line_limit in convert_outgoing.cpp, applied to user, "@" and host
        // together. An 8-byte user passes with a 245-byte host (8 + 1 + 245 = 254) and is refused
        // with 246. names_usable comes first because operands may be empty.
        if (names_usable && !host_name.empty() && operands[0].size() + 1 + host_name.size() > 254)
            say_finding(report, finding_level::error, "user name too long for the mailer's routing files",
                        status_usage);
        else if (names_usable && !host_name.empty())
            say_finding(report, finding_level::ok, "sender address " + operands[0] + "@" + host_name);
    }

    // Files are reached through the resolved path, while findings show GW as the user set it. An
    // unset GW was reported above, so the block below passes over it without a second error.
    std::string gateway = resolve_path(gateway_value);
    std::vector<std::string> readable;
    bool gateway_usable = false;
    if (!gateway_value.empty()) {
        directory_finding found = examine_directory(gateway);
        gateway_usable = found.usable;
        if (found.usable) {
            say_finding(report, finding_level::ok, "gateway directory " + gateway_value + " (GW)");
            readable = check_messages(report, gateway_value, gateway);
        } else {
            say_finding(report, finding_level::error,
                        "gateway directory " + gateway_value + " (GW): " + found.why, status_no_spool);
        }
    }

    // The rights a run needs: delete the messages (and keep its record beside them), write the
    // jobs, their locks and the counter.
    std::string why;
    // Deleting a file takes write permission on its directory, not on the file, so the directory
    // is tested once rather than each message.
    if (gateway_usable) {
        if (may_change_directory(gateway, why))
            say_finding(report, finding_level::ok, "messages can be deleted from " + gateway_value);
        else
            say_finding(report, finding_level::error,
                        "messages cannot be deleted from " + gateway_value + ": " + why,
                        status_output_failed);
    }
    if (queue_usable) {
        if (may_change_directory(queue, why))
            say_finding(report, finding_level::ok,
                        "jobs, job locks and the counter lock can be made in " + queue);
        else
            say_finding(report, finding_level::error, "jobs cannot be written in " + queue + ": " + why,
                        status_output_failed);
        std::string counter = resolve_path(queue + "sequence.seq");
        file_identity info;
        // Existence is asked first, since a missing counter is normal before the first run and
        // must not be reported as one that cannot be used.
        if (!the_host().identify_path(counter, info, false))
            say_finding(report, finding_level::ok,
                        "no counter " + queue + "sequence.seq yet: the first run makes it");
        else if (may_use_file(counter, file_use::read_and_write, why))
            say_finding(report, finding_level::ok, "counter " + counter + " can be read and written");
        else
            say_finding(report, finding_level::error, "counter " + counter + ": " + why,
                        status_output_failed);
    }
    // An empty `readable` is fine here: check_lease then says that it had no message to try.
    if (gateway_usable)
        check_lease(report, readable);

    // The queue can be looked at without the gateway; the empty string tells check_queue_state to
    // leave out the record kept there.
    if (queue_usable)
        check_queue_state(report, queue, gateway_usable ? gateway : std::string());
    check_run_log(report, "pmtoka");
    // Has to stay the last call and must not return: check_pmtoka is declared [[noreturn]], so
    // running past its end would be undefined behaviour.
    end_check(report);
}
