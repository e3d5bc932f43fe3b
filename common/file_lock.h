// Lock files in the mailer's own manner: a lock is a file created exclusively; whoever created
// it holds it until it is removed. The mailer skips a queue job whose n.lck exists, queues new
// mail for later while <user>.lck exists in its mail directory, and takes its job numbers under
// sequence.lck.
//
// Our own locks also stay open, with an advisory lock on them, for as long as they are held: the
// kernel drops that hold when the process dies, which tells a lock left by a dead run from a live
// one without trusting process ids, and lets two of our runs that find the same stale lock agree
// which of them clears it.
#pragma once

#include "common/run_state.h"
#include "platform/host.h"

#include <functional>
#include <string>
#include <string_view>

// What our lock files hold: the program's name and its process id ("pmtoka 1234\n"), so that a
// lock of another program is never taken for one of ours.
std::string our_lock_content(const run_state& state);
// The process id in a lock of ours, or 0 when `content` is not one.
long our_lock_owner(std::string_view content);
// The process id in the mailer's counter lock ("%10u\n"), or 0 when there is none.
long counter_lock_owner(std::string_view content);

// Creates the lock `name` in `dir` (mode 0600) holding `content`. The lock appears whole, written
// where nobody looks and then linked into place, which like an exclusive create fails if the name
// exists (`busy`): a crash never leaves an empty lock, which would look like the mailer's. With
// `durable` its content is flushed before it is named, so that a power cut leaves it with its
// content or not at all (for the one lock a run takes at a time; job locks are made durable
// together). On ok the lock is held by this run and removed on every way out; busy: the name is
// taken (or the directory cannot be written to and a lock stands in it); any other outcome is
// the failure to make it.
outcome take_lock(run_state& state, open_directory& dir, const std::string& name, const std::string& content,
                  bool durable = false);
// An entry of the same name in another letter case (a DOS-build mailer's lock, say), which counts
// as held by someone else. Looked for in a listing, or by the upper-case name where the directory
// cannot be read.
bool other_case_exists(const open_directory& dir, const std::string& name);
// Whether the lock's name still names the file this run made (one that somebody cleared and made
// anew is theirs).
bool still_ours(const held_lock& lock);
// Removes a held lock now (only if it is still ours): ok when it is gone, else the failure of the
// removal (it is then no longer held: the kernel's hold ends with the process, so the next run
// finds it stale).
outcome release_lock(run_state& state, const std::string& path);
// Stops holding a lock without removing it: it stays for the next run to find stale.
void forget_lock(run_state& state, const std::string& path);

// What a seized lock held, for the caller to decide what the lock stood for.
struct seized_lock {
    bool ours = false;        // a lock of ours ("pmtoka <pid>" / "katopm <pid>")
    long owner = 0;           // the process it names (ours, or as `owner_of` reads it); 0: none
    bool before_boot = false; // last changed before the machine booted
};

// Takes over the lock `path` when nobody holds it any more: no live run of ours holds it, and
// either it was last changed before the machine booted (whoever made it, whatever it holds: a
// power cut can leave a lock empty or filled with NUL bytes) or the process that `owner_of` reads
// from its content no longer runs. On success the lock, still in place, is held by this run as if
// taken, and `seized` (when given) says what it held. A lock this run may not open (another
// account's) can be neither read nor held: if it was changed before the boot it is removed at
// once, and counts as seized (not ours). False when it is held, gone, or not stale.
bool seize_stale_lock(run_state& state, const std::string& path, long (*owner_of)(std::string_view),
                      seized_lock* seized = nullptr);

// The one wait for a lock that someone else holds: `try_once` is tried and, while it finds the
// lock held (busy), tried again after `pause_ms`, `waits` times at most. Ends at the first outcome
// that is not busy (ok: taken; any other: the failure, for the caller to judge), or busy once the
// waits are used up. With `stopped_by`, a stop request ends the wait too (busy, and *stopped_by the
// signal's number, 0 otherwise); without, the wait is short enough to sit out (the counter's).
outcome wait_for_lock(const std::function<outcome()>& try_once, int waits, int* stopped_by,
                      long pause_ms = 100);
// The lock that stands for the directory `dir` (see host::lock_directory), waited for so; `held`
// keeps it until it is closed or the process ends.
outcome hold_directory_lock(const open_directory& dir, host_file& held, int waits, int* stopped_by);
// One try at a lock file in the mailer's manner (made durable before it is named): ok when this
// run made `name` in `dir` and no lock of another letter case stands beside it; one left stale
// (seize_stale_lock, with `owner_of`) is cleared and the lock taken anew at once; busy while
// someone holds it. Any other outcome is the failure: of making the lock, or of removing a
// stale one.
outcome try_lock_file(run_state& state, open_directory& dir, const std::string& name,
                      const std::string& content, long (*owner_of)(std::string_view));
