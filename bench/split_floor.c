/* The floor for the inbound split: what any program must do to split a mailbox into new-mail
 * files with the same bytes and the same durability, and nothing else.
 *
 *   split_floor MAILBOX DIR COUNTER
 *
 * Reads MAILBOX once in 64 KB blocks and writes each message into its own file DIR/N.CNM (N from
 * 1), with the text-mode rules of the gateway: carriage returns dropped, each line feed stored as
 * CR LF, the data ending at a Ctrl-Z. A message starts at each line that begins with "From " (the
 * rest of a long line is data). Each file is an unnamed file (O_TMPFILE), written in one write when
 * it fits 64 KB, linked into place under its name and closed. The progress record DIR/.katopm.progress
 * (512 bytes: the mailbox's identity and first bytes, the boot id, how far the split has come) is
 * rewritten in place before and after each file is named, with no flush; every 1024 files and at
 * the end one syncfs and one fsync of DIR make the files durable, and then the record, rewritten
 * and flushed, says so. At the end the counter COUNTER gets the next number, the mailbox is deleted,
 * its directory flushed, and the record removed. No log, no lock, no screen.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define FLOOR_NAME "split_floor"
#include "floor.h"

enum { block = 64 * 1024, batch = 1024, record_size = 512, head_length = 64 };

static int dir_fd;
static int out_fd = -1;
static int number = 0; /* the last file's number; the gateway's 16-bit counter: 32767, then -32768 */
static char out[3 * block];
static size_t out_used = 0;

/* The progress record and what it holds. */
static int record_fd;
static char record_head[2 * head_length + 1];
static char boot[64];
static struct stat mailbox_info;
static long long next_message = 0, durable = 0, pending_next = 0;
static int pending = 99999;
static int in_batch = 0;

static void write_record(int flush) {
    char text[record_size];
    int used = snprintf(
        text, sizeof text,
        "katopm progress\nmailbox %llu %llu\nnext %lld\ndurable %lld\npending %d %lld\nhead %s\nboot %s\n",
        (unsigned long long)mailbox_info.st_dev, (unsigned long long)mailbox_info.st_ino, next_message,
        durable, pending, pending_next, record_head, boot);
    memset(text + used, ' ', sizeof text - (size_t)used);
    text[sizeof text - 1] = '\n';
    pwrite_all(record_fd, text, sizeof text, 0);
    if (flush && fsync(record_fd) != 0)
        die("fsync record");
}

static void sync_batch(void) {
    in_batch = 0;
    if (syncfs(dir_fd) != 0 || fsync(dir_fd) != 0)
        die("sync");
    durable = next_message;
    write_record(1);
}

static void write_out(void) {
    write_all(out_fd, out, out_used);
    out_used = 0;
}

static void begin_file(void) {
    out_fd = openat(dir_fd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0644);
    if (out_fd < 0)
        die("open O_TMPFILE");
}

/* Names the complete file; the next message begins at byte `next` of the mailbox. */
static void publish_file(long long next) {
    char name[32];
    write_out();
    number = number == 32767 ? -32768 : number + 1;
    snprintf(name, sizeof name, "%d.CNM", number);
    pending = number;
    pending_next = next;
    write_record(0);
    link_into_place(out_fd, dir_fd, name);
    next_message = next;
    pending = 99999;
    write_record(0);
    if (close(out_fd) != 0)
        die("close");
    out_fd = -1;
    if (++in_batch >= batch)
        sync_batch();
}

/* Appends data[0, size) to the output with its carriage returns dropped; `cr` is the first carriage
 * return at or after `data` (or NULL), kept for the whole block. */
static void put_data(const char* data, size_t size, const char** cr, const char* end) {
    while (size > 0) {
        if (*cr != NULL && *cr < data)
            *cr = memchr(data, '\r', (size_t)(end - data));
        size_t run = *cr != NULL && *cr < data + size ? (size_t)(*cr - data) : size;
        memcpy(out + out_used, data, run);
        out_used += run;
        if (run == size)
            return;
        data += run + 1;
        size -= run + 1;
    }
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: split_floor MAILBOX DIR COUNTER\n");
        return 2;
    }
    int in_fd = open(argv[1], O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in_fd < 0)
        die(argv[1]);
    dir_fd = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        die(argv[2]);
    int counter_fd = open(argv[3], O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (counter_fd < 0)
        die(argv[3]);

    /* The mailbox's identity, which the record carries so that a rewritten mailbox is told apart. */
    char head[head_length];
    ssize_t head_size = fstat(in_fd, &mailbox_info) == 0 ? pread(in_fd, head, sizeof head, 0) : -1;
    if (head_size < 0)
        die("identify mailbox");
    for (ssize_t i = 0; i < head_size; ++i)
        sprintf(record_head + 2 * i, "%02x", (unsigned char)head[i]);
    read_boot_id(boot, sizeof boot);
    record_fd =
        openat(dir_fd, ".katopm.progress", O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (record_fd < 0)
        die("open record");
    write_record(0);

    static char in[block + 8];
    long long in_offset = 0; /* where in[0] is in the mailbox */
    size_t carried = 0;      /* the start of a line too short to tell whether it begins with "From " */
    int line_start = 1;
    int from_seen = 0;
    int ended = 0;
    begin_file();
    for (;;) {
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
            char* stop = memchr(in + carried, 0x1a, (size_t)got);
            if (stop != NULL) {
                got = stop - (in + carried);
                ended = 1;
            }
            size += (size_t)got;
        }
        const char* end = in + size;
        const char* cr = memchr(in, '\r', size);
        const char* at = in;
        carried = 0;
        while (at < end) {
            if (line_start) {
                const char* text = at;
                while (text < end && *text == '\r')
                    ++text; /* dropped: the line begins after them */
                if (end - text < 5 && !ended) {
                    carried = (size_t)(end - at);
                    break;
                }
                if (end - text >= 5 && memcmp(text, "From ", 5) == 0) {
                    if (from_seen) {
                        publish_file(in_offset + (at - in));
                        begin_file();
                    }
                    from_seen = 1;
                }
            }
            const char* line_feed = memchr(at, '\n', (size_t)(end - at));
            const char* stop = line_feed != NULL ? line_feed : end;
            put_data(at, (size_t)(stop - at), &cr, end);
            if (line_feed != NULL) {
                out[out_used++] = '\r';
                out[out_used++] = '\n';
                at = line_feed + 1;
                line_start = 1;
            } else {
                at = end;
                line_start = 0;
            }
            if (out_used >= block)
                write_out();
        }
        in_offset += (long long)(size - carried);
        if (carried > 0) {
            memmove(in, end - carried, carried);
        } else if (ended) {
            break;
        }
    }
    publish_file(mailbox_info.st_size);
    next_message = mailbox_info.st_size;
    sync_batch();

    /* The counter holds the next number, as the gateway leaves it. */
    char text[16];
    int length = snprintf(text, sizeof text, "%d", number == 32767 ? -32768 : number + 1);
    pwrite_all(counter_fd, text, (size_t)length, 0);
    if (ftruncate(counter_fd, length) != 0 || close(counter_fd) != 0)
        die("counter");

    /* Every message is on the disk: the mailbox goes, its removal is flushed, then the record goes. */
    close(in_fd);
    if (unlink(argv[1]) != 0)
        die("unlink");
    char* slash = strrchr(argv[1], '/');
    if (slash != NULL)
        *slash = '\0';
    int mail_fd = open(slash != NULL ? argv[1] : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (mail_fd < 0 || fsync(mail_fd) != 0)
        die("sync mailbox directory");
    close(mail_fd);
    if (unlinkat(dir_fd, ".katopm.progress", 0) != 0)
        die("unlink record");
    close(record_fd);
    return 0;
}
