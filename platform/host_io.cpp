/*
 * Carries out file, process and clock requests through a table of function pointers. A host_
 * function forwards to the matching entry of current, which starts as a copy of posix_calls, the
 * table of the real_ functions that make the Linux calls. set_host_calls swaps the whole table,
 * and real_host_calls gives the built-in one to start from or forward to. The table is a plain
 * object without a lock, so it must be set while no other thread is making a host_ call.
 */
#include "platform/host_io.h"

#include "platform/file_identity.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

int real_open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags | O_CLOEXEC, mode);
}

int real_openat(int dir_fd, const char* name, int flags, mode_t mode) {
    return ::openat(dir_fd, name, flags | O_CLOEXEC, mode);
}

// A read cut off by a signal before any byte arrived is made again. A short count is passed on as
// it is, and 0 is the end of the file.
ssize_t real_read(int fd, void* data, size_t size) {
    for (;;) {
        ssize_t got = ::read(fd, data, size);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

ssize_t real_pread(int fd, void* data, size_t size, off_t offset) {
    for (;;) {
        ssize_t got = ::pread(fd, data, size, offset);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

// Writes all of `size` bytes, at `offset` or (when it is negative) at the file's position, retrying
// interrupted and short writes.
bool write_fully(int fd, const void* data, size_t size, off_t offset) {
    const char* rest = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t put = offset < 0 ? ::write(fd, rest, size) : ::pwrite(fd, rest, size, offset);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // Taking 0 as progress would loop for ever; ENOSPC gives the caller a reason, since the
        // call itself reported none.
        if (put == 0) {
            errno = ENOSPC;
            return false;
        }
        // With 10 bytes at offset 100 and a first write of 4, the next round writes 6 bytes at
        // 104.
        rest += put;
        size -= static_cast<size_t>(put);
        // A negative offset must stay as it is: -1 moved on by 4 would become 3 and send the rest
        // through pwrite to the wrong place.
        if (offset >= 0)
            offset += put;
    }
    return true;
}

bool real_write_all(int fd, const void* data, size_t size) {
    return write_fully(fd, data, size, -1);
}

int real_fsync(int fd) {
    return ::fsync(fd);
}

int real_syncfs(int fd) {
    return ::syncfs(fd);
}

int real_ftruncate(int fd, off_t length) {
    return ::ftruncate(fd, length);
}

off_t real_lseek(int fd, off_t offset, int whence) {
    return ::lseek(fd, offset, whence);
}

int real_fstat(int fd, struct stat* info) {
    return ::fstat(fd, info);
}

int real_stat(const char* path, struct stat* info) {
    return ::stat(path, info);
}

int real_lstat(const char* path, struct stat* info) {
    return ::lstat(path, info);
}

// Not repeated on EINTR: Linux has freed the descriptor by then, and a second close could hit a
// file another thread has just opened.
int real_close(int fd) {
    return ::close(fd);
}

int real_unlink(const char* path) {
    return ::unlink(path);
}

int real_unlinkat(int dir_fd, const char* name) {
    return ::unlinkat(dir_fd, name, 0);
}

int real_link_tmpfile(int fd, int dir_fd, const char* name) {
    // AT_EMPTY_PATH links the descriptor itself, saving a path walk through /proc for every file.
    // Kernels before 6.10 allow that only with CAP_DAC_READ_SEARCH (ENOENT otherwise); there the
    // /proc route, which works for everyone, is taken for the rest of the run.
    static std::atomic<bool> empty_path_refused{false};
    if (!empty_path_refused) {
        if (::linkat(fd, "", dir_fd, name, AT_EMPTY_PATH) == 0)
            return 0;
        if (errno != ENOENT && errno != EPERM)
            return -1;
        empty_path_refused = true;
    }
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    // The /proc entry is a symbolic link; without AT_SYMLINK_FOLLOW the call would try to link
    // that entry rather than the open file.
    return ::linkat(AT_FDCWD, proc_path, dir_fd, name, AT_SYMLINK_FOLLOW);
}

// A taken name fails with EEXIST on both routes. The fallback takes two steps, so for a moment the
// file is seen under both names with one link more.
int real_rename_noreplace(int dir_fd, const char* from, const char* to) {
    if (::renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // A file system without RENAME_NOREPLACE: a hard link refuses to replace just as well.
    if (::linkat(dir_fd, from, dir_fd, to, 0) != 0)
        return -1;
    ::unlinkat(dir_fd, from, 0);
    return 0;
}

int real_move_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
    if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // A file system without RENAME_NOREPLACE: a hard link refuses to replace just as well.
    if (::linkat(from_dir, from, to_dir, to, 0) != 0)
        return -1;
    ::unlinkat(from_dir, from, 0);
    return 0;
}

int real_make_directory(const char* path, unsigned mode) {
    return ::mkdir(path, static_cast<mode_t>(mode));
}

bool real_list_dir(const char* path, std::vector<host_io_entry>& entries) {
    entries.clear();
    DIR* dir = ::opendir(path);
    if (dir == nullptr)
        return false;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared again after each entry, since storing the name may have changed it.
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            entries.push_back(host_io_entry{name, entry->d_type});
        errno = 0;
    }
    // Taken before closedir, which may set errno itself.
    bool ok = errno == 0;
    ::closedir(dir);
    return ok;
}

long real_process_id() {
    return static_cast<long>(::getpid());
}

bool real_process_alive(long pid) {
    // kill gives 0 and negative numbers a meaning of their own (process groups, or every process),
    // so they must not reach it.
    if (pid <= 0)
        return false;
    // Signal 0 sends nothing and only checks; EPERM means the process exists but may not be
    // signalled by this one.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void real_pause(long milliseconds) {
    if (milliseconds <= 0)
        return;
    // 1500 ms becomes 1 s and 500000000 ns, as tv_nsec must stay below a second. A handled signal
    // ends the sleep early, and the rest is not slept.
    timespec wait{static_cast<time_t>(milliseconds / 1000), (milliseconds % 1000) * 1000 * 1000};
    ::nanosleep(&wait, nullptr);
}

bool real_boot_time(long long& seconds) {
    timespec now{};
    timespec up{};
    // CLOCK_BOOTTIME goes on counting while the machine is suspended; CLOCK_MONOTONIC does not,
    // and the result would move with each suspend.
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &up) != 0)
        return false;
    seconds = static_cast<long long>(now.tv_sec) - static_cast<long long>(up.tv_sec);
    // Borrows a second so that the result rounds down: 1000.2 less 300.7 is 699.5, and 700 becomes
    // 699.
    if (now.tv_nsec < up.tv_nsec)
        --seconds;
    return true;
}

bool real_boot_id(std::string& id) {
    id.clear();
    int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    char text[64];
    ssize_t got = fd >= 0 ? real_read(fd, text, sizeof text) : -1;
    if (fd >= 0)
        ::close(fd); // read only: nothing depends on the close
    if (got > 0) {
        id.assign(text, static_cast<size_t>(got));
        while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
            id.pop_back();
        if (!id.empty())
            return true;
    }
    // No /proc (a container, a chroot): the boot time, to the minute, names the boot. A clock set
    // while the machine runs moves it by as much, so it is rounded; a shift across a minute's edge
    // only makes the next run take a crash for a power cut (a batch delivered again, never lost).
    long long booted = 0;
    if (!real_boot_time(booted))
        return false;
    // Boot times 570 to 629 all give 10, and 630 gives 11.
    id = "boot-time-" + std::to_string((booted + 30) / 60);
    return true;
}

bool real_identify(int fd, file_identity& identity) {
    struct statx info {};
    // The empty path with AT_EMPTY_PATH asks about the descriptor itself, so a rename meanwhile
    // cannot lead to another file. Nothing is stored in identity until both this call and fstatfs
    // have succeeded.
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &info) != 0)
        return false;
    struct statfs volume {};
    if (::fstatfs(fd, &volume) != 0)
        return false;
    unsigned long long fsid = 0;
    static_assert(sizeof volume.f_fsid == 2 * sizeof(int));
    int halves[2];
    std::memcpy(halves, &volume.f_fsid, sizeof halves);
    // Each half is made unsigned before it is widened: halves 1 and -1 give 0x1ffffffff, while a
    // sign-extended -1 would set the upper 32 bits too and wipe out the first half.
    fsid = (static_cast<unsigned long long>(static_cast<unsigned>(halves[0])) << 32) |
           static_cast<unsigned>(halves[1]);
    // A file system that reports no id of its own: its device number is all there is.
    identity.volume =
        fsid != 0 ? fsid : (static_cast<unsigned long long>(info.stx_dev_major) << 32 | info.stx_dev_minor);
    identity.inode = info.stx_ino;
    auto ns = [](const statx_timestamp& t) {
        return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
    };
    // The mask says whether the file system supplied a birth time; 0 makes same_file leave it out
    // of the comparison.
    identity.birth_ns = (info.stx_mask & STATX_BTIME) != 0 ? ns(info.stx_btime) : 0;
    identity.size = static_cast<long long>(info.stx_size);
    identity.modified_ns = ns(info.stx_mtime);
    identity.changed_ns = ns(info.stx_ctime);
    identity.links = info.stx_nlink;
    return true;
}

// An owner or group of -1 turns into the all-ones id, which tells fchown to leave that one
// unchanged.
int real_set_owner(int fd, long owner, long group) {
    return ::fchown(fd, static_cast<uid_t>(owner), static_cast<gid_t>(group));
}

long real_effective_user() {
    return static_cast<long>(::geteuid());
}

int real_set_mode(int fd, unsigned mode) {
    return ::fchmod(fd, static_cast<mode_t>(mode));
}

// The name passes from the old file to the new in one step, so a reader finds one or the other;
// whoever has the old file open keeps it.
int real_rename_replace(int dir_fd, const char* from, const char* to) {
    return ::renameat(dir_fd, from, dir_fd, to);
}

// A flock belongs to the open file description: two separate opens of one file exclude each other
// even within this process, while duplicated descriptors share the lock.
int real_lock_file(int fd, bool wait) {
    for (;;) {
        if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0)
            return 0;
        if (errno != EINTR || !wait)
            return -1;
    }
}

bool real_pwrite_all(int fd, const void* data, size_t size, off_t offset) {
    return write_fully(fd, data, size, offset);
}

// The kernel refuses a read lease while the file is open for writing, and that refusal is how a
// caller learns of a writer.
int real_read_lease(int fd, bool take) {
    // A writer that opens the file while the lease is held breaks it, and the kernel tells the
    // holder with SIGIO, whose default is to end the process: the file is read and closed at once,
    // so the signal is not needed.
    static std::atomic<bool> signal_ignored{false};
    if (take && !signal_ignored) {
        ::signal(SIGIO, SIG_IGN);
        signal_ignored = true;
    }
    return ::fcntl(fd, F_SETLEASE, take ? F_RDLCK : F_UNLCK);
}

// Adding or removing an entry takes both write and search permission. AT_EACCESS judges by the
// effective ids, as the operation itself will be, and not by the real ids that faccessat uses by
// default.
bool real_directory_writable(int dir_fd) {
    return ::faccessat(dir_fd, ".", W_OK | X_OK, AT_EACCESS) == 0;
}

int real_access_at(int dir_fd, const char* name, int mode) {
    return ::faccessat(dir_fd, name, mode, AT_EACCESS);
}

bool real_clock_now(long long& ns) {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0)
        return false;
    ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    return true;
}

// Lifting the soft limit up to the hard one needs no privilege. True also covers a limit already
// at its top.
bool real_raise_open_files_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur == limit.rlim_max)
        return true;
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

constexpr host_calls posix_calls{
    .open = real_open,
    .openat = real_openat,
    .read = real_read,
    .write_all = real_write_all,
    .fsync = real_fsync,
    .syncfs = real_syncfs,
    .ftruncate = real_ftruncate,
    .lseek = real_lseek,
    .fstat = real_fstat,
    .stat = real_stat,
    .lstat = real_lstat,
    .close = real_close,
    .unlink = real_unlink,
    .unlinkat = real_unlinkat,
    .link_tmpfile = real_link_tmpfile,
    .rename_noreplace = real_rename_noreplace,
    .list_dir = real_list_dir,
    .process_id = real_process_id,
    .process_alive = real_process_alive,
    .pause = real_pause,
    .boot_id = real_boot_id,
    .rename_replace = real_rename_replace,
    .lock_file = real_lock_file,
    .pwrite_all = real_pwrite_all,
    .pread = real_pread,
    .read_lease = real_read_lease,
    .directory_writable = real_directory_writable,
    .identify = real_identify,
    .boot_time = real_boot_time,
    .set_owner = real_set_owner,
    .set_mode = real_set_mode,
    .effective_user = real_effective_user,
    .clock_now = real_clock_now,
    .raise_open_files_limit = real_raise_open_files_limit,
    .access_at = real_access_at,
    .make_directory = real_make_directory,
    .move_noreplace = real_move_noreplace,
};

host_calls current = posix_calls;

} // namespace

const host_calls& real_host_calls() {
    return posix_calls;
}

// The table is copied, so the caller's own may go away afterwards, but what its entries point to
// must stay valid.
void set_host_calls(const host_calls& calls) {
    current = calls;
}

int host_open(const char* path, int flags, mode_t mode) {
    return current.open(path, flags, mode);
}

int host_openat(int dir_fd, const char* name, int flags, mode_t mode) {
    return current.openat(dir_fd, name, flags, mode);
}

ssize_t host_read(int fd, void* data, size_t size) {
    return current.read(fd, data, size);
}

bool host_write_all(int fd, const void* data, size_t size) {
    return current.write_all(fd, data, size);
}

int host_fsync(int fd) {
    return current.fsync(fd);
}

int host_syncfs(int fd) {
    return current.syncfs(fd);
}

int host_ftruncate(int fd, off_t length) {
    return current.ftruncate(fd, length);
}

off_t host_lseek(int fd, off_t offset, int whence) {
    return current.lseek(fd, offset, whence);
}

int host_fstat(int fd, struct stat* info) {
    return current.fstat(fd, info);
}

int host_stat(const char* path, struct stat* info) {
    return current.stat(path, info);
}

int host_lstat(const char* path, struct stat* info) {
    return current.lstat(path, info);
}

int host_close(int fd) {
    return current.close(fd);
}

int host_unlink(const char* path) {
    return current.unlink(path);
}

int host_unlinkat(int dir_fd, const char* name) {
    return current.unlinkat(dir_fd, name);
}

int host_link_tmpfile(int fd, int dir_fd, const char* name) {
    return current.link_tmpfile(fd, dir_fd, name);
}

int host_move_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
    return current.move_noreplace(from_dir, from, to_dir, to);
}

int host_make_directory(const char* path, unsigned mode) {
    return current.make_directory(path, mode);
}

int host_rename_noreplace(int dir_fd, const char* from, const char* to) {
    return current.rename_noreplace(dir_fd, from, to);
}

bool host_list_dir(const char* path, std::vector<host_io_entry>& entries) {
    return current.list_dir(path, entries);
}

long host_process_id() {
    return current.process_id();
}

bool host_process_alive(long pid) {
    return current.process_alive(pid);
}

void host_pause(long milliseconds) {
    current.pause(milliseconds);
}

bool host_boot_id(std::string& id) {
    return current.boot_id(id);
}

int host_rename_replace(int dir_fd, const char* from, const char* to) {
    return current.rename_replace(dir_fd, from, to);
}

int host_lock_file(int fd, bool wait) {
    return current.lock_file(fd, wait);
}

// The built-in entry takes a negative offset to mean the file's position, as write_all does.
bool host_pwrite_all(int fd, const void* data, size_t size, off_t offset) {
    return current.pwrite_all(fd, data, size, offset);
}

ssize_t host_pread(int fd, void* data, size_t size, off_t offset) {
    return current.pread(fd, data, size, offset);
}

int host_read_lease(int fd, bool take) {
    return current.read_lease(fd, take);
}

bool host_directory_writable(int dir_fd) {
    return current.directory_writable(dir_fd);
}

// real_boot_id calls real_boot_time directly, so a replaced boot_time entry does not change the id
// its fallback makes.
bool host_boot_time(long long& seconds) {
    return current.boot_time(seconds);
}

bool host_identify(int fd, file_identity& identity) {
    return current.identify(fd, identity);
}

int host_set_owner(int fd, long owner, long group) {
    return current.set_owner(fd, owner, group);
}

int host_set_mode(int fd, unsigned mode) {
    return current.set_mode(fd, mode);
}

long host_effective_user() {
    return current.effective_user();
}

bool host_clock_now(long long& ns) {
    return current.clock_now(ns);
}

bool host_raise_open_files_limit() {
    return current.raise_open_files_limit();
}

// The built-in entry judges by the effective ids and follows a symbolic link, so the answer is
// about the link's target.
int host_access_at(int dir_fd, const char* name, int mode) {
    return current.access_at(dir_fd, name, mode);
}
