#include "common/file_lock.h"

#include "platform/host_io.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

lock_result take_lock(const std::string& path, const std::string& content) {
    int fd = host_open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return errno == EEXIST ? lock_result::busy : lock_result::failed;
    bool ok = content.empty() || host_write_all(fd, content.data(), content.size());
    ok = host_close(fd) == 0 && ok;
    if (!ok) {
        int saved = errno;
        host_unlink(path.c_str());
        errno = saved;
        return lock_result::failed;
    }
    return lock_result::taken;
}

void hold_lock(run_state& state, const std::string& path) { state.held_locks.push_back(path); }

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
