/* What both floors share: ending on a failed system call, writing a whole buffer, the boot id
 * that the progress records carry, and giving an unnamed file its name the way the gateways do.
 * Each floor defines FLOOR_NAME, its name in messages, before including it. */
#ifndef FLOOR_H
#define FLOOR_H

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void die(const char* what) {
    fprintf(stderr, FLOOR_NAME ": %s: %s\n", what, strerror(errno));
    exit(1);
}

static inline void write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t put = write(fd, data, size);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            die("write");
        }
        data += put;
        size -= (size_t)put;
    }
}

static inline void pwrite_all(int fd, const char* data, size_t size, off_t offset) {
    while (size > 0) {
        ssize_t put = pwrite(fd, data, size, offset);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            die("pwrite");
        }
        data += put;
        size -= (size_t)put;
        offset += put;
    }
}

/* The boot id, as the gateways keep it in their progress records (after a power cut only what
 * was flushed counts). */
static inline void read_boot_id(char* id, size_t room) {
    int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    ssize_t got = fd >= 0 ? read(fd, id, room - 1) : -1;
    if (fd >= 0)
        close(fd);
    if (got < 0)
        got = 0;
    while (got > 0 && (id[got - 1] == '\n' || id[got - 1] == ' '))
        --got;
    id[got] = '\0';
}

/* Gives the unnamed file `fd` its name, never replacing an entry: the descriptor itself where the
 * kernel allows it (AT_EMPTY_PATH, Linux 6.10 on), else through /proc, as the gateway does. */
static void link_into_place(int fd, int dir_fd, const char* name) {
    static int empty_path_refused = 0;
    if (!empty_path_refused) {
        if (linkat(fd, "", dir_fd, name, AT_EMPTY_PATH) == 0)
            return;
        if (errno != ENOENT && errno != EPERM)
            die("linkat");
        empty_path_refused = 1;
    }
    char proc_path[64];
    snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, proc_path, dir_fd, name, AT_SYMLINK_FOLLOW) != 0)
        die("linkat");
}

#endif
