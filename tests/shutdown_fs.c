/* Cuts the power of one file system as the test of real power cuts needs it: the
 * FS_IOC_SHUTDOWN ioctl with FS_GOING_FLAGS_NOLOGFLUSH stops the file system at once, without
 * writing back dirty data or the journal's open transaction, so that what a later mount finds is
 * what a real power cut would have left on the disk. A test tool, run as root; never part of a
 * gateway.
 *
 *   shutdown_fs <path on the file system>
 *
 * Exit status: 0 done, 1 failed, 2 usage, 3 the file system (or the kernel) has no such ioctl. */
#include <errno.h>
#include <fcntl.h>
#include <linux/types.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

/* The kernel headers of older systems lack these: the values are part of the kernel's ABI. */
#ifndef FS_IOC_SHUTDOWN
#define FS_IOC_SHUTDOWN _IOR('X', 125, __u32)
#endif
#ifndef FS_GOING_FLAGS_NOLOGFLUSH
#define FS_GOING_FLAGS_NOLOGFLUSH 0x2
#endif

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: shutdown_fs <path on the file system>\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "shutdown_fs: cannot open %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    __u32 flags = FS_GOING_FLAGS_NOLOGFLUSH;
    if (ioctl(fd, FS_IOC_SHUTDOWN, &flags) != 0) {
        int error = errno;
        fprintf(stderr, "shutdown_fs: cannot shut down %s: %s\n", argv[1], strerror(error));
        close(fd);
        return error == ENOTTY || error == EOPNOTSUPP ? 3 : 1;
    }
    close(fd);
    return 0;
}
