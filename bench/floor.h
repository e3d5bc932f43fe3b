/* What both floors share: ending on a failed system call, and giving an unnamed file its name the
 * way the gateways do. Each floor defines FLOOR_NAME, its name in messages, before including it. */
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
