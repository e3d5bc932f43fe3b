// Every call that the gateways make into the host (its file system, its processes, its clock)
// passes through here. The free functions are the gateways' interface; each calls through one
// table of function pointers, which holds the POSIX implementations unless a test program has put
// a wrapper in their place (one that fails an operation, say, and calls through to the real ones
// otherwise). The calls keep the host's conventions: -1 (or false) with errno set.
//
// A new host call is one field of `host_calls`, its POSIX implementation in host_io.cpp and the
// free function that calls through the table (and, where tests need it, its wrapper).
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

struct stat;
struct file_identity;

// One directory entry as the directory yields it.
struct host_io_entry {
    std::string name;
    unsigned char type = 0; // DT_* as the host reports it (DT_UNKNOWN possible)
};

#ifndef HOST_IO_INTERNAL
using dir_entry = host_io_entry;
#endif

struct host_calls {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*openat)(int dir_fd, const char* name, int flags, mode_t mode);
    ssize_t (*read)(int fd, void* data, size_t size);
    bool (*write_all)(int fd, const void* data, size_t size);
    int (*fsync)(int fd);
    int (*syncfs)(int fd);
    int (*ftruncate)(int fd, off_t length);
    off_t (*lseek)(int fd, off_t offset, int whence);
    int (*fstat)(int fd, struct stat* info);
    int (*stat)(const char* path, struct stat* info);
    int (*lstat)(const char* path, struct stat* info);
    int (*close)(int fd);
    int (*unlink)(const char* path);
    int (*unlinkat)(int dir_fd, const char* name);
    int (*link_tmpfile)(int fd, int dir_fd, const char* name);
    int (*rename_noreplace)(int dir_fd, const char* from, const char* to);
    bool (*list_dir)(const char* path, std::vector<host_io_entry>& entries);
    long (*process_id)();
    bool (*process_alive)(long pid);
    void (*pause)(long milliseconds);
    bool (*boot_id)(std::string& id);
    int (*rename_replace)(int dir_fd, const char* from, const char* to);
    int (*lock_file)(int fd, bool wait);
    bool (*pwrite_all)(int fd, const void* data, size_t size, off_t offset);
    ssize_t (*pread)(int fd, void* data, size_t size, off_t offset);
    int (*read_lease)(int fd, bool take);
    bool (*directory_writable)(int dir_fd);
    bool (*identify)(int fd, file_identity& identity);
    bool (*boot_time)(long long& seconds);
    int (*set_owner)(int fd, long owner, long group);
    int (*set_mode)(int fd, unsigned mode);
    long (*effective_user)();
    bool (*clock_now)(long long& ns);
    bool (*raise_open_files_limit)();
    int (*access_at)(int dir_fd, const char* name, int mode);
    int (*make_directory)(const char* path, unsigned mode);
    int (*move_noreplace)(int from_dir, const char* from, int to_dir, const char* to);
};

// The host's own implementations.
const host_calls& real_host_calls();
// Puts `calls` in place for every later host call of the process (tests only).
void set_host_calls(const host_calls& calls);

int host_open(const char* path, int flags, mode_t mode = 0);
int host_openat(int dir_fd, const char* name, int flags, mode_t mode = 0);
ssize_t host_read(int fd, void* data, size_t size);
// Reads up to `size` bytes at `offset`, leaving the file's position as it is.
ssize_t host_pread(int fd, void* data, size_t size, off_t offset);
// Writes all of `size` bytes, retrying short writes; false on failure (errno set).
bool host_write_all(int fd, const void* data, size_t size);
int host_fsync(int fd);
int host_syncfs(int fd);
int host_ftruncate(int fd, off_t length);
off_t host_lseek(int fd, off_t offset, int whence);
int host_fstat(int fd, struct stat* info);
int host_stat(const char* path, struct stat* info);
int host_lstat(const char* path, struct stat* info);
int host_close(int fd);
int host_unlink(const char* path);
int host_unlinkat(int dir_fd, const char* name);
// Gives the unnamed file `fd` (opened with O_TMPFILE) the name `name` in `dir_fd`; fails with
// EEXIST rather than replace an existing entry.
int host_link_tmpfile(int fd, int dir_fd, const char* name);
// Gives `from` the name `to` in the same directory without replacing an existing entry.
int host_rename_noreplace(int dir_fd, const char* from, const char* to);
// Moves `from` of `from_dir` to the name `to` in `to_dir` (the same file system) without
// replacing an existing entry: EEXIST then.
int host_move_noreplace(int from_dir, const char* from, int to_dir, const char* to);
// Makes the directory `path` with permissions `mode` (before the umask).
int host_make_directory(const char* path, unsigned mode);
// Gives `from` the name `to` in the same directory, replacing what `to` names (the entry itself,
// never what a symbolic link there points to).
int host_rename_replace(int dir_fd, const char* from, const char* to);
// Takes the kernel's exclusive advisory lock on an open file or directory, which it drops when
// the process ends. Without `wait`, fails at once (EWOULDBLOCK) while another process holds it.
int host_lock_file(int fd, bool wait);
// Writes all of `size` bytes at `offset`; false on failure (errno set).
bool host_pwrite_all(int fd, const void* data, size_t size, off_t offset);
// Takes (or with `take` false, gives up) a read lease on a file opened for reading: refused with
// EAGAIN exactly while another process has the file open for writing. Where leases cannot be had
// (some network file systems, a file of another owner) it fails with another errno.
int host_read_lease(int fd, bool take);
// Whether this process may create and remove entries in the directory (permissions, and a file
// system mounted read-only).
bool host_directory_writable(int dir_fd);
// Lists the entries of a directory in the order the host yields them ("." and ".." left out).
bool host_list_dir(const char* path, std::vector<host_io_entry>& entries);

// Process id, and whether a process of that id still runs (for stale-lock detection).
long host_process_id();
bool host_process_alive(long pid);
// Waits `milliseconds` (a signal may end the wait early).
void host_pause(long milliseconds);
// The identity of the current boot of the machine: it changes when the machine restarts, so a
// record written before a power cut can be told from one of this boot. The kernel's boot id where
// it can be read, else one formed from the boot time. False if unknown.
bool host_boot_id(std::string& id);
// When the machine booted, in seconds since the epoch (the real-time clock less the time since
// boot): a file last changed before then was left by a run that a reboot or power cut ended.
bool host_boot_time(long long& seconds);
// The open file's identity (platform/file_identity.h); false (errno set) if it cannot be had.
bool host_identify(int fd, file_identity& identity);
// Gives the open file another owner and group (-1 keeps one), or other permission bits.
int host_set_owner(int fd, long owner, long group);
int host_set_mode(int fd, unsigned mode);
// The user id this process acts as (0: root).
long host_effective_user();
// The real-time clock, in nanoseconds since the epoch (what file times are measured in).
bool host_clock_now(long long& ns);
// Raises the limit of open descriptors to the most the process may have (the hard limit).
bool host_raise_open_files_limit();
// Whether this process may use `name` in `dir_fd` (AT_FDCWD: the current directory) as `mode`
// (R_OK, W_OK, X_OK, F_OK) asks, judged by its effective ids, without opening or creating
// anything: 0, or -1 with errno set (EACCES, ENOENT, EROFS ...).
int host_access_at(int dir_fd, const char* name, int mode);
