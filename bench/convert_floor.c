/* The floor for the outbound conversion: what any program must do to turn outgoing messages into
 * queue jobs with the same bytes and the same durability, and nothing else.
 *
 *   convert_floor GATEWAY_DIR QUEUE_DIR SENDER HOST [PERSONAL_NAME]
 *
 * For each *.TXT file of GATEWAY_DIR, in directory order, with N counting from 1: read it whole
 * (carriage returns dropped, the data ending at a Ctrl-Z); hold the job lock N.LCK (an unnamed
 * file holding the process id, linked into place, which fails if the name exists); write N.TXT by an
 * exclusive create with the three line rules ("From:" lines become the sender's line followed by a Message-ID
 * line, "X-mailer:" lines get the gateway tag, the first "To:" line names the recipient), each line feed
 * stored as CR LF; write N.WRK as an unnamed file linked into place; remove the lock. After every 64 jobs and
 * at the end, one syncfs and one fsync of the queue directory make the jobs durable, and only then are their
 * messages deleted. The message lines are taken whole: the generated messages have no line longer than 84
 * bytes, where the gateway's 85-byte pieces are whole lines too. No log, no counter file, no screen.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define FLOOR_NAME "convert_floor"
#include "floor.h"

enum { block = 64 * 1024, batch = 64 };

static const char gateway_tag[] = "  Via Corvane Gateway software.";

static void write_all(int fd, const char* data, size_t size) {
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

/* Appends `size` bytes to the output, each line feed as CR LF. */
static char* put_text(char* to, const char* from, size_t size) {
    for (;;) {
        const char* line_feed = memchr(from, '\n', size);
        size_t run = line_feed != NULL ? (size_t)(line_feed - from) : size;
        memcpy(to, from, run);
        to += run;
        if (line_feed == NULL)
            return to;
        *to++ = '\r';
        *to++ = '\n';
        from += run + 1;
        size -= run + 1;
    }
}

static size_t read_message(int dir_fd, const char* name, char** data, size_t* capacity) {
    int fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        die(name);
    size_t size = 0;
    for (;;) {
        if (*capacity - size < block) {
            *capacity = 2 * *capacity + block;
            *data = realloc(*data, *capacity);
            if (*data == NULL)
                die("realloc");
        }
        ssize_t got = read(fd, *data + size, block);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            die("read");
        }
        if (got == 0)
            break;
        size += (size_t)got;
    }
    close(fd);
    char* stop = memchr(*data, 0x1a, size);
    if (stop != NULL)
        size = (size_t)(stop - *data);
    char* to = *data;
    for (size_t i = 0; i < size; ++i)
        if ((*data)[i] != '\r')
            *to++ = (*data)[i];
    return (size_t)(to - *data);
}

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        fprintf(stderr, "usage: convert_floor GATEWAY_DIR QUEUE_DIR SENDER HOST [PERSONAL_NAME]\n");
        return 2;
    }
    const char* sender = argv[3];
    const char* host = argv[4];
    const char* personal = argc == 6 ? argv[5] : "";
    int gateway_fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int queue_fd = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (gateway_fd < 0 || queue_fd < 0)
        die("open directory");

    /* The directory order, as the DOS search yields it. */
    DIR* listing = opendir(argv[1]);
    if (listing == NULL)
        die(argv[1]);
    size_t count = 0, room = 0;
    char(*names)[256] = NULL;
    struct dirent* entry;
    while ((entry = readdir(listing)) != NULL) {
        size_t length = strlen(entry->d_name);
        if (entry->d_type != DT_REG || length < 5 || strcasecmp(entry->d_name + length - 4, ".TXT") != 0)
            continue;
        if (count == room) {
            room = 2 * room + 1024;
            names = realloc(names, room * sizeof *names);
            if (names == NULL)
                die("realloc");
        }
        snprintf(names[count++], sizeof names[0], "%s", entry->d_name);
    }
    closedir(listing);

    char* in = NULL;
    size_t in_capacity = 0;
    char* out = NULL;
    size_t out_capacity = 0;
    size_t done = 0; /* messages whose jobs are durable and whose files are deleted */
    for (size_t job = 1; job <= count; ++job) {
        size_t size = read_message(gateway_fd, names[job - 1], &in, &in_capacity);
        /* Each line grows by at most the sender's line, the Message-ID line and CR LF. */
        size_t worst = 3 * size + 1024;
        if (out_capacity < worst) {
            out_capacity = worst * 2;
            out = realloc(out, out_capacity);
            if (out == NULL)
                die("realloc");
        }
        char lock_name[32], text_name[32], work_name[32];
        snprintf(lock_name, sizeof lock_name, "%zu.LCK", job);
        snprintf(text_name, sizeof text_name, "%zu.TXT", job);
        snprintf(work_name, sizeof work_name, "%zu.WRK", job);
        /* The job lock names its holder and appears whole: an unnamed file, linked into place. */
        int lock_fd = openat(queue_fd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
        if (lock_fd < 0)
            die(lock_name);
        char pid_text[32];
        write_all(lock_fd, pid_text, (size_t)snprintf(pid_text, sizeof pid_text, "%ld", (long)getpid()));
        link_into_place(lock_fd, queue_fd, lock_name);
        if (close(lock_fd) != 0)
            die("close");

        char* to = out;
        const char* line = in;
        const char* end = in + size;
        char recipient[128] = "";
        int to_seen = 0;
        while (line < end) {
            const char* line_feed = memchr(line, '\n', (size_t)(end - line));
            const char* next = line_feed != NULL ? line_feed + 1 : end;
            size_t length = (size_t)(next - line);
            if (length >= 5 && memcmp(line, "From:", 5) == 0) {
                to += sprintf(to, "From:         %s%s%s\r\nMessage-ID:   <%zu@%s>\r\n", sender,
                              *personal != '\0' ? "  " : "", personal, job, host);
            } else if (length >= 9 && memcmp(line, "X-mailer:", 9) == 0 && line_feed != NULL) {
                to = put_text(to, line, length - 1);
                memcpy(to, gateway_tag, sizeof gateway_tag - 1);
                to += sizeof gateway_tag - 1;
                *to++ = '\r';
                *to++ = '\n';
            } else {
                if (!to_seen && length >= 3 && memcmp(line, "To:", 3) == 0) {
                    to_seen = 1;
                    size_t at = 14, stop = 14;
                    size_t text_end = line_feed != NULL ? length - 1 : length;
                    while (stop < text_end && line[stop] != ' ')
                        ++stop;
                    if (at < text_end && stop - at < sizeof recipient) {
                        memcpy(recipient, line + at, stop - at);
                        recipient[stop - at] = '\0';
                    }
                }
                to = put_text(to, line, length);
            }
            line = next;
        }
        int text_fd = openat(queue_fd, text_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (text_fd < 0)
            die(text_name);
        write_all(text_fd, out, (size_t)(to - out));
        if (close(text_fd) != 0)
            die("close");

        char* at_sign = strchr(recipient, '@');
        if (at_sign == NULL)
            die("recipient without host");
        char work[512];
        int work_size = snprintf(work, sizeof work, "%s\r\n%s\r\n%s\r\n", at_sign + 1, sender, recipient);
        int work_fd = openat(queue_fd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
        if (work_fd < 0)
            die("open O_TMPFILE");
        write_all(work_fd, work, (size_t)work_size);
        link_into_place(work_fd, queue_fd, work_name);
        if (close(work_fd) != 0)
            die("close");
        if (unlinkat(queue_fd, lock_name, 0) != 0)
            die("unlink lock");

        if (job - done == batch || job == count) {
            if (syncfs(queue_fd) != 0 || fsync(queue_fd) != 0)
                die("sync");
            for (; done < job; ++done)
                if (unlinkat(gateway_fd, names[done], 0) != 0)
                    die("unlink message");
        }
    }
    return 0;
}
