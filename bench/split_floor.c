/* The floor for the inbound split: what any program must do to split a mailbox into new-mail
 * files with the same bytes and the same durability, and nothing else.
 *
 *   split_floor MAILBOX DIR
 *
 * Reads MAILBOX once in 64 KB blocks and writes each message into its own file DIR/N.CNM (N from
 * 1), with the text-mode rules of the gateway: carriage returns dropped, each line feed stored as
 * CR LF, the data ending at a Ctrl-Z. A message starts where a piece of a line begins with "From "
 * (a piece being 85 bytes of a longer line, as the gateway reads them). Each file is an unnamed
 * file (O_TMPFILE), written in one write when it fits 64 KB, linked into place under its name and
 * closed; at the end one syncfs and one fsync of the directory make all of them durable, and only
 * then is the mailbox deleted. No log, no counter file, no lock, no screen.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define FLOOR_NAME "split_floor"
#include "floor.h"

enum { block = 64 * 1024, piece = 85 };

static int dir_fd;
static int out_fd = -1;
static int number = 0; /* the gateway's 16-bit counter: 32767 is followed by -32768 */
static char out[block + 2 * piece + 2];
static size_t out_used = 0;

static void write_out(void) {
    size_t done = 0;
    while (done < out_used) {
        ssize_t put = write(out_fd, out + done, out_used - done);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            die("write");
        }
        done += (size_t)put;
    }
    out_used = 0;
}

static void begin_file(void) {
    out_fd = openat(dir_fd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
    if (out_fd < 0)
        die("open O_TMPFILE");
}

static void publish_file(void) {
    char name[32];
    write_out();
    number = number == 32767 ? -32768 : number + 1;
    snprintf(name, sizeof name, "%d.CNM", number);
    link_into_place(out_fd, dir_fd, name);
    if (close(out_fd) != 0)
        die("close");
    out_fd = -1;
}

/* Drops the carriage returns of data[0, size) in place and cuts it at a Ctrl-Z; the new size. */
static size_t compact(char* data, size_t size, int* ended) {
    char* stop = memchr(data, 0x1a, size);
    if (stop != NULL) {
        size = (size_t)(stop - data);
        *ended = 1;
    }
    char* cr = memchr(data, '\r', size);
    if (cr == NULL)
        return size;
    char* to = cr;
    char* from = cr + 1;
    char* end = data + size;
    while (from < end) {
        char* next = memchr(from, '\r', (size_t)(end - from));
        size_t run = (size_t)((next != NULL ? next : end) - from);
        memmove(to, from, run);
        to += run;
        from += run + 1;
    }
    return (size_t)(to - data);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: split_floor MAILBOX DIR\n");
        return 2;
    }
    int in_fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (in_fd < 0)
        die(argv[1]);
    dir_fd = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        die(argv[2]);
    static char in[block + 8];
    size_t carried = 0; /* the start of a piece too short to tell whether it begins with "From " */
    size_t column = 0;  /* where in its piece the next byte falls */
    int from_seen = 0;
    int ended = 0;
    begin_file();
    while (!ended || carried > 0) {
        size_t size = carried;
        if (!ended) {
            ssize_t got = read(in_fd, in + carried, block);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                die("read");
            }
            if (got == 0)
                ended = 1;
            size += compact(in + carried, (size_t)got, &ended);
        }
        carried = 0;
        size_t at = 0;
        while (at < size) {
            if (column == 0) {
                if (size - at < 5 && !ended) {
                    carried = size - at;
                    memmove(in, in + at, carried);
                    break;
                }
                if (size - at >= 5 && memcmp(in + at, "From ", 5) == 0) {
                    if (from_seen) {
                        publish_file();
                        begin_file();
                    }
                    from_seen = 1;
                }
            }
            size_t room = piece - column;
            size_t limit = size - at < room ? size - at : room;
            char* line_end = memchr(in + at, '\n', limit);
            if (line_end != NULL) {
                size_t run = (size_t)(line_end - (in + at));
                memcpy(out + out_used, in + at, run);
                out_used += run;
                out[out_used++] = '\r';
                out[out_used++] = '\n';
                at += run + 1;
                column = 0;
            } else {
                memcpy(out + out_used, in + at, limit);
                out_used += limit;
                at += limit;
                column = column + limit == piece ? 0 : column + limit;
            }
            if (out_used >= block)
                write_out();
        }
        if (ended && carried == 0)
            break;
    }
    publish_file();
    if (syncfs(dir_fd) != 0 || fsync(dir_fd) != 0)
        die("sync");
    if (unlink(argv[1]) != 0)
        die("unlink");
    return 0;
}
