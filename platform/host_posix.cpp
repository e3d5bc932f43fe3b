// The host on POSIX systems (Linux first): descriptors, openat and friends relative to an open
// directory, renameat2 without replace, O_TMPFILE for unnamed files, flock for locks, read leases
// for "still being written".
#include "platform/host.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <utility>

namespace {

int posix_open(const char* path, int flags, mode_t mode = 0) {
    return ::open(path, flags | O_CLOEXEC, mode);
}

int posix_openat(int dir_fd, const char* name, int flags, mode_t mode = 0) {
    return ::openat(dir_fd, name, flags | O_CLOEXEC, mode);
}

ssize_t posix_read(int fd, void* data, size_t size) {
    for (;;) {
        ssize_t got = ::read(fd, data, size);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

ssize_t posix_pread(int fd, void* data, size_t size, off_t offset) {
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
        if (put == 0) {
            errno = ENOSPC;
            return false;
        }
        rest += put;
        size -= static_cast<size_t>(put);
        if (offset >= 0)
            offset += put;
    }
    return true;
}

int posix_link_tmpfile(int fd, int dir_fd, const char* name) {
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
    return ::linkat(AT_FDCWD, proc_path, dir_fd, name, AT_SYMLINK_FOLLOW);
}

int posix_move_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
    if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // A file system without RENAME_NOREPLACE: a hard link refuses to replace just as well. The
    // old name must go too, or the file would stand under both (a mailbox taken and still there
    // would be delivered twice): where it cannot, the new name is taken back.
    if (::linkat(from_dir, from, to_dir, to, 0) != 0)
        return -1;
    if (::unlinkat(from_dir, from, 0) != 0) {
        int error = errno;
        ::unlinkat(to_dir, to, 0);
        errno = error;
        return -1;
    }
    return 0;
}

bool posix_process_alive(long pid) {
    if (pid <= 0)
        return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void posix_pause(long milliseconds) {
    if (milliseconds <= 0)
        return;
    timespec wait{static_cast<time_t>(milliseconds / 1000), (milliseconds % 1000) * 1000 * 1000};
    ::nanosleep(&wait, nullptr);
}

bool posix_boot_time(long long& seconds) {
    timespec now{};
    timespec up{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &up) != 0)
        return false;
    seconds = static_cast<long long>(now.tv_sec) - static_cast<long long>(up.tv_sec);
    if (now.tv_nsec < up.tv_nsec)
        --seconds;
    return true;
}

bool posix_boot_id(std::string& id) {
    id.clear();
    int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    char text[64];
    ssize_t got = fd >= 0 ? posix_read(fd, text, sizeof text) : -1;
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
    if (!posix_boot_time(booted))
        return false;
    id = "boot-time-" + std::to_string((booted + 30) / 60);
    return true;
}

// The file system ids of the devices seen, never destroyed: identities are still asked for while
// the process ends.
std::mutex& volume_guard() {
    static std::mutex& guard = *new std::mutex;
    return guard;
}
std::vector<std::pair<unsigned long long, unsigned long long>>& known_volumes() { // device, volume
    static auto& known = *new std::vector<std::pair<unsigned long long, unsigned long long>>;
    return known;
}

// The volume of a device already asked for (false when it has not been).
bool known_volume(unsigned major_number, unsigned minor_number, unsigned long long& volume) {
    unsigned long long device = static_cast<unsigned long long>(major_number) << 32 | minor_number;
    std::lock_guard<std::mutex> held(volume_guard());
    for (const auto& [seen, known] : known_volumes())
        if (seen == device) {
            volume = known;
            return true;
        }
    return false;
}

// The file system's own id for a device, asked of the host once per device and run: a file's
// identity is then one statx. `probe` is a descriptor or path on that file system.
unsigned long long volume_of_device(unsigned major_number, unsigned minor_number, int probe_fd,
                                    const char* probe_path) {
    unsigned long long device = static_cast<unsigned long long>(major_number) << 32 | minor_number;
    if (unsigned long long volume = 0; known_volume(major_number, minor_number, volume))
        return volume;
    struct statfs info {};
    int got = probe_path != nullptr ? ::statfs(probe_path, &info) : ::fstatfs(probe_fd, &info);
    if (got != 0)
        return device; // not kept: asked again next time
    int halves[2];
    static_assert(sizeof info.f_fsid == sizeof halves);
    std::memcpy(halves, &info.f_fsid, sizeof halves);
    unsigned long long fsid = (static_cast<unsigned long long>(static_cast<unsigned>(halves[0])) << 32) |
                              static_cast<unsigned>(halves[1]);
    // A file system that reports no id of its own: its device number is all there is.
    unsigned long long volume = fsid != 0 ? fsid : device;
    std::lock_guard<std::mutex> held(volume_guard());
    known_volumes().emplace_back(device, volume);
    return volume;
}

file_kind kind_of(mode_t mode);

void fill_from_statx(const struct statx& info, file_identity& identity) {
    auto ns = [](const statx_timestamp& t) {
        return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
    };
    identity = file_identity{};
    identity.inode = info.stx_ino;
    identity.birth_ns = (info.stx_mask & STATX_BTIME) != 0 ? ns(info.stx_btime) : 0;
    identity.size = static_cast<long long>(info.stx_size);
    identity.modified_ns = ns(info.stx_mtime);
    identity.changed_ns = ns(info.stx_ctime);
    identity.links = info.stx_nlink;
    identity.kind = kind_of(static_cast<mode_t>(info.stx_mode));
    identity.owner = static_cast<long>(info.stx_uid);
    identity.group = static_cast<long>(info.stx_gid);
    identity.mode = static_cast<unsigned>(info.stx_mode) & 07777u;
}

// One statx of a descriptor (`path` empty) or of `path` relative to it, and the volume from the
// cache: the whole identity in one call.
bool posix_identify(int fd, const char* path, bool follow_links, file_identity& identity) {
    struct statx info {};
    int flags = AT_STATX_SYNC_AS_STAT | (path[0] == '\0' ? AT_EMPTY_PATH : 0) |
                (follow_links ? 0 : AT_SYMLINK_NOFOLLOW);
    if (::statx(fd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &info) != 0)
        return false;
    fill_from_statx(info, identity);
    // A symbolic link's own file system is its directory's: asked through the directory.
    std::string probe;
    if (path[0] != '\0') {
        probe = (info.stx_mode & S_IFMT) == S_IFLNK ? directory_of(path) : std::string(path);
        if (probe.empty())
            probe.push_back('.'); // not `= "."`: GCC 12 warns there of an overlap that cannot happen
    }
    identity.volume = volume_of_device(info.stx_dev_major, info.stx_dev_minor, fd,
                                       path[0] == '\0' ? nullptr : probe.c_str());
    return true;
}

int posix_lock_file(int fd, bool wait) {
    for (;;) {
        if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0)
            return 0;
        if (errno != EINTR || !wait)
            return -1;
    }
}

int posix_read_lease(int fd, bool take) {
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

bool posix_directory_writable(int dir_fd) {
    return ::faccessat(dir_fd, ".", W_OK | X_OK, AT_EACCESS) == 0;
}

int posix_access_at(int dir_fd, const char* name, int mode) {
    return ::faccessat(dir_fd, name, mode, AT_EACCESS);
}

bool posix_clock_now(long long& ns) {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0)
        return false;
    ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    return true;
}

unsigned long posix_raise_open_files_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    rlim_t raised = limit.rlim_max;
    if (limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 && ::getrlimit(RLIMIT_NOFILE, &limit) == 0)
            raised = limit.rlim_cur;
    }
    if (raised == RLIM_INFINITY || raised > std::numeric_limits<unsigned long>::max())
        return std::numeric_limits<unsigned long>::max();
    return static_cast<unsigned long>(raised);
}

outcome from_errno(int error) {
    switch (error) {
    case 0:
        return {outcome_kind::ok, 0};
    case EEXIST:
    case ENOTEMPTY:
        return {outcome_kind::exists, error};
    case ENOENT:
    case ENOTDIR:
        return {outcome_kind::missing, error};
    case EWOULDBLOCK:
    case EBUSY:
    case ETXTBSY:
        return {outcome_kind::busy, error};
    case EACCES:
    case EPERM:
    case EROFS:
        return {outcome_kind::denied, error};
    case EISDIR:
    case ELOOP:
    case ENXIO:
    case ENODEV:
        return {outcome_kind::not_a_file, error};
    case ENOSPC:
    case EDQUOT:
        return {outcome_kind::no_space, error};
    default:
        return {outcome_kind::failed, error};
    }
}

outcome last_error() {
    return from_errno(errno != 0 ? errno : EIO);
}

outcome ok() {
    return {};
}

int fd_of(const host_file& file) {
    return static_cast<int>(file.handle);
}

int dir_fd_of(const open_directory& dir) {
    return dir.file ? fd_of(dir.file) : AT_FDCWD;
}

const char* where(const std::string& path) {
    return path.empty() ? "." : path.c_str();
}

file_kind kind_of(mode_t mode) {
    if (S_ISREG(mode))
        return file_kind::regular;
    if (S_ISDIR(mode))
        return file_kind::directory;
    if (S_ISLNK(mode))
        return file_kind::link;
    return file_kind::other;
}

// A descriptor held within one intent: closed here rather than through the_host(), so that a
// wrapper in front of this host sees the intent once.
struct local_fd {
    int fd;
    explicit local_fd(int opened) : fd(opened) {}
    local_fd(const local_fd&) = delete;
    local_fd& operator=(const local_fd&) = delete;
    ~local_fd() {
        if (fd >= 0)
            ::close(fd);
    }
    host_file release() { return host_file(std::exchange(fd, -1)); }
    outcome close() { return ::close(std::exchange(fd, -1)) == 0 ? ok() : last_error(); }
};

// The full identity of an open descriptor.
outcome identify_fd(int fd, file_identity& identity) {
    return posix_identify(fd, "", true, identity) ? ok() : last_error();
}

// DOS opens files only: a directory, pipe or device that an open reached is not_a_file.
outcome require_regular(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return last_error();
    if (!S_ISREG(info.st_mode))
        return {outcome_kind::not_a_file, S_ISDIR(info.st_mode) ? EISDIR : EINVAL};
    return ok();
}

// Opens for reading and checks that what was opened is a regular file; takes the read lease
// where a writer must be kept out.
outcome finish_read_open(int fd, host_file& file, read_share share) {
    if (fd < 0)
        return last_error();
    local_fd opened(fd);
    if (outcome regular = require_regular(fd); !regular)
        return regular;
    if (share == read_share::no_writer && posix_read_lease(fd, true) != 0) {
        // Refused exactly while another process has the file open for writing.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return {outcome_kind::busy, errno};
        return {outcome_kind::failed, errno}; // leases cannot be had here: the caller falls back
    }
    file = opened.release();
    return ok();
}

int read_flags(bool follow_links) {
    return O_RDONLY | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
}

// Writes the small file's new content in place: for a file whose owner this account could not
// give back if it replaced it. Only the very file found, and only while it has just the one name.
outcome write_in_place(open_directory& dir, const std::string& name, const file_identity& found,
                       std::string_view content) {
    int fd = posix_openat(dir_fd_of(dir), name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return last_error();
    local_fd file(fd);
    file_identity now{};
    outcome result = identify_fd(fd, now);
    if (result && (now.kind != file_kind::regular || !same_file(now, found) || now.links != 1))
        result = {outcome_kind::failed, EMLINK}; // replaced since, or a second name: never written through
    if (result && !(write_fully(fd, content.data(), content.size(), 0) &&
                    ::ftruncate(fd, static_cast<off_t>(content.size())) == 0 && ::fsync(fd) == 0))
        result = last_error();
    outcome closed = file.close();
    return result ? closed : result;
}

struct posix_host final : host {
    outcome open_read(const std::string& path, host_file& file, read_share share,
                      bool follow_links) override {
        return finish_read_open(posix_open(path.c_str(), read_flags(follow_links)), file, share);
    }

    outcome open_read_in(const open_directory& dir, const std::string& name, host_file& file,
                         read_share share, bool follow_links) override {
        return finish_read_open(posix_openat(dir_fd_of(dir), name.c_str(), read_flags(follow_links)), file,
                                share);
    }

    outcome open_write(const std::string& path, host_file& file, write_open how, unsigned mode) override {
        int flags = O_NOFOLLOW | O_NONBLOCK;
        switch (how) {
        case write_open::existing:
            flags |= O_RDWR;
            break;
        case write_open::append:
            flags |= O_WRONLY | O_CREAT | O_APPEND;
            break;
        case write_open::fresh:
            flags |= O_WRONLY | O_CREAT | O_TRUNC;
            break;
        case write_open::create:
            flags |= O_RDWR | O_CREAT | O_EXCL;
            break;
        }
        int fd = posix_open(path.c_str(), flags, static_cast<mode_t>(mode));
        if (fd < 0)
            return last_error();
        local_fd opened(fd);
        if (outcome regular = require_regular(fd); !regular)
            return regular;
        // Back to blocking writes: O_NONBLOCK was only there so that a FIFO could not hold the open.
        int status = ::fcntl(fd, F_GETFL);
        if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0)
            return last_error();
        file = opened.release();
        return ok();
    }

    outcome read(const host_file& file, void* data, std::size_t size, long long offset,
                 std::size_t& got) override {
        got = 0;
        for (;;) {
            ssize_t n = offset < 0 ? posix_read(fd_of(file), data, size)
                                   : posix_pread(fd_of(file), data, size, static_cast<off_t>(offset));
            if (n >= 0) {
                got = static_cast<std::size_t>(n);
                return ok();
            }
            if (errno != EINTR)
                return last_error();
        }
    }

    outcome write(const host_file& file, const void* data, std::size_t size, long long offset) override {
        bool written = offset < 0 ? write_fully(fd_of(file), data, size, -1)
                                  : write_fully(fd_of(file), data, size, static_cast<off_t>(offset));
        return written ? ok() : last_error();
    }

    outcome truncate(const host_file& file, long long size) override {
        return ::ftruncate(fd_of(file), static_cast<off_t>(size)) == 0 ? ok() : last_error();
    }

    outcome flush(const host_file& file) override { return ::fsync(fd_of(file)) == 0 ? ok() : last_error(); }

    outcome close(host_file& file) override {
        if (!file)
            return ok();
        int fd = fd_of(file);
        file.handle = no_handle;
        return ::close(fd) == 0 ? ok() : last_error();
    }

    outcome identify(const host_file& file, file_identity& identity) override {
        return identify_fd(fd_of(file), identity);
    }

    outcome identify_path(const std::string& path, file_identity& identity, bool follow_links) override {
        return posix_identify(AT_FDCWD, where(path), follow_links, identity) ? ok() : last_error();
    }

    outcome identify_in(const open_directory& dir, const std::string& name,
                        file_identity& identity) override {
        // One statx by name where its file system is known already (its directory's, as a rule);
        // a symbolic link, or anything else, as an open of the name (never followed) finds it.
        struct statx info {};
        unsigned long long volume = 0;
        if (::statx(dir_fd_of(dir), name.c_str(), AT_STATX_SYNC_AS_STAT | AT_SYMLINK_NOFOLLOW,
                    STATX_BASIC_STATS | STATX_BTIME, &info) == 0 &&
            !S_ISLNK(info.stx_mode) && known_volume(info.stx_dev_major, info.stx_dev_minor, volume)) {
            fill_from_statx(info, identity);
            identity.volume = volume;
            return ok();
        }
        int fd = posix_openat(dir_fd_of(dir), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            return last_error();
        local_fd opened(fd);
        return identify_fd(fd, identity);
    }

    outcome open_dir(const std::string& path, open_directory& dir) override {
        dir.path = as_directory(path);
        dir.file = host_file{};
        int fd = posix_open(where(dir.path), O_RDONLY | O_DIRECTORY);
        // A directory we may write to but not read (a drop box) still takes new files by name.
        if (fd < 0 && errno == EACCES)
            fd = posix_open(where(dir.path), O_PATH | O_DIRECTORY);
        if (fd < 0)
            return last_error();
        dir.file = host_file(fd);
        return ok();
    }

    outcome list_each(const std::string& path,
                      const std::function<void(::dir_entry& entry)>& visit) override {
        DIR* dir = ::opendir(where(path));
        if (dir == nullptr)
            return last_error();
        ::dir_entry entry;
        errno = 0;
        while (dirent* found = ::readdir(dir)) {
            if (found->d_name[0] == '.' &&
                (found->d_name[1] == '\0' || (found->d_name[1] == '.' && found->d_name[2] == '\0'))) {
                errno = 0;
                continue;
            }
            entry.name.assign(found->d_name);
            entry.kind = entry_kind_of(found->d_type);
            visit(entry);
            errno = 0;
        }
        outcome result = errno == 0 ? ok() : last_error();
        ::closedir(dir);
        return result;
    }

    outcome make_directory(const std::string& path, unsigned mode) override {
        return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 ? ok() : last_error();
    }

    bool directory_writable(const open_directory& dir) override {
        return posix_directory_writable(dir_fd_of(dir));
    }

    outcome may_use(const std::string& path, access_kind kind) override {
        int mode = F_OK;
        switch (kind) {
        case access_kind::exists:
            mode = F_OK;
            break;
        case access_kind::read:
            mode = R_OK;
            break;
        case access_kind::write:
            mode = W_OK;
            break;
        case access_kind::search:
            mode = X_OK;
            break;
        case access_kind::write_and_search:
            mode = W_OK | X_OK;
            break;
        }
        return posix_access_at(AT_FDCWD, where(path), mode) == 0 ? ok() : last_error();
    }

    outcome create_new(open_directory& dir, const std::string& name, unsigned mode,
                       host_file& file) override {
        int fd = posix_openat(dir_fd_of(dir), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW,
                              static_cast<mode_t>(mode));
        if (fd < 0)
            return last_error();
        file = host_file(fd);
        return ok();
    }

    outcome begin_file(open_directory& dir, pending_file& file, unsigned mode) override {
        file = pending_file{};
        int fd = posix_openat(dir_fd_of(dir), ".", O_WRONLY | O_TMPFILE, static_cast<mode_t>(mode));
        if (fd >= 0) {
            file.file = host_file(fd);
            return ok();
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
            return last_error();
        // No unnamed files on this file system: a hidden name that no reader picks up.
        if (!dir.stale_cleared)
            clear_stale_temporaries(dir);
        static std::atomic<unsigned> serial{0};
        file.temp_name =
            dir.temp_prefix + std::to_string(process_id()) + "-" + std::to_string(++serial) + ".tmp";
        fd = posix_openat(dir_fd_of(dir), file.temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                          static_cast<mode_t>(mode));
        if (fd < 0) {
            file.temp_name.clear();
            return last_error();
        }
        file.file = host_file(fd);
        return ok();
    }

    outcome publish(open_directory& dir, pending_file& file, const host_file& written,
                    const std::string& name) override {
        if (file.temp_name.empty())
            return posix_link_tmpfile(fd_of(written), dir_fd_of(dir), name.c_str()) == 0 ? ok()
                                                                                         : last_error();
        if (posix_move_noreplace(dir_fd_of(dir), file.temp_name.c_str(), dir_fd_of(dir), name.c_str()) != 0)
            return last_error();
        file.temp_name.clear();
        return ok();
    }

    void abandon(open_directory& dir, pending_file& file) override {
        close(file.file);
        if (!file.temp_name.empty())
            ::unlinkat(dir_fd_of(dir), file.temp_name.c_str(),
                       0); // a leftover is hidden and cleared next run
        file.temp_name.clear();
    }

    outcome move(open_directory& from_dir, const std::string& from, open_directory& to_dir,
                 const std::string& to) override {
        return posix_move_noreplace(dir_fd_of(from_dir), from.c_str(), dir_fd_of(to_dir), to.c_str()) == 0
                   ? ok()
                   : last_error();
    }

    outcome replace_small_file(open_directory& dir, const std::string& name, std::string_view content,
                               unsigned mode, second_names links) override {
        file_identity found{};
        outcome seen = identify_path(dir.path + name, found, false);
        bool exists = static_cast<bool>(seen);
        if (!exists && seen.kind != outcome_kind::missing)
            return seen;
        if (exists && found.kind != file_kind::regular)
            return {outcome_kind::not_a_file, EINVAL};
        file_identity directory{};
        bool directory_known = static_cast<bool>(identify(dir.file, directory));
        long owner = -1;
        long group = -1;
        if (exists) {
            owner = found.owner;
            group = found.group;
            mode = found.mode;
        } else if (directory_known) {
            owner = privileged() ? directory.owner : -1;
            group = directory.group;
        }
        bool single = !exists || found.links == 1;
        if (!single && links == second_names::refused)
            return {outcome_kind::failed, EMLINK};
        long user = static_cast<long>(::geteuid());
        if (exists && user != 0 && owner != user) {
            if (single)
                return write_in_place(dir, name, found, content);
            return {outcome_kind::failed, EMLINK}; // neither written through nor replaced under another owner
        }
        std::string temp = dir.temp_prefix + std::to_string(process_id()) + "-replace.tmp";
        // Its name is easily foreseen: whatever already has it (a FIFO, a hard link to another
        // file) is removed and the file created anew, never opened.
        const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
        int fd = posix_openat(dir_fd_of(dir), temp.c_str(), flags, 0600);
        if (fd < 0 && errno == EEXIST && ::unlinkat(dir_fd_of(dir), temp.c_str(), 0) == 0)
            fd = posix_openat(dir_fd_of(dir), temp.c_str(), flags, 0600);
        if (fd < 0)
            return last_error();
        local_fd file(fd);
        bool kept = ::fchown(fd, static_cast<uid_t>(owner), static_cast<gid_t>(group)) == 0 || !exists;
        if (!kept && single) { // a group this account is not in
            file.close();
            ::unlinkat(dir_fd_of(dir), temp.c_str(), 0);
            return write_in_place(dir, name, found, content);
        }
        outcome result = kept ? ok() : outcome{outcome_kind::failed, EMLINK};
        if (result && !(::fchmod(fd, static_cast<mode_t>(mode)) == 0 &&
                        write_fully(fd, content.data(), content.size(), -1) && ::fsync(fd) == 0))
            result = last_error();
        outcome closed = file.close();
        if (result && !closed)
            result = closed;
        if (result && ::renameat(dir_fd_of(dir), temp.c_str(), dir_fd_of(dir), name.c_str()) == 0)
            return ok();
        if (result)
            result = last_error();
        ::unlinkat(dir_fd_of(dir), temp.c_str(), 0);
        return result;
    }

    outcome remove(open_directory& dir, const std::string& name) override {
        return ::unlinkat(dir_fd_of(dir), name.c_str(), 0) == 0 ? ok() : last_error();
    }

    outcome remove_path(const std::string& path) override {
        return ::unlink(path.c_str()) == 0 ? ok() : last_error();
    }

    outcome make_durable(open_directory& dir) override {
        if (dir.file && ::fsync(fd_of(dir.file)) == 0)
            return ok();
        // A directory opened only for lookups (written, not read) cannot be flushed itself:
        // the whole file system is, which takes its entries with it. Linux takes no syncfs on
        // such a descriptor (O_PATH) either: then every file system is flushed.
        if (dir.file && errno == EBADF) {
            if (::syncfs(fd_of(dir.file)) == 0)
                return ok();
            if (errno == EBADF) {
                ::sync();
                return ok();
            }
        }
        if (!dir.file)
            errno = EBADF;
        return last_error();
    }

    outcome flush_file_system(open_directory& dir) override {
        if (!dir.file)
            return {outcome_kind::failed, EBADF};
        if (::syncfs(fd_of(dir.file)) != 0)
            return last_error();
        return make_durable(dir);
    }

    outcome set_owner(const host_file& file, long owner, long group) override {
        return ::fchown(fd_of(file), static_cast<uid_t>(owner), static_cast<gid_t>(group)) == 0
                   ? ok()
                   : last_error();
    }

    outcome set_mode(const host_file& file, unsigned mode) override {
        return ::fchmod(fd_of(file), static_cast<mode_t>(mode)) == 0 ? ok() : last_error();
    }

    bool privileged() override { return static_cast<long>(::geteuid()) == 0; }

    long effective_user() override { return static_cast<long>(::geteuid()); }

    outcome lock(const host_file& file, lock_wait wait) override {
        return posix_lock_file(fd_of(file), wait == lock_wait::yes) == 0 ? ok() : last_error();
    }

    outcome lock_directory(const open_directory& dir, host_file& held, lock_wait wait) override {
        // The directory itself takes the lock: nothing is created in it.
        int fd = posix_open(where(dir.path), O_RDONLY | O_DIRECTORY);
        if (fd < 0)
            return last_error();
        local_fd opened(fd);
        if (posix_lock_file(fd, wait == lock_wait::yes) != 0)
            return last_error();
        held = opened.release();
        return ok();
    }

    outcome map_shared(const host_file& file, std::size_t size, shared_mapping& mapping) override {
        struct stat info {};
        if (::fstat(fd_of(file), &info) != 0)
            return last_error();
        if (static_cast<unsigned long long>(info.st_size) < size &&
            ::ftruncate(fd_of(file), static_cast<off_t>(size)) != 0)
            return last_error();
        void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_of(file), 0);
        if (at == MAP_FAILED)
            return last_error();
        unmap(mapping);
        mapping.data = static_cast<char*>(at);
        mapping.size = size;
        return ok();
    }

    outcome flush_mapping(const shared_mapping& mapping) override {
        if (mapping.data == nullptr)
            return {outcome_kind::failed, EINVAL};
        return ::msync(mapping.data, mapping.size, MS_SYNC) == 0 ? ok() : last_error();
    }

    void unmap(shared_mapping& mapping) override {
        if (mapping.data != nullptr)
            ::munmap(mapping.data, mapping.size); // nothing is lost: the pages are the file's
        mapping.data = nullptr;
        mapping.size = 0;
    }

    unsigned processor_count() override {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
            return static_cast<unsigned>(CPU_COUNT(&allowed));
        long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        return online > 0 ? static_cast<unsigned>(online) : 1u;
    }

    long process_id() override { return static_cast<long>(::getpid()); }

    bool process_alive(long pid) override { return posix_process_alive(pid); }

    bool boot_id(std::string& id) override { return posix_boot_id(id); }

    bool boot_time(long long& seconds) override { return posix_boot_time(seconds); }

    bool clock_now(long long& ns) override { return posix_clock_now(ns); }

    void pause(long milliseconds) override { posix_pause(milliseconds); }

    unsigned long raise_open_files_limit() override { return posix_raise_open_files_limit(); }

    unsigned set_creation_mask(unsigned mask) override {
        return static_cast<unsigned>(::umask(static_cast<mode_t>(mask & 0777u)));
    }

    std::string describe_code(int code) override { return std::strerror(code); }

  private:
    static entry_kind entry_kind_of(unsigned char type) {
        switch (type) {
        case DT_REG:
            return entry_kind::regular;
        case DT_DIR:
            return entry_kind::directory;
        case DT_UNKNOWN:
            return entry_kind::unknown;
        default:
            return entry_kind::other;
        }
    }
};

} // namespace

host& native_host() {
    static posix_host the_posix_host;
    return the_posix_host;
}

char path_separator() {
    return '/';
}

bool ends_in_separator(std::string_view path) {
    return !path.empty() && path.back() == '/';
}
