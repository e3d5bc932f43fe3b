#include "common/file_lock.h"

#include "platform/dos_path.h"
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
                      const std::string& content) {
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
    // Held before it has a name, so no other run of ours ever sees it unheld.
    if (host_lock_file(file.fd.get(), false) != 0 ||
        !host_write_all(file.fd.get(), content.data(), content.size()) ||
        !publish_file(dir, file, file.fd.get(), name)) {
        int saved = errno;
        abandon_file(dir, file);
        errno = saved;
        return saved == EEXIST ? lock_result::busy : lock_result::failed;
    }
    state.held_locks.push_back(held_lock{dir.path + name, std::move(file.fd)});
    return lock_result::taken;
}

bool still_ours(const held_lock& lock) {
    struct stat held {};
    struct stat named {};
    if (!lock.fd || host_fstat(lock.fd.get(), &held) != 0)
        return true; // cannot tell: removed as before
    if (host_lstat(lock.path.c_str(), &named) != 0)
        return errno != ENOENT; // gone: nothing to remove; cannot tell: removed as before
    return named.st_dev == held.st_dev && named.st_ino == held.st_ino;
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

bool seize_stale_lock(run_state& state, const std::string& path, long (*owner_of)(std::string_view)) {
    int fd = host_open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    char text[64];
    ssize_t got = 0;
    struct stat opened {};
    struct stat named {};
    bool stale = host_lock_file(fd, false) == 0 && (got = host_read(fd, text, sizeof text)) > 0;
    long owner = stale ? owner_of(std::string_view(text, static_cast<std::size_t>(got))) : 0;
    // Still the file at that name: another run may have cleared it and made its own meanwhile.
    stale = owner != 0 && owner != host_process_id() && !host_process_alive(owner) &&
            host_fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
            host_lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino;
    if (!stale) {
        host_close(fd);
        return false;
    }
    state.held_locks.push_back(held_lock{path, unique_fd(fd)});
    return true;
}
