#include "common/file_lock.h"

#include "platform/dos_path.h"
#include "platform/file_identity.h"
#include "platform/stop_signal.h"

#include <algorithm>
#include <cstdio>

namespace {

long parse_digits(std::string_view text) {
    long pid = 0;
    std::size_t at = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        if (pid > 100000000)
            return 0;
        pid = pid * 10 + (text[at] - '0');
    }
    if (at == 0)
        return 0;
    std::string_view rest = text.substr(at);
    return rest.empty() || rest == "\n" ? pid : 0;
}

} // namespace

bool other_case_exists(const open_directory& dir, const std::string& name) {
    // An entry at a time: a crowded queue costs no copy of its listing.
    bool other = false;
    if (the_host().list_each(dir.path, [&](dir_entry& entry) {
            other = other || (entry.name != name && same_name(entry.name, name));
        }))
        return other;
    // A directory we may write to but not read: the common spellings are looked for by name.
    file_identity info;
    std::string upper = name;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return upper != name && the_host().identify_path(dir.path + upper, info, false);
}

std::string our_lock_content(const run_state& state) {
    return state.program + " " + std::to_string(the_host().process_id()) + "\n";
}

long our_lock_owner(std::string_view content) {
    for (std::string_view program : {"pmtoka ", "katopm "})
        if (content.substr(0, program.size()) == program)
            return parse_digits(content.substr(program.size()));
    return 0;
}

long counter_lock_owner(std::string_view content) {
    std::size_t at = content.find_first_not_of(' ');
    return at == std::string_view::npos ? 0 : parse_digits(content.substr(at));
}

outcome take_lock(run_state& state, open_directory& dir, const std::string& name, const std::string& content,
                  bool durable) {
    host& h = the_host();
    pending_file file;
    if (outcome begun = h.begin_file(dir, file, 0600); !begun) {
        // A directory we cannot write to may still hold a lock: that one is somebody's, and held.
        file_identity info;
        if (h.identify_path(dir.path + name, info, false))
            return {outcome_kind::busy, 0};
        return begun;
    }
    // Made as root, the lock is the directory's owner's before it has a name: one that a crash
    // leaves must not stop the service account's next run (nor the mailer) from clearing it.
    file_identity directory;
    if (h.privileged() && h.identify(dir.file, directory))
        h.set_owner(file.file, directory.owner, directory.group); // best effort: as root it succeeds
    // Held before it has a name, so no other run of ours ever sees it unheld.
    outcome made = h.lock(file.file, lock_wait::no);
    if (made)
        made = h.write(file.file, content.data(), content.size(), -1);
    if (made && durable)
        made = h.flush(file.file);
    if (made)
        made = h.publish(dir, file, file.file, name);
    if (!made) {
        h.abandon(dir, file);
        return made == outcome_kind::exists ? outcome{outcome_kind::busy, made.code} : made;
    }
    state.held_locks.push_back(held_lock{dir.path + name, std::move(file.file)});
    return made;
}

bool still_ours(const held_lock& lock) {
    file_identity held;
    file_identity named;
    if (!lock.file)
        return false; // a lock broken at once (break_unreadable_lock): its name is gone already
    if (!the_host().identify(lock.file, held))
        return true; // cannot tell: removed as before
    if (outcome found = the_host().identify_path(lock.path, named, false); !found)
        return found != outcome_kind::missing; // gone: nothing to remove; cannot tell: removed as before
    return same_file(named, held);
}

outcome release_lock(run_state& state, const std::string& path) {
    auto held = std::find_if(state.held_locks.begin(), state.held_locks.end(),
                             [&](const held_lock& lock) { return lock.path == path; });
    // Only our own file: the mailer clears every mailbox lock when it starts, and may since have
    // made its own under the same name.
    bool ours = held == state.held_locks.end() || still_ours(*held);
    // Closed before it is removed: a host that keeps the name of a file removed while it is open
    // (Windows) would keep the lock in sight, and its name taken, until the close.
    forget_lock(state, path);
    outcome removed = ours ? the_host().remove_path(path) : outcome{};
    if (removed == outcome_kind::missing)
        removed = outcome{};
    return removed;
}

void forget_lock(run_state& state, const std::string& path) {
    auto held = std::find_if(state.held_locks.begin(), state.held_locks.end(),
                             [&](const held_lock& lock) { return lock.path == path; });
    if (held == state.held_locks.end())
        return;
    state.held_locks.erase(held); // its kernel hold ends with the file; nothing depends on the close
}

namespace {

bool before_boot(const file_identity& file) {
    long long booted = 0;
    // A clock that cannot be read tells nothing about the boot: only the owner's process counts.
    return the_host().boot_time(booted) && file.changed_ns < booted * 1000000000LL;
}

// A lock that this run may not open (the mailer's, made 0600 by another account): it cannot be
// held, so it is broken at once if it was last changed before the boot, under a lock on its
// directory that our runs agree on, so that none removes a lock another made anew meanwhile.
bool break_unreadable_lock(run_state& state, const std::string& path, seized_lock* seized) {
    host& h = the_host();
    open_directory dir;
    host_file dir_lock;
    if (!h.open_dir(directory_of(path), dir) || !h.lock_directory(dir, dir_lock, lock_wait::no))
        return false;
    file_identity file;
    file_identity still;
    if (!h.identify_path(path, file, false) || file.kind != file_kind::regular || !before_boot(file) ||
        !h.identify_path(path, still, false) || !same_file(still, file) || !h.remove_path(path))
        return false;
    if (seized != nullptr)
        *seized = seized_lock{false, 0, true};
    // Counted as held, so that the caller goes on as with any lock it seized; its name is gone, and
    // without an open file it is never taken for ours (still_ours).
    state.held_locks.push_back(held_lock{path, host_file{}});
    return true;
}

} // namespace

bool seize_stale_lock(run_state& state, const std::string& path, long (*owner_of)(std::string_view),
                      seized_lock* seized) {
    host& h = the_host();
    host_file file;
    outcome opened_lock = h.open_read(path, file, read_share::any, false);
    if (opened_lock == outcome_kind::denied)
        return break_unreadable_lock(state, path, seized);
    // Held by nobody: a run of ours holds its locks for as long as it lives.
    if (!opened_lock || !h.lock(file, lock_wait::no))
        return false;
    char text[64];
    std::size_t got = 0;
    file_identity opened;
    if (!h.read(file, text, sizeof text, -1, got) || !h.identify(file, opened))
        return false;
    std::string_view content(text, got);
    seized_lock found;
    found.owner = owner_of(content);
    found.ours = our_lock_owner(content) != 0;
    found.before_boot = before_boot(opened);
    bool gone = found.owner != 0 && found.owner != h.process_id() && !h.process_alive(found.owner);
    // Still the file at that name: another run may have cleared it and made its own meanwhile.
    file_identity named;
    if (!(found.before_boot || gone) || !h.identify_path(path, named, false) || !same_file(named, opened))
        return false;
    if (seized != nullptr)
        *seized = found;
    state.held_locks.push_back(held_lock{path, std::move(file)});
    return true;
}

outcome wait_for_lock(const std::function<outcome()>& try_once, int waits, int* stopped_by, long pause_ms) {
    if (stopped_by != nullptr)
        *stopped_by = 0;
    for (int waited = 0;; ++waited) {
        outcome result = try_once();
        if (result != outcome_kind::busy)
            return result;
        if (stopped_by != nullptr && (*stopped_by = stop_signal()) != 0)
            return result;
        if (waited >= waits)
            return result;
        the_host().pause(pause_ms);
    }
}

outcome hold_directory_lock(const open_directory& dir, host_file& held, int waits, int* stopped_by) {
    return wait_for_lock([&] { return the_host().lock_directory(dir, held, lock_wait::no); }, waits,
                         stopped_by);
}

outcome try_lock_file(run_state& state, open_directory& dir, const std::string& name,
                      const std::string& content, long (*owner_of)(std::string_view)) {
    std::string path = dir.path + name;
    for (;;) {
        outcome lock = take_lock(state, dir, name, content, true);
        if (lock) {
            if (!other_case_exists(dir, name))
                return lock;
            release_lock(state, path);
            return {outcome_kind::busy, 0};
        }
        if (lock != outcome_kind::busy)
            return lock;
        // A lock left by a process that no longer runs, or from before the boot: cleared, then
        // taken anew.
        if (!seize_stale_lock(state, path, owner_of))
            return lock;
        if (outcome cleared = release_lock(state, path); !cleared)
            return cleared;
    }
}
