#include "common/file_lock.h"

#include "platform/host_io.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A lock that names its holder appears whole: written as an unnamed file in the lock's directory,
// then linked into place (which, like an exclusive create, fails if the name exists). A crash
// therefore never leaves an empty lock, which would look like the mailer's and never be cleared.
// `unsupported` when the file system has no unnamed files.
enum class atomic_lock { taken, busy, failed, unsupported };

atomic_lock take_named_lock(const std::string& path, const std::string& content) {
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    int fd = host_open(dir.c_str(), O_WRONLY | O_TMPFILE, 0600);
    if (fd < 0) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
            return atomic_lock::unsupported;
        return atomic_lock::failed;
    }
    bool written = host_write_all(fd, content.data(), content.size());
    bool linked = written && host_link_tmpfile(fd, AT_FDCWD, path.c_str()) == 0;
    int saved = errno;
    host_close(fd); // the content was written whole before the link: nothing depends on the close
    errno = saved;
    if (linked)
        return atomic_lock::taken;
    return written && saved == EEXIST ? atomic_lock::busy : atomic_lock::failed;
}

} // namespace

lock_result take_lock(const std::string& path, const std::string& content) {
    if (!content.empty()) {
        switch (take_named_lock(path, content)) {
        case atomic_lock::taken:
            return lock_result::taken;
        case atomic_lock::busy:
            return lock_result::busy;
        case atomic_lock::failed:
            return lock_result::failed;
        case atomic_lock::unsupported:
            break; // created exclusively below and then written
        }
    }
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
