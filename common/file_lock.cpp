#include "common/file_lock.h"

#include "platform/dos_path.h"
#include "platform/file_identity.h"
#include "platform/host_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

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
    std::vector<dir_entry> entries;
    if (host_list_dir(dir.path.c_str(), entries)) {
        for (const dir_entry& entry : entries)
            if (entry.name != name && same_name(entry.name, name))
                return true;
        return false;
    }
    // A directory we may write to but not read: the common spellings are looked for by name.
    struct stat info {};
    std::string upper = name;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return upper != name && host_lstat((dir.path + upper).c_str(), &info) == 0;
}

std::string our_lock_content(const run_state& state) {
    return state.program + " " + std::to_string(host_process_id()) + "\n";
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

lock_result take_lock(run_state& state, open_directory& dir, const std::string& name,
                      const std::string& content, bool durable) {
    pending_file file;
    if (!begin_file(dir, file, 0600)) {
        // A directory we cannot write to may still hold a lock: that one is somebody's, and held.
        int saved = errno;
        struct stat info {};
        if (host_lstat((dir.path + name).c_str(), &info) == 0)
            return lock_result::busy;
        errno = saved;
        return lock_result::failed;
    }
    // Made as root, the lock is the directory's owner's before it has a name: one that a crash
    // leaves must not stop the service account's next run (nor the mailer) from clearing it.
    struct stat directory {};
    if (host_effective_user() == 0 && host_fstat(dir.fd, &directory) == 0)
        host_set_owner(file.fd.get(), static_cast<long>(directory.st_uid),
                       static_cast<long>(directory.st_gid)); // best effort: as root it succeeds
    // Held before it has a name, so no other run of ours ever sees it unheld.
    if (host_lock_file(file.fd.get(), false) != 0 ||
        !host_write_all(file.fd.get(), content.data(), content.size()) ||
        (durable && host_fsync(file.fd.get()) != 0) || !publish_file(dir, file, file.fd.get(), name)) {
        int saved = errno;
        abandon_file(dir, file);
        errno = saved;
        return saved == EEXIST ? lock_result::busy : lock_result::failed;
    }
    state.held_locks.push_back(held_lock{dir.path + name, std::move(file.fd)});
    return lock_result::taken;
}

namespace {

// The identity of what `path` names now, the entry itself (a symbolic link is not followed, and
// no permission on the file is needed); false (errno set) if nothing can be had.
bool identify_name(const std::string& path, file_identity& identity) {
    int fd = host_open(path.c_str(), O_PATH | O_NOFOLLOW);
    if (fd < 0)
        return false;
    bool known = identify_open_file(fd, identity);
    int saved = errno;
    host_close(fd); // a path handle: nothing depends on the close
    errno = saved;
    return known;
}

} // namespace

bool still_ours(const held_lock& lock) {
    file_identity held;
    file_identity named;
    if (!lock.fd || !identify_open_file(lock.fd.get(), held))
        return true; // cannot tell: removed as before
    if (!identify_name(lock.path, named))
        return errno != ENOENT; // gone: nothing to remove; cannot tell: removed as before
    return same_file(named, held);
}

bool release_lock(run_state& state, const std::string& path) {
    auto held = std::find_if(state.held_locks.begin(), state.held_locks.end(),
                             [&](const held_lock& lock) { return lock.path == path; });
    // Only our own file: the mailer clears every mailbox lock when it starts, and may since have
    // made its own under the same name.
    bool ours = held == state.held_locks.end() || still_ours(*held);
    bool removed = !ours || host_unlink(path.c_str()) == 0 || errno == ENOENT;
    int saved = errno;
    forget_lock(state, path);
    errno = saved;
    return removed;
}

void forget_lock(run_state& state, const std::string& path) {
    auto held = std::find_if(state.held_locks.begin(), state.held_locks.end(),
                             [&](const held_lock& lock) { return lock.path == path; });
    if (held == state.held_locks.end())
        return;
    state.held_locks.erase(held); // its advisory hold ends with the descriptor; nothing depends on the close
}

namespace {

bool before_boot(const file_identity& file) {
    long long booted = 0;
    // A clock that cannot be read tells nothing about the boot: only the owner's process counts.
    return host_boot_time(booted) && file.changed_ns < booted * 1000000000LL;
}

// A lock that this run may not open (the mailer's, made 0600 by another account): it cannot be
// held, so it is broken at once if it was last changed before the boot, under a lock on its
// directory that our runs agree on, so that none removes a lock another made anew meanwhile.
bool break_unreadable_lock(run_state& state, const std::string& path, seized_lock* seized) {
    std::size_t slash = path.find_last_of('/');
    std::string dir_path = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    unique_fd dir(host_open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK));
    if (!dir || host_lock_file(dir.get(), false) != 0)
        return false;
    unique_fd named(host_open(path.c_str(), O_PATH | O_NOFOLLOW));
    struct stat kind {};
    file_identity file;
    file_identity still;
    if (!named || host_fstat(named.get(), &kind) != 0 || !S_ISREG(kind.st_mode) ||
        !identify_open_file(named.get(), file) || !before_boot(file) || !identify_name(path, still) ||
        !same_file(still, file) || host_unlink(path.c_str()) != 0)
        return false;
    if (seized != nullptr)
        *seized = seized_lock{false, 0, true};
    // Counted as held, so that the caller goes on as with any lock it seized; its name is gone.
    state.held_locks.push_back(held_lock{path, std::move(named)});
    return true;
}

} // namespace

bool seize_stale_lock(run_state& state, const std::string& path, long (*owner_of)(std::string_view),
                      seized_lock* seized) {
    unique_fd fd(host_open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    if (!fd && errno == EACCES)
        return break_unreadable_lock(state, path, seized);
    // Held by nobody: a run of ours holds its locks for as long as it lives.
    if (!fd || host_lock_file(fd.get(), false) != 0)
        return false;
    char text[64];
    ssize_t got = host_read(fd.get(), text, sizeof text);
    struct stat kind {};
    file_identity opened;
    if (got < 0 || host_fstat(fd.get(), &kind) != 0 || !S_ISREG(kind.st_mode) ||
        !identify_open_file(fd.get(), opened))
        return false;
    std::string_view content(text, static_cast<std::size_t>(got));
    seized_lock found;
    found.owner = owner_of(content);
    found.ours = our_lock_owner(content) != 0;
    found.before_boot = before_boot(opened);
    bool gone = found.owner != 0 && found.owner != host_process_id() && !host_process_alive(found.owner);
    // Still the file at that name: another run may have cleared it and made its own meanwhile.
    file_identity named;
    if (!(found.before_boot || gone) || !identify_name(path, named) || !same_file(named, opened))
        return false;
    if (seized != nullptr)
        *seized = found;
    state.held_locks.push_back(held_lock{path, std::move(fd)});
    return true;
}
