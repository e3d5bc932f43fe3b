#include "tests/fault_host.h"

#include "platform/file_identity.h"
#include "platform/host_io.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

fault_plan planned;
long op_count = 0;
long paused = 0;

const host_calls& real() {
    return real_host_calls();
}

// ---- the power-cut model
//
// File data is durable once the file is fsync'd, or after a syncfs of its file system; a change
// of a directory (a name created, linked, renamed or removed) once the directory is fsync'd, or
// after a syncfs. Until then the change is remembered here so that the cut can undo it: for a
// file its content at its last durable point (taken the first time it changes after that point;
// nothing for a file made by this process), for a directory the list of its name changes.
// The cut itself follows the plan's model: all of that undone; only the files' data lost (the
// names stay); or each change kept or undone by a draw of its own.
// Handles of our own keep the files and directories open, so that their inodes are never reused
// while remembered, and so that a file can be written back whatever its name is by then.

struct node_key {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator<(const node_key& other) const {
        return std::tie(device, inode) < std::tie(other.device, other.inode);
    }
};

node_key key_of(const struct stat& info) {
    return node_key{info.st_dev, info.st_ino};
}

struct changed_file {
    std::string durable; // the content at the file's last durable point
    int handle = -1;     // open for writing, to put `durable` back
    long ordinal = 0;    // the how-manieth file the model remembered: draws its fate at the cut
};

enum class name_change { created, renamed, removed };

struct dir_change {
    node_key dir;
    int dir_handle = -1;
    name_change kind = name_change::created;
    std::string name;     // the name created or removed; for a rename the new name
    std::string old_name; // for a rename
    std::string bytes;    // for a removed file: its durable content, to bring it back
    mode_t mode = 0600;
};

std::map<node_key, changed_file> changed_files;
std::map<node_key, int> dir_handles;
std::vector<dir_change> dir_changes; // in the order made
long files_remembered = 0;

bool tracking() {
    return is_power_cut(planned.kind) && planned.fail_at > 0;
}

changed_file remembered(std::string durable, int handle) {
    return changed_file{std::move(durable), handle, files_remembered++};
}

// Descriptors of the model's own, out of the way of the process's numbers.
int own_copy(int fd) {
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 512);
}

bool read_whole(int fd, std::string& bytes) {
    bytes.clear();
    char buffer[8192];
    for (off_t at = 0;;) {
        ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        bytes.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
}

// The current content of the open file `fd`, also when it was opened for writing only.
std::string content_of(int fd) {
    std::string bytes;
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    int reader = ::open(proc_path, O_RDONLY | O_CLOEXEC);
    if (reader >= 0) {
        read_whole(reader, bytes);
        ::close(reader);
    } else {
        read_whole(fd, bytes);
    }
    return bytes;
}

// Remembers the durable content of the regular file `fd` before its first change.
void before_file_change(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return;
    node_key key = key_of(info);
    if (changed_files.count(key))
        return;
    changed_files[key] = remembered(content_of(fd), own_copy(fd));
}

// A file this process made: nothing of it is durable yet.
void note_new_file(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return;
    node_key key = key_of(info);
    auto found = changed_files.find(key);
    if (found != changed_files.end())
        ::close(found->second.handle);
    changed_files[key] = remembered(std::string(), own_copy(fd));
}

void note_dir_change(int dir_fd, dir_change change) {
    struct stat info {};
    if (::fstat(dir_fd, &info) != 0)
        return;
    change.dir = key_of(info);
    int& handle = dir_handles[change.dir];
    if (handle <= 0)
        handle = own_copy(dir_fd);
    change.dir_handle = handle;
    dir_changes.push_back(std::move(change));
}

// What a removed file must come back as: its durable content.
dir_change removal_of(int dir_fd, const char* name, bool& regular) {
    dir_change change;
    change.kind = name_change::removed;
    change.name = name;
    struct stat info {};
    regular = ::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
    if (!regular)
        return change;
    change.mode = info.st_mode & 07777;
    auto found = changed_files.find(key_of(info));
    if (found != changed_files.end()) {
        change.bytes = found->second.durable;
    } else {
        int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            read_whole(fd, change.bytes);
            ::close(fd);
        }
    }
    return change;
}

// The directory of a path, opened for the model's bookkeeping (closed by the caller).
int open_parent(const char* path, std::string& base) {
    std::string text = path;
    std::size_t slash = text.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : text.substr(0, slash);
    base = slash == std::string::npos ? text : text.substr(slash + 1);
    return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void commit_file(const node_key& key) {
    auto found = changed_files.find(key);
    if (found == changed_files.end())
        return;
    ::close(found->second.handle);
    changed_files.erase(found);
}

void commit_dir(const node_key& key) {
    std::erase_if(dir_changes, [&](const dir_change& change) {
        return change.dir.device == key.device && change.dir.inode == key.inode;
    });
}

void commit_device(dev_t device) {
    for (auto it = changed_files.begin(); it != changed_files.end();) {
        if (it->first.device == device) {
            ::close(it->second.handle);
            it = changed_files.erase(it);
        } else {
            ++it;
        }
    }
    std::erase_if(dir_changes, [&](const dir_change& change) { return change.dir.device == device; });
}

void write_back(int fd, const std::string& bytes) {
    if (::ftruncate(fd, 0) != 0)
        return;
    // pwrite appends on a descriptor opened with O_APPEND: from an empty file that is the same.
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t put = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (put <= 0)
            return;
        done += static_cast<std::size_t>(put);
    }
}

// What a file system that keeps the new length but not the new data shows: the durable bytes,
// then NUL bytes up to the length the file has now (or the durable bytes cut to that length).
void write_back_nul_filled(int fd, const std::string& durable) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return;
    std::string bytes = durable;
    bytes.resize(static_cast<std::size_t>(info.st_size), '\0');
    write_back(fd, bytes);
}

// One draw, the same for the same inputs: a bit from SplitMix64 over the two numbers.
bool draw(unsigned long long seed, unsigned long long index) {
    unsigned long long z = seed * 0x9E3779B97F4A7C15ULL + index + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return ((z ^ (z >> 31)) & 1) != 0;
}

// Puts a name change back as it was at its directory's last durable point.
void undo_name_change(const dir_change& change) {
    int dir = change.dir_handle;
    switch (change.kind) {
    case name_change::created:
        ::unlinkat(dir, change.name.c_str(), 0);
        break;
    case name_change::renamed:
        ::renameat(dir, change.name.c_str(), dir, change.old_name.c_str());
        break;
    case name_change::removed: {
        int fd = ::openat(dir, change.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, change.mode);
        if (fd >= 0) {
            write_back(fd, change.bytes);
            ::fchmod(fd, change.mode);
            ::close(fd);
        }
        break;
    }
    }
}

// ---- counting and the planned fault

// Keeps the errno of the real call across the bookkeeping that follows it.
struct kept_errno {
    int value = errno;
    ~kept_errno() { errno = value; }
};

// The file written over, once it has been: a later look at it by the gateway is noted.
std::optional<node_key> rewritten;

void mark_rewrite(const char* suffix) {
    int marker = ::open((planned.rewrite_with + suffix).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (marker >= 0)
        ::close(marker);
}

// Another program writes the planned file over in place, from its start, to the new bytes' length.
void rewrite_planned_file() {
    std::string bytes;
    int from = ::open(planned.rewrite_with.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0)
        return;
    read_whole(from, bytes);
    ::close(from);
    int to = ::open(planned.rewrite_file.c_str(), O_WRONLY | O_CLOEXEC);
    if (to < 0)
        return;
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t put = ::pwrite(to, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (put <= 0)
            break;
        done += static_cast<std::size_t>(put);
    }
    // Kept open, out of the way: its inode number is not given to another file while it is
    // looked for.
    struct stat info {};
    if (::fstat(to, &info) == 0 && own_copy(to) >= 0)
        rewritten = key_of(info);
    ::close(to);
    mark_rewrite(".done"); // the file was still there to be written
}

// Counts one operation; true when this one is the planned failure (errno then set). A planned
// crash or power cut never returns; a planned SIGTERM is raised and the operation goes on.
bool fault_here(bool writes) {
    ++op_count;
    if (planned.fail_at == 0 || op_count != planned.fail_at)
        return false;
    switch (planned.kind) {
    case fault_kind::crash:
        std::raise(SIGKILL);
        return false;
    case fault_kind::power:
    case fault_kind::power_names:
    case fault_kind::power_subset:
        cut_power();
    case fault_kind::term:
        std::raise(SIGTERM);
        return false;
    case fault_kind::rewrite: {
        kept_errno kept;
        rewrite_planned_file();
        return false;
    }
    case fault_kind::short_write:
        if (writes)
            return true; // the caller writes part of its data, then fails
        break;
    case fault_kind::fail:
        break;
    }
    errno = planned.error != 0 ? planned.error : EIO;
    return true;
}

// A file of another account that this process may not open.
bool unreadable(const char* path, int flags) {
    if (planned.unreadable_name.empty() || (flags & O_PATH) != 0)
        return false;
    std::string text = path;
    std::size_t slash = text.find_last_of('/');
    return text.substr(slash == std::string::npos ? 0 : slash + 1) == planned.unreadable_name;
}

int faulty_open(const char* path, int flags, mode_t mode) {
    if (fault_here(false))
        return -1;
    if (unreadable(path, flags) && ::access(path, F_OK) == 0) {
        errno = EACCES;
        return -1;
    }
    if (!tracking())
        return real().open(path, flags, mode);
    struct stat before {};
    bool existed = ::stat(path, &before) == 0;
    bool truncates = existed && (flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY;
    std::string old_content;
    if (truncates && S_ISREG(before.st_mode) && !changed_files.count(key_of(before))) {
        int reader = ::open(path, O_RDONLY | O_CLOEXEC);
        if (reader >= 0) {
            read_whole(reader, old_content);
            ::close(reader);
        }
    }
    int fd = real().open(path, flags, mode);
    if (fd < 0)
        return fd;
    kept_errno kept;
    if (!existed && (flags & O_CREAT) != 0) {
        note_new_file(fd);
        std::string base;
        int dir_fd = open_parent(path, base);
        if (dir_fd >= 0) {
            note_dir_change(dir_fd, dir_change{{}, -1, name_change::created, base, {}, {}, 0});
            ::close(dir_fd);
        }
    } else if (truncates && S_ISREG(before.st_mode) && !changed_files.count(key_of(before))) {
        changed_files[key_of(before)] = remembered(old_content, own_copy(fd));
    }
    return fd;
}

int faulty_openat(int dir_fd, const char* name, int flags, mode_t mode) {
    if (fault_here(false))
        return -1;
    bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
    if (!unnamed && unreadable(name, flags) && ::faccessat(dir_fd, name, F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EACCES;
        return -1;
    }
    if (planned.no_unnamed_files && unnamed) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if (!tracking())
        return real().openat(dir_fd, name, flags, mode);
    struct stat before {};
    bool existed = !unnamed && ::fstatat(dir_fd, name, &before, 0) == 0;
    bool truncates = existed && (flags & O_TRUNC) != 0 && S_ISREG(before.st_mode) &&
                     (flags & O_ACCMODE) != O_RDONLY && !changed_files.count(key_of(before));
    std::string old_content;
    if (truncates) {
        int reader = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
        if (reader >= 0) {
            read_whole(reader, old_content);
            ::close(reader);
        }
    }
    int fd = real().openat(dir_fd, name, flags, mode);
    if (fd < 0)
        return fd;
    kept_errno kept;
    if (unnamed) {
        note_new_file(fd);
    } else if (!existed && (flags & O_CREAT) != 0) {
        note_new_file(fd);
        note_dir_change(dir_fd, dir_change{{}, -1, name_change::created, name, {}, {}, 0});
    } else if (truncates) {
        changed_files[key_of(before)] = remembered(old_content, own_copy(fd));
    }
    return fd;
}

ssize_t faulty_read(int fd, void* data, size_t size) {
    if (fault_here(false))
        return -1;
    return real().read(fd, data, size);
}

ssize_t faulty_pread(int fd, void* data, size_t size, off_t offset) {
    if (fault_here(false))
        return -1;
    return real().pread(fd, data, size, offset);
}

// A write through the model: the planned failure (all of it, or for a short write half of the data
// written and then a full disk), or the write, its file's durable content remembered first.
template <typename write_part> bool faulty_write(int fd, size_t size, write_part&& write) {
    if (fault_here(true)) {
        if (planned.kind != fault_kind::short_write)
            return false;
        // A short write: part of the data reaches the file, then the disk is full.
        if (size > 1 && !write(size / 2))
            return false;
        errno = ENOSPC;
        return false;
    }
    if (tracking()) {
        kept_errno kept;
        before_file_change(fd);
    }
    return write(size);
}

bool faulty_write_all(int fd, const void* data, size_t size) {
    return faulty_write(fd, size, [&](size_t part) { return real().write_all(fd, data, part); });
}

int faulty_fsync(int fd) {
    if (fault_here(false))
        return -1;
    int result = real().fsync(fd);
    if (result == 0 && tracking()) {
        struct stat info {};
        if (::fstat(fd, &info) == 0) {
            if (S_ISDIR(info.st_mode))
                commit_dir(key_of(info));
            else
                commit_file(key_of(info));
        }
    }
    return result;
}

int faulty_syncfs(int fd) {
    if (fault_here(false))
        return -1;
    int result = real().syncfs(fd);
    struct stat info {};
    if (result == 0 && tracking() && ::fstat(fd, &info) == 0)
        commit_device(info.st_dev);
    return result;
}

int faulty_ftruncate(int fd, off_t length) {
    if (fault_here(false))
        return -1;
    if (tracking()) {
        kept_errno kept;
        before_file_change(fd);
    }
    return real().ftruncate(fd, length);
}

off_t faulty_lseek(int fd, off_t offset, int whence) {
    if (fault_here(false))
        return -1;
    return real().lseek(fd, offset, whence);
}

int faulty_fstat(int fd, struct stat* info) {
    if (fault_here(false))
        return -1;
    return real().fstat(fd, info);
}

int faulty_stat(const char* path, struct stat* info) {
    if (fault_here(false))
        return -1;
    return real().stat(path, info);
}

int faulty_lstat(const char* path, struct stat* info) {
    if (fault_here(false))
        return -1;
    return real().lstat(path, info);
}

int faulty_close(int fd) {
    if (fault_here(false)) {
        real().close(fd); // the descriptor is gone either way, as with a real failed close
        return -1;
    }
    return real().close(fd);
}

int faulty_unlinkat(int dir_fd, const char* name) {
    if (fault_here(false))
        return -1;
    if (!tracking())
        return real().unlinkat(dir_fd, name);
    bool regular = false;
    dir_change removal = removal_of(dir_fd, name, regular);
    int result = real().unlinkat(dir_fd, name);
    if (result == 0 && regular) {
        kept_errno kept;
        note_dir_change(dir_fd, std::move(removal));
    }
    return result;
}

int faulty_unlink(const char* path) {
    if (fault_here(false))
        return -1;
    if (!tracking())
        return real().unlink(path);
    std::string base;
    int dir_fd = open_parent(path, base);
    bool regular = false;
    dir_change removal;
    if (dir_fd >= 0)
        removal = removal_of(dir_fd, base.c_str(), regular);
    int result = real().unlink(path);
    kept_errno kept;
    if (result == 0 && regular)
        note_dir_change(dir_fd, std::move(removal));
    if (dir_fd >= 0)
        ::close(dir_fd);
    return result;
}

int faulty_link_tmpfile(int fd, int dir_fd, const char* name) {
    if (fault_here(false))
        return -1;
    int result = real().link_tmpfile(fd, dir_fd, name);
    if (result == 0 && tracking()) {
        kept_errno kept;
        note_dir_change(dir_fd, dir_change{{}, -1, name_change::created, name, {}, {}, 0});
    }
    return result;
}

int faulty_rename_noreplace(int dir_fd, const char* from, const char* to) {
    if (fault_here(false))
        return -1;
    int result = real().rename_noreplace(dir_fd, from, to);
    if (result == 0 && tracking()) {
        kept_errno kept;
        note_dir_change(dir_fd, dir_change{{}, -1, name_change::renamed, to, from, {}, 0});
    }
    return result;
}

// A move between two directories: not modelled by the power cut (it stays as made).
int faulty_move_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
    if (fault_here(false))
        return -1;
    return real().move_noreplace(from_dir, from, to_dir, to);
}

int faulty_make_directory(const char* path, unsigned mode) {
    if (fault_here(false))
        return -1;
    return real().make_directory(path, mode);
}

// A rename over an existing file: undone, the replaced file comes back with its durable content.
int faulty_rename_replace(int dir_fd, const char* from, const char* to) {
    if (fault_here(false))
        return -1;
    if (!tracking())
        return real().rename_replace(dir_fd, from, to);
    bool regular = false;
    dir_change removal = removal_of(dir_fd, to, regular);
    int result = real().rename_replace(dir_fd, from, to);
    if (result == 0) {
        kept_errno kept;
        if (regular)
            note_dir_change(dir_fd, std::move(removal));
        note_dir_change(dir_fd, dir_change{{}, -1, name_change::renamed, to, from, {}, 0});
    }
    return result;
}

int faulty_lock_file(int fd, bool wait) {
    if (fault_here(false))
        return -1;
    return real().lock_file(fd, wait);
}

bool faulty_pwrite_all(int fd, const void* data, size_t size, off_t offset) {
    return faulty_write(fd, size, [&](size_t part) { return real().pwrite_all(fd, data, part, offset); });
}

int faulty_read_lease(int fd, bool take) {
    if (fault_here(false))
        return -1;
    // A file of another account, or a network share: no lease can be had at all; a rewriting program
    // of another account is one such (no lease tells that it writes, and none makes it wait).
    if ((take && std::getenv(no_leases_variable) != nullptr) || planned.kind == fault_kind::rewrite) {
        errno = EACCES;
        return -1;
    }
    return real().read_lease(fd, take);
}

bool faulty_directory_writable(int dir_fd) {
    if (fault_here(false))
        return false;
    return real().directory_writable(dir_fd);
}

bool faulty_list_dir(const char* path, std::vector<dir_entry>& entries) {
    if (fault_here(false)) {
        entries.clear();
        return false;
    }
    return real().list_dir(path, entries);
}

void faulty_pause(long milliseconds) {
    paused += milliseconds;
    if (!planned.instant_pauses)
        real().pause(milliseconds);
}

bool faulty_boot_id(std::string& id) {
    if (const char* value = std::getenv(boot_id_variable)) {
        id = value;
        return !id.empty();
    }
    return real().boot_id(id);
}

bool faulty_identify(int fd, file_identity& identity) {
    if (fault_here(false))
        return false;
    bool known = real().identify(fd, identity);
    struct stat info {};
    if (known && rewritten && ::fstat(fd, &info) == 0 && key_of(info).device == rewritten->device &&
        key_of(info).inode == rewritten->inode) {
        kept_errno kept;
        mark_rewrite(".seen"); // the gateway looked at the file after it was written over
    }
    return known;
}

// The boot time the fault layer reports: the value of GATEWAY_BOOT_TIME when that is set.
bool faulty_boot_time(long long& seconds) {
    if (const char* value = std::getenv(boot_time_variable)) {
        seconds = std::atoll(value);
        return true;
    }
    return real().boot_time(seconds);
}

int faulty_set_owner(int fd, long owner, long group) {
    if (fault_here(false))
        return -1;
    return real().set_owner(fd, owner, group);
}

int faulty_set_mode(int fd, unsigned mode) {
    if (fault_here(false))
        return -1;
    return real().set_mode(fd, mode);
}

int faulty_access_at(int dir_fd, const char* name, int mode) {
    if (fault_here(false))
        return -1;
    return real().access_at(dir_fd, name, mode);
}

// The clock runs on by the pauses that returned at once, so that a wait still seems to last.
bool faulty_clock_now(long long& ns) {
    if (!real().clock_now(ns))
        return false;
    if (planned.instant_pauses)
        ns += static_cast<long long>(paused) * 1000000LL;
    return true;
}

// Cannot fail: counted as an operation all the same, so that plans stay in step with the calls.
long faulty_effective_user() {
    fault_here(false);
    return real().effective_user();
}

host_calls faulty_calls() {
    host_calls calls = real();
    calls.open = faulty_open;
    calls.openat = faulty_openat;
    calls.read = faulty_read;
    calls.write_all = faulty_write_all;
    calls.fsync = faulty_fsync;
    calls.syncfs = faulty_syncfs;
    calls.ftruncate = faulty_ftruncate;
    calls.lseek = faulty_lseek;
    calls.fstat = faulty_fstat;
    calls.stat = faulty_stat;
    calls.lstat = faulty_lstat;
    calls.close = faulty_close;
    calls.unlink = faulty_unlink;
    calls.unlinkat = faulty_unlinkat;
    calls.link_tmpfile = faulty_link_tmpfile;
    calls.rename_noreplace = faulty_rename_noreplace;
    calls.list_dir = faulty_list_dir;
    calls.pause = faulty_pause;
    calls.boot_id = faulty_boot_id;
    calls.rename_replace = faulty_rename_replace;
    calls.lock_file = faulty_lock_file;
    calls.pwrite_all = faulty_pwrite_all;
    calls.pread = faulty_pread;
    calls.read_lease = faulty_read_lease;
    calls.directory_writable = faulty_directory_writable;
    calls.identify = faulty_identify;
    calls.boot_time = faulty_boot_time;
    calls.set_owner = faulty_set_owner;
    calls.set_mode = faulty_set_mode;
    calls.clock_now = faulty_clock_now;
    calls.effective_user = faulty_effective_user;
    calls.access_at = faulty_access_at;
    calls.make_directory = faulty_make_directory;
    calls.move_noreplace = faulty_move_noreplace;
    return calls;
}

} // namespace

void set_fault_plan(const fault_plan& plan) {
    planned = plan;
    op_count = 0;
    paused = 0;
    for (auto& [key, file] : changed_files)
        ::close(file.handle);
    changed_files.clear();
    for (auto& [key, handle] : dir_handles)
        ::close(handle);
    dir_handles.clear();
    dir_changes.clear();
    files_remembered = 0;
    rewritten.reset();
    set_host_calls(faulty_calls());
}

bool parse_fault_plan(const std::string& text, fault_plan& plan) {
    fault_plan result;
    std::size_t colon = text.find(':');
    std::string number = text.substr(0, colon);
    if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos)
        return false;
    result.fail_at = std::stol(number);
    std::string kind = colon == std::string::npos ? "eio" : text.substr(colon + 1);
    if (kind == "eio") {
        result.error = EIO;
    } else if (kind == "enospc") {
        result.error = ENOSPC;
    } else if (kind == "short") {
        result.kind = fault_kind::short_write;
        result.error = ENOSPC;
    } else if (kind == "crash") {
        result.kind = fault_kind::crash;
    } else if (kind == "term") {
        result.kind = fault_kind::term;
    } else if (kind == "power") {
        result.kind = fault_kind::power;
    } else if (kind == "rewrite") {
        result.kind = fault_kind::rewrite;
    } else if (kind == "power-names") {
        result.kind = fault_kind::power_names;
    } else if (kind.compare(0, 13, "power-subset:") == 0 && kind.size() > 13 && kind.size() <= 13 + 18 &&
               kind.find_first_not_of("0123456789", 13) == std::string::npos) {
        result.kind = fault_kind::power_subset;
        result.seed = std::stoull(kind.substr(13));
    } else {
        return false;
    }
    plan = result;
    return true;
}

bool is_power_cut(fault_kind kind) {
    return kind == fault_kind::power || kind == fault_kind::power_names || kind == fault_kind::power_subset;
}

long host_op_count() {
    return op_count;
}

long paused_milliseconds() {
    return paused;
}

void cut_power() {
    const fault_kind kind = planned.kind;
    for (auto& [key, file] : changed_files) {
        unsigned long long ordinal = static_cast<unsigned long long>(file.ordinal);
        if (kind == fault_kind::power_subset && draw(planned.seed, 2 * ordinal + 1))
            continue; // its new content reached the disk
        if (kind == fault_kind::power_names &&
            draw(static_cast<unsigned long long>(planned.fail_at), ordinal))
            write_back_nul_filled(file.handle, file.durable);
        else
            write_back(file.handle, file.durable);
    }
    // Undone from the last change back, so that each finds its names as they were after it.
    for (std::size_t i = dir_changes.size(); kind != fault_kind::power_names && i-- > 0;)
        if (kind == fault_kind::power || !draw(planned.seed, 2 * static_cast<unsigned long long>(i)))
            undo_name_change(dir_changes[i]);
    for (;;)
        std::raise(SIGKILL);
}
