// What an operator needs to know about a set-up before a run, and what a run says when its set-up
// stops it: the check that `--check` makes (plain lines on standard output, one per finding,
// headed "ok:", "warning:" or "error:", and the status a run would end with), and the reasons that
// the drivers' start-up failures give (a directory that is not there told from one that cannot be
// searched, with the system's reason text).
//
// The check changes nothing: it asks the host whether an access would be allowed (may_use) and
// reads, but creates, locks and writes nothing, not even the run log or the system log line.
#pragma once

#include "common/run_state.h"
#include "platform/host.h"

#include <string>
#include <string_view>
#include <vector>

enum class finding_level { ok, warning, error };

struct check_report {
    int status = 0; // the status of the first error, in the order in which a run meets them
    long errors = 0;
    long warnings = 0;
    long long now = 0;       // the clock when the check began (seconds since the epoch), for ages
    long long boot_time = 0; // when the machine booted (0: unknown), for locks left by a power cut
};

// The clock and the boot time, for the ages that the findings give.
void begin_check(check_report& report);
// One finding on standard output. An error also gives the check its status, unless an earlier
// error did: the run stops at the first fault it meets.
void say_finding(check_report& report, finding_level level, const std::string& text, int status = 0);
// A last line (a run can proceed, or the status it would end with), and the process ends with that
// status: 0 when a run could proceed, an idle one included; 1 when the findings could not be written.
[[noreturn]] void end_check(check_report& report);

// What stands in the way of using `path` as a directory to list and search.
struct directory_finding {
    bool usable = false;  // a directory this account can list and search
    bool missing = false; // nothing there (or something on the way that is not a directory)
    outcome failure;      // what the host said; ok when it said nothing (usable, or not a directory)
    std::string why;      // "it is not there (No such file or directory)", ... empty when usable
};
// With `listed` false, a directory that can be searched but not listed (a drop box, whose files
// are found by name) is usable too.
directory_finding examine_directory(const std::string& path, bool listed = true);
// Whether this account may create and remove entries in the directory `path`; `why` says why not.
bool may_change_directory(const std::string& path, std::string& why);
// Whether this account may open the existing file `path` for `use`.
enum class file_use { read, write, read_and_write };
bool may_use_file(const std::string& path, file_use use, std::string& why);
// The likely fix when the queue directory derived from KA9Q is missing: KA9Q names the spool
// directory or the mailer's root instead of the queue. Empty when the queue directory is there.
std::string queue_directory_hint(const std::string& spool_value);

// Who holds a lock file and since when: "pmtoka (pid 1234, running)", "the mailer (empty)", ...
// and the file's change time. `owner_of` reads the holder's process id from the content as a run
// does (our_lock_owner, or counter_lock_owner for the counter's lock). `stale` is set when that
// process is gone or the lock is from before the machine last booted.
std::string describe_lock(const check_report& report, const std::string& path,
                          long (*owner_of)(std::string_view), bool& stale);
// "3 min", "2 h 5 min", "4 days" ..., and the same followed by "ago" (a time in the future, from a
// clock that differs, says so instead).
std::string age_text(long long seconds);
std::string ago_text(long long seconds);
// "2026-12-20 18:40:05 UTC".
std::string time_text(long long when);

// For the drivers: the directory `path` must be one this account can list and search; otherwise
// the run ends with status 16 (20 when the host failed to answer, an I/O error say). The run log
// gets "<program>: Unable to find <what> <shown>" (or "... list ..." for a directory that is there),
// standard error and the system log line the reason too, and for a missing one the hint of
// queue_directory_hint(spool_value).
void require_directory(run_state& state, const std::string& what, const std::string& shown,
                       const std::string& path, const std::string& spool_value, bool listed = true);
// A start-up failure whose run log text stays fixed while standard error and the system log line
// get `told_text`, the text with its cause.
void report_with_cause(run_state& state, const std::string& fixed_text, const std::string& told_text);

// Findings shared by both checks: one lock file (ok while a live holder has it, a warning when it
// is stale), and whether the run log "<program>.log" can be written in the current directory.
void check_lock(check_report& report, const std::string& path, long (*owner_of)(std::string_view));
// KA9Q as both runs read it: an error finding unless it is set and names a path.
bool check_spool_value(check_report& report, const std::string& spool_value);
// The spool tree's `subdir` ("/MQUEUE/", "/MAIL/"), derived from KA9Q as the run derives it and
// called `what` in the findings; `dir` gets its path as spelt on disk. With `listed` false a
// directory that can be searched but not listed will do. True when a run could use it.
bool check_spool_subdir(check_report& report, const std::string& spool_value, const std::string& subdir,
                        const std::string& what, bool listed, std::string& dir);
// Root passes every permission test: a check run as root says so, and how to check the gateways'
// own account instead.
void check_account(check_report& report, const std::string& command);
void check_run_log(check_report& report, const std::string& program);
