#include "platform/host_io.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

fault_plan planned;
long op_count = 0;

// Counts one operation; true when this one is the planned fault (errno then set).
// A planned crash never returns: the process dies as it would on a power cut, with no clean-up.
bool fault_here(bool writes) {
    ++op_count;
    if (planned.fail_at == 0 || op_count != planned.fail_at)
        return false;
    if (planned.kind == fault_kind::crash)
        std::raise(SIGKILL);
    if (planned.kind == fault_kind::short_write && writes)
        return true; // the caller writes part of its data, then fails
    errno = planned.error != 0 ? planned.error : EIO;
    return true;
}

} // namespace

void set_fault_plan(const fault_plan& plan) {
    planned = plan;
    op_count = 0;
}

long host_op_count() {
    return op_count;
}

bool parse_fault_plan(const std::string& text, fault_plan& plan) {
    fault_plan result;
    std::size_t colon = text.find(':');
    std::string number = text.substr(0, colon);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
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
    } else {
        return false;
    }
    plan = result;
    return true;
}

int host_open(const char* path, int flags, mode_t mode) {
    if (fault_here(false))
        return -1;
    return ::open(path, flags | O_CLOEXEC, mode);
}

int host_openat(int dir_fd, const char* name, int flags, mode_t mode) {
    if (fault_here(false))
        return -1;
    if (planned.no_unnamed_files && (flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return ::openat(dir_fd, name, flags | O_CLOEXEC, mode);
}

ssize_t host_read(int fd, void* data, size_t size) {
    if (fault_here(false))
        return -1;
    for (;;) {
        ssize_t got = ::read(fd, data, size);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

bool host_write_all(int fd, const void* data, size_t size) {
    const char* rest = static_cast<const char*>(data);
    if (fault_here(true)) {
        if (planned.kind != fault_kind::short_write)
            return false;
        // A short write: part of the data reaches the file, then the disk is full.
        if (size > 1 && ::write(fd, rest, size / 2) < 0)
            return false;
        errno = ENOSPC;
        return false;
    }
    while (size > 0) {
        ssize_t put = ::write(fd, rest, size);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (put == 0) {
            errno = ENOSPC;
            return false;
        }
        rest += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

int host_fsync(int fd) {
    if (fault_here(false))
        return -1;
    return ::fsync(fd);
}

int host_syncfs(int fd) {
    if (fault_here(false))
        return -1;
    return ::syncfs(fd);
}

int host_ftruncate(int fd, off_t length) {
    if (fault_here(false))
        return -1;
    return ::ftruncate(fd, length);
}

off_t host_lseek(int fd, off_t offset, int whence) {
    if (fault_here(false))
        return -1;
    return ::lseek(fd, offset, whence);
}

int host_fstat(int fd, struct stat* info) {
    if (fault_here(false))
        return -1;
    return ::fstat(fd, info);
}

int host_stat(const char* path, struct stat* info) {
    if (fault_here(false))
        return -1;
    return ::stat(path, info);
}

int host_lstat(const char* path, struct stat* info) {
    if (fault_here(false))
        return -1;
    return ::lstat(path, info);
}

int host_close(int fd) {
    if (fault_here(false)) {
        ::close(fd); // the descriptor is gone either way, as with a real failed close
        return -1;
    }
    return ::close(fd);
}

int host_unlink(const char* path) {
    if (fault_here(false))
        return -1;
    return ::unlink(path);
}

int host_unlinkat(int dir_fd, const char* name) {
    if (fault_here(false))
        return -1;
    return ::unlinkat(dir_fd, name, 0);
}

int host_link_tmpfile(int fd, int dir_fd, const char* name) {
    if (fault_here(false))
        return -1;
    // AT_EMPTY_PATH links the descriptor itself, saving a path walk through /proc for every file.
    // Kernels before 6.10 allow that only with CAP_DAC_READ_SEARCH (ENOENT otherwise); there the
    // /proc route, which works for everyone, is taken for the rest of the run.
    static bool empty_path_refused = false;
    if (!empty_path_refused) {
        if (::linkat(fd, "", dir_fd, name, AT_EMPTY_PATH) == 0)
            return 0;
        if (errno != ENOENT && errno != EPERM)
            return -1;
        empty_path_refused = true;
    }
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, proc_path, dir_fd, name, AT_SYMLINK_FOLLOW);
}

int host_rename_noreplace(int dir_fd, const char* from, const char* to) {
    if (fault_here(false))
        return -1;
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

int host_rename_replace(int dir_fd, const char* from, const char* to) {
    if (fault_here(false))
        return -1;
    return ::renameat(dir_fd, from, dir_fd, to);
}

int host_lock_file(int fd, bool wait) {
    if (fault_here(false))
        return -1;
    for (;;) {
        if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

bool host_list_dir(const char* path, std::vector<dir_entry>& entries) {
    entries.clear();
    if (fault_here(false))
        return false;
    DIR* dir = ::opendir(path);
    if (dir == nullptr)
        return false;
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            entries.push_back(dir_entry{name, entry->d_type});
        errno = 0;
    }
    bool ok = errno == 0;
    ::closedir(dir);
    return ok;
}

void host_pause(long milliseconds) {
    timespec wait{milliseconds / 1000, (milliseconds % 1000) * 1000 * 1000};
    while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

long host_process_id() {
    return static_cast<long>(::getpid());
}

bool host_process_alive(long pid) {
    if (pid <= 0)
        return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}
