#include "common/file_lock.h"

#include "platform/host_io.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

lock_result take_lock(open_directory& dir, const std::string& name, const std::string& content) {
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
    if (!host_write_all(file.fd, content.data(), content.size()) || !publish_file(dir, file, name)) {
        int saved = errno;
        abandon_file(dir, file);
        errno = saved;
        return saved == EEXIST ? lock_result::busy : lock_result::failed;
    }
    host_close(file.fd); // the content was written whole before the link: nothing depends on it
    return lock_result::taken;
}

void hold_lock(run_state& state, const std::string& path) {
    state.held_locks.push_back(path);
}

bool release_lock(run_state& state, const std::string& path) {
    auto held = std::find(state.held_locks.begin(), state.held_locks.end(), path);
    if (held != state.held_locks.end())
        state.held_locks.erase(held);
    return host_unlink(path.c_str()) == 0;
}

long lock_owner(const std::string& path) {
    int fd = host_open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return 0;
    char text[32];
    ssize_t got = host_read(fd, text, sizeof text - 1);
    host_close(fd); // read only: nothing depends on the close
    if (got <= 0)
        return 0;
    long pid = 0;
    for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9' && pid < 100000000; ++i)
        pid = pid * 10 + (text[i] - '0');
    return pid;
}
