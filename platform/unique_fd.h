// One open file descriptor with one owner: closed (through the host seam) when the owner goes,
// handed on by moving, never copied, so that no path has to remember to reset it to -1.
#pragma once

#include "platform/host_io.h"

#include <utility>

struct unique_fd {
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other)
            reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held (a close whose result matters is made with close_fd instead)
    // and takes `fd`.
    void reset(int fd = -1) {
        if (fd_ >= 0 && fd_ != fd)
            host_close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// Closes the descriptor and says whether the close succeeded (it is gone either way).
inline bool close_fd(unique_fd& fd) {
    int released = fd.release();
    return released < 0 || host_close(released) == 0;
}
