#include "platform/publish_file.h"

#include "platform/host_io.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

void list_and_clear_stale_temporaries(open_directory& dir) {
    std::vector<dir_entry> entries;
    if (host_list_dir(dir.path.c_str(), entries))
        clear_stale_temporaries(dir, entries);
    dir.stale_cleared = true;
}

} // namespace

void clear_stale_temporaries(open_directory& dir, const std::vector<dir_entry>& entries) {
    dir.stale_cleared = true;
    // Any left from before the machine last booted is stale too: its process id may belong to
    // another process by now.
    long long booted = 0;
    bool boot_known = host_boot_time(booted);
    for (const dir_entry& entry : entries) {
        if (entry.name.compare(0, dir.temp_prefix.size(), dir.temp_prefix) != 0)
            continue;
        long pid = 0;
        for (std::size_t i = dir.temp_prefix.size();
             i < entry.name.size() && entry.name[i] >= '0' && entry.name[i] <= '9' && pid < 100000000; ++i)
            pid = pid * 10 + (entry.name[i] - '0');
        struct stat info {};
        bool before_boot = boot_known && host_lstat((dir.path + entry.name).c_str(), &info) == 0 &&
                           static_cast<long long>(info.st_ctim.tv_sec) < booted;
        if (before_boot || (pid != host_process_id() && !host_process_alive(pid)))
            host_unlinkat(dir.fd, entry.name.c_str()); // best effort: a leftover is only clutter
    }
}

open_directory::~open_directory() {
    if (fd >= 0)
        ::close(fd);
}

bool open_directory_at(open_directory& dir, const std::string& path, const std::string& temp_prefix) {
    dir.path = path.empty() || path.back() == '/' ? path : path + "/";
    dir.temp_prefix = temp_prefix;
    const char* where = dir.path.empty() ? "." : dir.path.c_str();
    dir.fd = host_open(where, O_RDONLY | O_DIRECTORY);
    // A directory we may write to but not read (a drop box) still takes new files by name.
    if (dir.fd < 0 && errno == EACCES)
        dir.fd = host_open(where, O_PATH | O_DIRECTORY);
    return dir.fd >= 0;
}

bool begin_file(open_directory& dir, pending_file& file, unsigned mode) {
    file = pending_file{};
    file.fd.reset(host_openat(dir.fd, ".", O_WRONLY | O_TMPFILE, static_cast<mode_t>(mode)));
    if (file.fd)
        return true;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
        return false;
    // No unnamed files on this file system: a hidden name that no reader picks up.
    if (!dir.stale_cleared)
        list_and_clear_stale_temporaries(dir);
    static unsigned serial = 0;
    file.temp_name =
        dir.temp_prefix + std::to_string(host_process_id()) + "-" + std::to_string(++serial) + ".tmp";
    file.fd.reset(
        host_openat(dir.fd, file.temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL, static_cast<mode_t>(mode)));
    if (!file.fd)
        file.temp_name.clear();
    return static_cast<bool>(file.fd);
}

bool publish_file(open_directory& dir, pending_file& file, int fd, const std::string& name) {
    if (file.temp_name.empty())
        return host_link_tmpfile(fd, dir.fd, name.c_str()) == 0;
    if (host_rename_noreplace(dir.fd, file.temp_name.c_str(), name.c_str()) != 0)
        return false;
    file.temp_name.clear();
    return true;
}

void abandon_file(open_directory& dir, pending_file& file) {
    file.fd.reset();
    if (!file.temp_name.empty())
        host_unlinkat(dir.fd, file.temp_name.c_str()); // a leftover is hidden and cleared next run
    file.temp_name.clear();
}

bool sync_directory(open_directory& dir) {
    return host_syncfs(dir.fd) == 0 && host_fsync(dir.fd) == 0;
}

bool sync_directory_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = host_open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    bool synced = host_fsync(fd) == 0;
    host_close(fd); // nothing was written through it
    return synced;
}
