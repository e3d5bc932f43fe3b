/* The floor for the outbound conversion: what any program must do to turn outgoing messages into
 * queue jobs with the same bytes and the same durability, and nothing else.
 *
 *   convert_floor GATEWAY_DIR QUEUE_DIR SENDER HOST [PERSONAL_NAME]
 *
 * First the job numbers for all the messages, in one update of the mailer's counter: the counter
 * lock sequence.lck taken (an unnamed file holding the process id in ten columns, locked and linked
 * into place), sequence.seq read, the new last number and a line feed written to a temporary file,
 * flushed and renamed over it, the lock removed. Then for each *.TXT file of GATEWAY_DIR, in
 * directory order: open it, note its identity (fstat), take a read lease (refused while a writer
 * has it open), read it whole (carriage returns dropped, the data ending at a Ctrl-Z), check its
 * identity again, close it; hold the job lock n.lck (an unnamed file, locked, holding the program
 * and process id, linked into place, which fails if the name exists); write n.txt by an exclusive
 * create with the line rules ("From:" lines become the sender's line followed by a Message-ID line,
 * "X-mailer:" lines get the gateway tag, the "To:" line names the recipient); write n.wrk as an
 * unnamed file linked into place; append the message's line to the progress record
 * GATEWAY_DIR/.pmtoka.progress (no flush); remove the lock. Job files have line feeds and
 * lower-case names, as the mailer reads them. After every 64 jobs and at the end: one syncfs and
 * one fsync of the queue directory, then "synced" appended to the record and the record flushed,
 * then each message deleted after a check that it is still the file that was read, then one fsync
 * of the gateway directory. At the end the record is removed. The message lines are taken whole:
 * the generated messages have no line longer than 84 bytes, where the gateway's 85-byte pieces are
 * whole lines too, and one recipient each. No log, no screen.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#define FLOOR_NAME "convert_floor"
#include "floor.h"

enum { block = 64 * 1024, batch = 64 };

static const char gateway_tag[] = "  Via Corvane Gateway software.";

/* A message of the batch, and what is known of it for its deletion. */
struct message {
    const char* name;
    struct stat identity;
};

static int same_file(const struct stat* a, const struct stat* b) {
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino && a->st_size == b->st_size &&
           a->st_mtim.tv_sec == b->st_mtim.tv_sec && a->st_mtim.tv_nsec == b->st_mtim.tv_nsec;
}

/* An unnamed file, locked before it has a name, holding `content`, linked into place as `name`. */
static int take_lock(int dir_fd, const char* name, const char* content) {
    int fd = openat(dir_fd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0)
        die(name);
    write_all(fd, content, strlen(content));
    link_into_place(fd, dir_fd, name);
    return fd;
}

static void release_lock(int dir_fd, int fd, const char* name) {
    if (unlinkat(dir_fd, name, 0) != 0)
        die("unlink lock");
    close(fd);
}

/* Takes `count` numbers from the mailer's counter in one update; the first of them. */
static long reserve_numbers(int queue_fd, size_t count) {
    char content[32];
    snprintf(content, sizeof content, "%10lu\n", (unsigned long)getpid());
    int lock_fd = take_lock(queue_fd, "sequence.lck", content);
    long last = 0;
    int fd = openat(queue_fd, "sequence.seq", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        char text[64];
        ssize_t got = read(fd, text, sizeof text - 1);
        close(fd);
        if (got < 0)
            die("read sequence.seq");
        text[got] = '\0';
        last = strtol(text, NULL, 10);
    } else if (errno != ENOENT) {
        die("sequence.seq");
    }
    char temp[64], text[32];
    snprintf(temp, sizeof temp, ".pmtoka-%ld-sequence.tmp", (long)getpid());
    fd = openat(queue_fd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        die(temp);
    write_all(fd, text, (size_t)snprintf(text, sizeof text, "%ld\n", last + (long)count));
    if (fsync(fd) != 0 || close(fd) != 0 || renameat(queue_fd, temp, queue_fd, "sequence.seq") != 0)
        die("sequence.seq");
    release_lock(queue_fd, lock_fd, "sequence.lck");
    return last + 1;
}

/* Reads the message whole, under a read lease and with its identity checked before and after. */
static size_t read_message(int dir_fd, struct message* message, char** data, size_t* capacity) {
    int fd = openat(dir_fd, message->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &message->identity) != 0)
        die(message->name);
    if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        die("message still being written");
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
    struct stat after;
    if (fstat(fd, &after) != 0 || !same_file(&after, &message->identity))
        die("message changed while it was read");
    close(fd);
    char* stop = memchr(*data, 0x1a, size);
    if (stop != NULL)
        size = (size_t)(stop - *data);
    char* to = memchr(*data, '\r', size);
    if (to == NULL)
        return size;
    for (size_t i = (size_t)(to - *data); i < size; ++i)
        if ((*data)[i] != '\r')
            *to++ = (*data)[i];
    return (size_t)(to - *data);
}

/* The messages of a batch: their jobs made durable, the record told, then the messages deleted. */
static void finish_batch(int queue_fd, int gateway_fd, int record_fd, struct message* messages,
                         size_t count) {
    if (syncfs(queue_fd) != 0 || fsync(queue_fd) != 0)
        die("sync");
    write_all(record_fd, "synced\n", 7);
    if (fsync(record_fd) != 0)
        die("fsync record");
    for (size_t i = 0; i < count; ++i) {
        struct stat now;
        int fd = openat(gateway_fd, messages[i].name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 || fstat(fd, &now) != 0)
            die(messages[i].name);
        close(fd);
        if (!same_file(&now, &messages[i].identity))
            die("message changed after it was queued");
        if (unlinkat(gateway_fd, messages[i].name, 0) != 0)
            die("unlink message");
    }
    if (fsync(gateway_fd) != 0)
        die("fsync gateway directory");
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
    /* A writer opening a leased file breaks the lease with SIGIO: the file is read and closed at once. */
    signal(SIGIO, SIG_IGN);
    char boot[64];
    read_boot_id(boot, sizeof boot);

    /* The directory order, as the DOS search yields it. */
    DIR* listing = opendir(argv[1]);
    if (listing == NULL)
        die(argv[1]);
    size_t count = 0, room = 0;
    char** names = NULL;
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
        if ((names[count++] = strdup(entry->d_name)) == NULL)
            die("strdup");
    }
    closedir(listing);
    if (count == 0)
        return 0;
    long first_number = reserve_numbers(queue_fd, count);

    char lock_content[64];
    snprintf(lock_content, sizeof lock_content, "pmtoka %ld\n", (long)getpid());
    int record_fd = -1;
    char* in = NULL;
    size_t in_capacity = 0;
    char* out = NULL;
    size_t out_capacity = 0;
    struct message messages[batch];
    size_t done = 0; /* messages whose jobs are durable and whose files are deleted */
    for (size_t i = 0; i < count; ++i) {
        struct message* message = &messages[i - done];
        message->name = names[i];
        long job = first_number + (long)i;
        size_t size = read_message(gateway_fd, message, &in, &in_capacity);
        /* Each line grows by at most the sender's line, the Message-ID line and the gateway tag. */
        size_t worst = 3 * size + 1024;
        if (out_capacity < worst) {
            out_capacity = worst * 2;
            out = realloc(out, out_capacity);
            if (out == NULL)
                die("realloc");
        }
        unsigned mode = (unsigned)message->identity.st_mode & 0666u;
        char lock_name[32], text_name[32], work_name[32];
        snprintf(lock_name, sizeof lock_name, "%ld.lck", job);
        snprintf(text_name, sizeof text_name, "%ld.txt", job);
        snprintf(work_name, sizeof work_name, "%ld.wrk", job);
        int lock_fd = take_lock(queue_fd, lock_name, lock_content);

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
                to += sprintf(to, "From:         %s%s%s\nMessage-ID:   <%ld@%s>\n", sender,
                              *personal != '\0' ? "  " : "", personal, job, host);
            } else if (length >= 9 && memcmp(line, "X-mailer:", 9) == 0 && line_feed != NULL) {
                memcpy(to, line, length - 1);
                to += length - 1;
                memcpy(to, gateway_tag, sizeof gateway_tag - 1);
                to += sizeof gateway_tag - 1;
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
                memcpy(to, line, length);
                to += length;
            }
            line = next;
        }
        int text_fd = openat(queue_fd, text_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (text_fd < 0)
            die(text_name);
        write_all(text_fd, out, (size_t)(to - out));
        if (close(text_fd) != 0)
            die("close");

        char* at_sign = strchr(recipient, '@');
        if (at_sign == NULL)
            die("recipient without host");
        char work[512];
        int work_size = snprintf(work, sizeof work, "%s\n%s\n%s\n", at_sign + 1, sender, recipient);
        int work_fd = openat(queue_fd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, mode);
        if (work_fd < 0)
            die("open O_TMPFILE");
        write_all(work_fd, work, (size_t)work_size);
        link_into_place(work_fd, queue_fd, work_name);
        if (close(work_fd) != 0)
            die("close");

        /* The record says the message is handed over before the job's lock goes. */
        char line_text[512];
        if (record_fd < 0) {
            record_fd = openat(gateway_fd, ".pmtoka.progress",
                               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
            if (record_fd < 0)
                die("open record");
            write_all(record_fd, line_text,
                      (size_t)snprintf(line_text, sizeof line_text, "pmtoka progress\nboot %s\n", boot));
        }
        long long modified =
            (long long)message->identity.st_mtim.tv_sec * 1000000000LL + message->identity.st_mtim.tv_nsec;
        write_all(record_fd, line_text,
                  (size_t)snprintf(line_text, sizeof line_text, "sent %llu %llu %lld %lld %ld %s\n",
                                   (unsigned long long)message->identity.st_dev,
                                   (unsigned long long)message->identity.st_ino,
                                   (long long)message->identity.st_size, modified, job, message->name));
        release_lock(queue_fd, lock_fd, lock_name);

        if (i + 1 - done == batch || i + 1 == count) {
            finish_batch(queue_fd, gateway_fd, record_fd, messages, i + 1 - done);
            done = i + 1;
        }
    }
    close(record_fd);
    if (unlinkat(gateway_fd, ".pmtoka.progress", 0) != 0)
        die("unlink record");
    return 0;
}
