/*
 * Examines what a gateway run needs (directories, files, locks and rights) and puts the result
 * into words. A check starts with begin_check, whose clock readings the lock texts use, then calls
 * the check functions, which print and count through say_finding in one shared check_report, and
 * finishes with end_check, which ends the process. A real run uses require_directory instead,
 * which ends the run when a directory will not do. Both ways judge a directory by
 * examine_directory, so they give the same reasons.
 */
#include "common/setup_check.h"

#include "common/console_log.h"
#include "common/file_lock.h"
#include "common/spool_tree.h"
#include "platform/dos_path.h"
#include "platform/file_identity.h"

#include <cstdio>
#include <cstdlib>

namespace {

std::string reason(const outcome& error) {
    return describe(error);
}

// The directory on the way to `path` that this account cannot search, found by looking at each
// step of the path in turn; empty when none is found.
std::string blocking_directory(const std::string& path) {
    // An absolute path starts from "/", a relative one from nothing, which stands for the current
    // directory and is returned as "." when the first step is already denied.
    std::string reached = path.empty() || path[0] != '/' ? std::string() : std::string("/");
    std::size_t at = reached.size();
    while (at < path.size()) {
        // A backslash separates steps only where the host uses it so; elsewhere it is an ordinary
        // character of a name.
        std::size_t end = path.find_first_of(path_separator() == '\\' ? "/\\" : "/", at);
        if (end == std::string::npos)
            end = path.size();
        if (end > at) {
            std::string next =
                reached + (reached.empty() || reached.back() == '/' ? "" : "/") + path.substr(at, end - at);
            file_identity info;
            // Being denied a look at a name means that the directory holding it cannot be
            // searched, so the answer is the step before: if /a/b can be looked at and /a/b/c is
            // denied, it is /a/b. Any other failure blames no directory.
            if (outcome found = the_host().identify_path(next, info, true); !found)
                return found == outcome_kind::denied ? (reached.empty() ? std::string(".") : reached)
                                                     : std::string();
            reached = next;
        }
        at = end + 1;
    }
    return {};
}

// No byte of a path reaches the operator's terminal as a control character.
std::string printable(std::string text) {
    // Line ends inside the text become '?' as well, so a finding stays on one line. Bytes from
    // 0x80 up are kept, which leaves UTF-8 names readable.
    for (char& c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            c = '?';
    }
    return text;
}

} // namespace

// Takes both clocks once, so that all locks of a check are measured against the same moment. 0
// stands for a clock that could not be read, and describe_lock then leaves out the comparison that
// needs it.
void begin_check(check_report& report) {
    long long now_ns = 0;
    report.now = the_host().clock_now(now_ns) ? now_ns / 1000000000LL : 0;
    if (!the_host().boot_time(report.boot_time))
        report.boot_time = 0;
}

void say_finding(check_report& report, finding_level level, const std::string& text, int status) {
    const char* head = "ok: ";
    if (level == finding_level::warning) {
        head = "warning: ";
        ++report.warnings;
    } else if (level == finding_level::error) {
        head = "error: ";
        // Only the first error sets the status, since a run would stop there; later errors are
        // just counted. Warnings never touch it.
        if (report.errors++ == 0)
            report.status = status;
    }
    std::fputs((head + printable(text) + "\n").c_str(), stdout);
}

// Does not return: the process exits with the status of the first error, or with 1 when the output
// could not be written, whatever was found. ferror also catches a write that failed before this
// flush.
void end_check(check_report& report) {
    std::string counts = std::to_string(report.errors) + (report.errors == 1 ? " error, " : " errors, ") +
                         std::to_string(report.warnings) + (report.warnings == 1 ? " warning" : " warnings");
    if (report.errors == 0)
        std::fputs(("ok: a run can proceed (" + counts + ")\n").c_str(), stdout);
    else
        std::fputs(
            ("error: a run would end with status " + std::to_string(report.status) + " (" + counts + ")\n")
                .c_str(),
            stdout);
    // Output that did not get out (a closed pipe, a full disk) leaves the operator uninformed.
    bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
    std::exit(written ? report.status : 1);
}

// Asks in the order in which a use of the directory would fail: can it be reached, is it a
// directory, may it be searched and, only if `listed`, may it be read. The first "no" decides
// `why`. `failure` is set when the host gave the reason, so it stays ok for something that exists
// but is no directory, a difference that require_directory relies on.
directory_finding examine_directory(const std::string& path, bool listed) {
    host& h = the_host();
    directory_finding finding;
    std::string name = path.empty() ? "." : path;
    file_identity info;
    if (outcome found = h.identify_path(name, info, true); !found) {
        finding.failure = found;
        if (found == outcome_kind::missing) {
            finding.missing = true;
            finding.why = "it is not there (" + reason(found) + ")";
        } else if (found == outcome_kind::denied) {
            std::string blocker = blocking_directory(path);
            finding.why = blocker.empty() ? "it cannot be reached by this account (" + reason(found) + ")"
                                          : "it cannot be reached: " + blocker +
                                                " cannot be searched by this account (" + reason(found) + ")";
        } else {
            finding.why = "it cannot be examined (" + reason(found) + ")";
        }
        return finding;
    }
    if (info.kind != file_kind::directory) {
        finding.why = "it is not a directory";
        return finding;
    }
    if (outcome searched = h.may_use(name, access_kind::search); !searched) {
        finding.failure = searched;
        finding.why = "it exists but cannot be searched by this account (" + reason(searched) + ")";
        return finding;
    }
    // A default outcome counts as success, so a directory that need not be listed passes here
    // without being asked about.
    if (outcome read = listed ? h.may_use(name, access_kind::read) : outcome{}; !read) {
        finding.failure = read;
        finding.why = "it exists but cannot be listed by this account (" + reason(read) + ")";
        return finding;
    }
    finding.usable = true;
    return finding;
}

// Making or removing an entry takes the right to search the directory as well as to write it, so
// both are asked for together. `why` is set only when the answer is false.
bool may_change_directory(const std::string& path, std::string& why) {
    outcome allowed = the_host().may_use(path.empty() ? "." : path, access_kind::write_and_search);
    if (allowed)
        return true;
    why = "this account may not change it (" + reason(allowed) + ")";
    return false;
}

// `allowed` starts as success, so a use for writing only skips the read question. For both uses a
// denied read is final and writing is not asked about; the text still names the whole use, with
// the cause of the first refusal.
bool may_use_file(const std::string& path, file_use use, std::string& why) {
    outcome allowed;
    if (use != file_use::write)
        allowed = the_host().may_use(path, access_kind::read);
    if (allowed && use != file_use::read)
        allowed = the_host().may_use(path, access_kind::write);
    if (allowed)
        return true;
    const char* verb = use == file_use::read_and_write ? "read and written"
                       : use == file_use::write        ? "written"
                                                       : "read";
    why = std::string("it cannot be ") + verb + " by this account (" + reason(allowed) + ")";
    return false;
}

// Guesses at a wrong KA9Q after a directory was found missing. If the queue directory is there,
// KA9Q is right and something else is missing, so there is no hint. If instead an mqueue directory
// lies directly below the value, as when KA9Q is /jnos/spool and not /jnos/spool/mqueue, that
// directory is proposed; otherwise a general example is given.
std::string queue_directory_hint(const std::string& spool_value) {
    if (kind_of_path(resolve_path(spool_subdir(spool_value, "/MQUEUE/"))) == path_kind::directory)
        return {};
    std::string below = resolve_path(spool_value + "/mqueue");
    if (kind_of_path(below) == path_kind::directory)
        return "is KA9Q the queue directory, e.g. " + below + "?";
    return "is KA9Q the queue directory, e.g. /jnos/spool/mqueue?";
}

// Rounds down to the unit shown: 3599 gives "59 min", 7260 gives "2 h 1 min" and 86400 gives "24
// h". Hours are used up to two days, so 172799 is "47 h 59 min" and 172800 is "2 days". A negative
// age gets a text of its own, to which ago_text adds no "ago".
std::string age_text(long long seconds) {
    if (seconds < 0)
        return "in the future (the clocks differ)";
    if (seconds < 60)
        return std::to_string(seconds) + " s";
    if (seconds < 3600)
        return std::to_string(seconds / 60) + " min";
    if (seconds < 2 * 86400) {
        std::string text = std::to_string(seconds / 3600);
        text += " h";
        if (long long minutes = seconds / 60 % 60; minutes != 0) {
            text += ' ';
            text += std::to_string(minutes);
            text += " min";
        }
        return text;
    }
    return std::to_string(seconds / 86400) + " days";
}

std::string ago_text(long long seconds) {
    return seconds < 0 ? age_text(seconds) : age_text(seconds) + " ago";
}

std::string time_text(long long when) {
    // The proleptic Gregorian calendar from days since 1970-01-01 (H. Hinnant's civil_from_days):
    // arithmetic only, the same on every host.
    long long days = when / 86400;
    long long second_of_day = when % 86400;
    // Division rounds towards zero, so a time before 1970 needs a step back: -1 gives day 0 and
    // second -1, which becomes day -1 and second 86399, or 1969-12-31 23:59:59.
    if (second_of_day < 0) {
        second_of_day += 86400;
        --days;
    }
    // Moves day 0 to 0000-03-01. With years that start in March the leap day comes last, so it
    // shifts no other month.
    days += 719468;
    // An era is 400 years, or 146097 days; the subtraction makes the division round down for
    // negative days too. 1970-01-01 is day 719468: era 4, day_of_era 135080, year_of_era 369,
    // day_of_year 306.
    long long era = (days >= 0 ? days : days - 146096) / 146097;
    long long day_of_era = days - era * 146097;
    long long year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    long long day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Months count from March as 0. Day 306 gives (5 * 306 + 2) / 153 = 10, which is January, and
    // day 306 - 306 + 1 = 1. January and February belong to the next calendar year, hence the 1
    // added below: 369 + 1600 + 1 = 1970.
    long long month_index = (5 * day_of_year + 2) / 153;
    long long day = day_of_year - (153 * month_index + 2) / 5 + 1;
    long long month = month_index < 10 ? month_index + 3 : month_index - 9;
    long long year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld UTC", year, month, day,
                  second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
    return text;
}

// `owner_of` takes the process id out of the lock's content, as the kinds of lock differ in
// format; 0 or less means that it found none. `stale` is set either by the boot time or by a
// process that has ended. The lock is only looked at, never removed, and it may vanish at any
// step, which is reported and not treated as an error.
std::string describe_lock(const check_report& report, const std::string& path,
                          long (*owner_of)(std::string_view), bool& stale) {
    host& h = the_host();
    stale = false;
    file_identity info;
    if (!h.identify_path(path, info, false))
        return "gone meanwhile";
    long long changed = info.changed_ns / 1000000000LL;
    std::string since = "since " + time_text(changed);
    if (report.now != 0)
        since += " (" + ago_text(report.now - changed) + ")";
    // Process numbers are given out again after a boot, so a lock older than the boot is stale
    // even if a process with its number runs now. `stale` stays set through all the returns below,
    // also for an empty or unreadable lock.
    if (report.boot_time != 0 && changed < report.boot_time) {
        stale = true;
        since += ", from before the machine last booted: stale";
    }
    host_file file;
    // The lock's text is short, so one read of at most 64 bytes is enough, however large the file
    // may be.
    char bytes[64];
    std::size_t got = 0;
    outcome read = h.open_read(path, file, read_share::any, false);
    if (read)
        read = h.read(file, bytes, sizeof bytes, -1, got);
    if (!read)
        return "unreadable (" + reason(read) + "), " + since;
    std::string content(bytes, got);
    if (content.empty())
        return "held by the mailer (empty), " + since;
    long pid = owner_of(content);
    if (pid <= 0)
        return "held by someone unknown (\"" + printable(content.substr(0, content.find('\n'))) + "\"), " +
               since;
    // Our locks name the program; the counter's lock holds only a process id, the mailer's or ours.
    std::string holder = our_lock_owner(content) > 0 ? content.substr(0, 6) + " " : std::string();
    bool alive = h.process_alive(pid);
    if (!alive)
        stale = true;
    return "held by " + holder + "pid " + std::to_string(pid) +
           (alive ? " (running)" : " (no longer running: stale)") + ", " + since;
}

// Returns only when the directory can be used; otherwise it reports and ends the run. `shown` is
// the path as the message gives it, `path` the one examined.
void require_directory(run_state& state, const std::string& what, const std::string& shown,
                       const std::string& path, const std::string& spool_value, bool listed) {
    directory_finding finding = examine_directory(path, listed);
    if (finding.usable)
        return;
    std::string hint = finding.missing ? queue_directory_hint(spool_value) : std::string();
    // An outcome is true when it is ok, so an unusable finding whose `failure` is still ok is the
    // one that is no directory. A denied or failed question makes this false and the text says
    // "Unable to list".
    bool absent = finding.missing || finding.failure; // nothing there, or no directory
    std::string fixed =
        state.program + (absent ? ": Unable to find " : ": Unable to list ") + what + " " + shown;
    report_with_cause(state, fixed, fixed + ": " + finding.why + (hint.empty() ? "" : "; " + hint));
    // A path that leads nowhere, or out of this account's reach, is the set-up's fault; a host
    // that fails to answer is not.
    bool set_up = absent || finding.failure == outcome_kind::denied;
    end_run(state, set_up ? status_no_spool : status_output_failed);
}

// The log gets the fixed text alone, while the console also gets the cause.
void report_with_cause(run_state& state, const std::string& fixed_text, const std::string& told_text) {
    // The run log first: a log text after the console's would be said once more on standard error.
    log_write(state, fixed_text + "\n");
    console_write(state, told_text + "\n\r");
}

// A lock is never an error, as a held one may be released before a run needs it: a stale one is a
// warning, and neither changes the exit status.
void check_lock(check_report& report, const std::string& path, long (*owner_of)(std::string_view)) {
    bool stale = false;
    std::string text = describe_lock(report, path, owner_of, stale);
    if (stale)
        say_finding(report, finding_level::warning, "lock " + path + " " + text);
    else
        say_finding(report, finding_level::ok, "lock " + path + " " + text);
}

void check_run_log(check_report& report, const std::string& program) {
    std::string log_name = new_file_name("", program + ".log");
    std::string why;
    file_identity info;
    bool exists = static_cast<bool>(the_host().identify_path(log_name, info, false));
    // An existing log needs the right to write the file itself; a missing one needs the right to
    // add a name to the current directory. `why` is filled only when the answer is no.
    bool writable = exists ? may_use_file(log_name, file_use::write, why) : may_change_directory(".", why);
    if (writable)
        say_finding(report, finding_level::ok, "run log " + log_name + " can be written here");
    else
        say_finding(report, finding_level::warning,
                    "run log " + log_name + " cannot be written here: " + why + "; runs go on without it");
}

// The rights questions are answered for the account that runs the check, so a good result as root
// says nothing about the account the gateways run under. For other accounts nothing is printed.
void check_account(check_report& report, const std::string& command) {
    if (!the_host().privileged())
        return;
    say_finding(report, finding_level::warning,
                "checked as root, whom no permission stops: the rights found here are root's; check the "
                "gateways' own account with runuser -u <account> -- " +
                    command);
}

// False means that the error is already reported and counted, and that no directory can be derived
// from this value.
bool check_spool_value(check_report& report, const std::string& spool_value) {
    if (is_usable_spool_value(spool_value))
        return true;
    say_finding(report, finding_level::error,
                spool_value.empty() ? "KA9Q is not set: it names the mailer's queue directory, e.g. "
                                      "/jnos/spool/mqueue"
                                    : "KA9Q=" + spool_value + " names no path (it needs a '/')",
                status_no_spool);
    return false;
}

// Sets `dir` to the resolved path even when the result is false. Success names that resolved path,
// while an error names the path as derived from KA9Q, next to the value itself, so that the
// operator can see which setting led there.
bool check_spool_subdir(check_report& report, const std::string& spool_value, const std::string& subdir,
                        const std::string& what, bool listed, std::string& dir) {
    std::string shown = spool_subdir(spool_value, subdir);
    dir = resolve_path(shown);
    directory_finding found = examine_directory(dir, listed);
    if (found.usable) {
        say_finding(report, finding_level::ok, what + " " + dir + " (KA9Q=" + spool_value + ")");
        return true;
    }
    std::string hint = found.missing ? queue_directory_hint(spool_value) : std::string();
    say_finding(report, finding_level::error,
                what + " " + shown + " (KA9Q=" + spool_value + "): " + found.why +
                    (hint.empty() ? "" : "; " + hint),
                status_no_spool);
    return false;
}
