// Every call that the gateways make into the host's file system passes through here, so that a
// test can make any single operation fail (or the process die there) and watch what the gateway
// leaves behind. The wrappers keep the host's conventions: -1 (or nullptr) with errno set.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

// A planned fault: the operation with the given ordinal number (counted from 1 over the whole
// process) fails with `error`, writes only part of its data, or ends the process on the spot.
enum class fault_kind { fail, short_write, crash };

struct fault_plan {
    long fail_at = 0; // 0: no fault planned
    fault_kind kind = fault_kind::fail;
    int error = 0; // errno for fault_kind::fail (EIO when 0)
    // The file system makes no unnamed files (O_TMPFILE fails with EOPNOTSUPP, as on many network
    // and FAT file systems), so the named fallback is taken.
    bool no_unnamed_files = false;
};

void set_fault_plan(const fault_plan& plan);
// Number of host file operations made so far by this process.
long host_op_count();
// Reads a plan from the text "K", "K:eio", "K:enospc", "K:short" or "K:crash"; false if malformed.
bool parse_fault_plan(const std::string& text, fault_plan& plan);

int host_open(const char* path, int flags, mode_t mode = 0);
int host_openat(int dir_fd, const char* name, int flags, mode_t mode = 0);
ssize_t host_read(int fd, void* data, size_t size);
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

// Gives `from` the name `to` in the same directory, replacing what `to` names (the entry itself,
// never what a symbolic link there points to).
int host_rename_replace(int dir_fd, const char* from, const char* to);
// Takes the kernel's exclusive advisory lock on an open file or directory, which it drops when
// the process ends. Without `wait`, fails at once (EWOULDBLOCK) while another process holds it.
int host_lock_file(int fd, bool wait);

// One directory entry as the directory yields it.
struct dir_entry {
    std::string name;
    unsigned char type = 0; // DT_* as the host reports it (DT_UNKNOWN possible)
};
// Lists the entries of a directory in the order the host yields them ("." and ".." left out).
bool host_list_dir(const char* path, std::vector<dir_entry>& entries);

// Waits `milliseconds` (for lock retries).
void host_pause(long milliseconds);

// Process id, and whether a process of that id still runs (for stale-lock detection).
long host_process_id();
bool host_process_alive(long pid);
