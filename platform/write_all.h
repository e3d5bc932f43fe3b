// Writing a whole buffer straight to a descriptor (the terminal, standard error), retrying
// interrupted and short writes. Async-signal-safe: the terminal's signal handler uses it.
#pragma once

#include <cerrno>
#include <cstddef>
#include <unistd.h>

inline bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t done = ::write(fd, data, size);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        data += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}
