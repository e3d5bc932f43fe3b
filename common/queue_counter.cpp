#include "common/queue_counter.h"

#include "common/console_log.h"
#include "common/file_lock.h"
#include "platform/dos_path.h"
#include "platform/host_io.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

namespace {

const char counter_name[] = "sequence.seq";
const char counter_lock_name[] = "sequence.lck";

// The counter lock's content, as the mailer writes its own: its process id in ten columns, so the
// mailer can clear it if we die holding it.
std::string counter_lock_content() {
    char text[32];
    std::snprintf(text, sizeof text, "%10lu\n", static_cast<unsigned long>(host_process_id()));
    return text;
}

// What the counter file was found to be: its owner, group and mode are kept when it is replaced.
struct counter_file {
    bool exists = false;
    std::string content;
    struct stat info {};
};

// Reads the counter file's content; false (errno set) if it exists but cannot be read as a file.
bool read_counter(const open_directory& queue, const std::string& name, counter_file& counter) {
    counter = counter_file{};
    int fd = host_openat(queue.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT;
    bool ok = host_fstat(fd, &counter.info) == 0;
    if (ok && !S_ISREG(counter.info.st_mode)) {
        errno = EINVAL; // a pipe or device in its place would block or mislead the count
        ok = false;
    }
    char text[64];
    ssize_t got = ok ? host_read(fd, text, sizeof text) : -1;
    int saved = errno;
    host_close(fd); // read only: nothing depends on the close
    errno = saved;
    if (got < 0)
        return false;
    counter.exists = true;
    counter.content.assign(text, static_cast<std::size_t>(got));
    return true;
}

bool blank(const std::string& content) {
    return content.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Writes the count into the counter file itself: for a counter of another owner, which this
// account could not give back its owner if it replaced it. Under the counter's lock; the line
// feed ends the number for a reader that does not stop at the end of the data.
bool write_counter_in_place(open_directory& queue, const std::string& name, const counter_file& counter,
                            const std::string& text) {
    int fd = host_openat(queue.fd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat now {};
    bool ok = host_fstat(fd, &now) == 0;
    if (ok && (!S_ISREG(now.st_mode) || now.st_ino != counter.info.st_ino ||
               now.st_dev != counter.info.st_dev || now.st_nlink != 1)) {
        errno = EMLINK; // replaced since, or a second name of another file: never written through
        ok = false;
    }
    ok = ok && host_pwrite_all(fd, text.data(), text.size(), 0) &&
         host_ftruncate(fd, static_cast<off_t>(text.size())) == 0 && host_fsync(fd) == 0;
    int saved = errno;
    ok = host_close(fd) == 0 && ok;
    errno = ok ? 0 : saved;
    return ok;
}

// Replaces the counter file's content with `value` and a line feed. The new file keeps the old
// one's owner, group and mode (a new counter: the directory's group, or, made as root, its owner
// too), is made durable and then renamed over the old, so the count is never seen empty or cut,
// and a second name of the old file is never written through. Where the owner cannot be kept (the
// counter is another account's), it is written in place, if it has only the one name.
bool write_counter(open_directory& queue, const std::string& name, const counter_file& counter, long value) {
    std::string text = std::to_string(value) + "\n";
    long user = host_effective_user();
    struct stat directory {};
    bool directory_known = host_fstat(queue.fd, &directory) == 0;
    long owner = -1;
    long group = -1;
    unsigned mode = 0660;
    if (counter.exists) {
        owner = static_cast<long>(counter.info.st_uid);
        group = static_cast<long>(counter.info.st_gid);
        mode = static_cast<unsigned>(counter.info.st_mode) & 07777u;
    } else if (directory_known) {
        owner = user == 0 ? static_cast<long>(directory.st_uid) : -1;
        group = static_cast<long>(directory.st_gid);
    }
    if (counter.exists && user != 0 && owner != user) {
        if (counter.info.st_nlink == 1)
            return write_counter_in_place(queue, name, counter, text);
        errno = EMLINK; // neither written through nor replaced under another owner
        return false;
    }
    std::string temp = queue.temp_prefix + std::to_string(host_process_id()) + "-sequence.tmp";
    // Its name is easily foreseen: whatever already has it (a FIFO that would block the run with the
    // counter lock held, a hard link to another file that would be overwritten) is removed and the
    // file created anew, never opened.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
    int fd = host_openat(queue.fd, temp.c_str(), flags, 0600);
    if (fd < 0 && errno == EEXIST && host_unlinkat(queue.fd, temp.c_str()) == 0)
        fd = host_openat(queue.fd, temp.c_str(), flags, 0600);
    if (fd < 0)
        return false;
    bool kept = host_set_owner(fd, owner, group) == 0 || !counter.exists;
    if (!kept && counter.info.st_nlink == 1) { // a group this account is not in
        host_close(fd);
        host_unlinkat(queue.fd, temp.c_str());
        return write_counter_in_place(queue, name, counter, text);
    }
    bool ok = kept && host_set_mode(fd, mode) == 0 && host_write_all(fd, text.data(), text.size()) &&
              host_fsync(fd) == 0;
    if (!kept)
        errno = EMLINK;
    int saved = errno;
    ok = host_close(fd) == 0 && ok;
    if (ok && host_rename_replace(queue.fd, temp.c_str(), name.c_str()) == 0)
        return true;
    saved = errno != 0 ? errno : saved;
    host_unlinkat(queue.fd, temp.c_str());
    errno = saved;
    return false;
}

void pause_a_tenth() {
    host_pause(100);
}

} // namespace

long last_used_number(bool exists, std::string_view content) {
    if (!exists)
        return 0;
    std::size_t at = 0;
    while (at < content.size() &&
           (content[at] == ' ' || content[at] == '\t' || content[at] == '\n' || content[at] == '\r'))
        ++at;
    if (at == content.size())
        return 0; // empty: as good as none
    bool negative = content[at] == '-';
    if (content[at] == '-' || content[at] == '+')
        ++at;
    long value = 0;
    bool digits = false;
    for (; at < content.size() && content[at] >= '0' && content[at] <= '9'; ++at) {
        digits = true;
        if (value <= highest_queue_number)
            value = value * 10 + (content[at] - '0');
    }
    if (!digits || negative || value < 1)
        return 1;
    return value > highest_queue_number ? 0 : value; // past the last number: the count wraps
}

std::string queue_counter_name(const open_directory& queue) {
    struct stat info {};
    if (host_lstat((queue.path + counter_name).c_str(), &info) == 0)
        return counter_name;
    std::vector<dir_entry> entries;
    if (host_list_dir(queue.path.c_str(), entries))
        for (const dir_entry& entry : entries)
            if (same_name(entry.name, counter_name))
                return entry.name;
    return counter_name;
}

reserve_outcome reserve_queue_numbers(run_state& state, open_directory& queue, long wanted, int wait_tenths,
                                      number_range& range, std::string& failed_path) {
    std::string lock_path = queue.path + counter_lock_name;
    failed_path = lock_path;
    for (int waited = 0;;) {
        lock_result lock = take_lock(state, queue, counter_lock_name, counter_lock_content(), true);
        if (lock == lock_result::taken) {
            if (!other_case_exists(queue, counter_lock_name))
                break;
            release_lock(state, lock_path);
            lock = lock_result::busy;
        }
        if (lock == lock_result::failed)
            return reserve_outcome::failed;
        if (seize_stale_lock(state, lock_path, counter_lock_owner)) {
            if (!release_lock(state, lock_path))
                return reserve_outcome::failed;
            continue;
        }
        if (waited++ >= wait_tenths) {
            errno = EWOULDBLOCK;
            return reserve_outcome::locked;
        }
        pause_a_tenth();
    }

    std::string name = queue_counter_name(queue);
    failed_path = queue.path + name;
    counter_file counter;
    bool ok = read_counter(queue, name, counter);
    // The original NOS rewrites its counter in place without a lock: empty for an instant.
    if (ok && counter.exists && blank(counter.content)) {
        host_pause(50);
        ok = read_counter(queue, name, counter);
    }
    long last = last_used_number(counter.exists, counter.content);
    if (last >= highest_queue_number)
        last = 0; // 8 digits at most, so that every job name is 8.3 for both mailers
    long count = wanted < 1 ? 1 : wanted;
    if (count > highest_queue_number - last)
        count = highest_queue_number - last;
    ok = ok && write_counter(queue, name, counter, last + count);
    int saved = errno;
    // A lock left behind names this process: once it has ended, the mailer and our next run clear it.
    if (!release_lock(state, lock_path))
        report_line(state, state.program + ": Unable to remove lock " + lock_path);
    errno = saved;
    if (!ok)
        return reserve_outcome::failed;
    range.first = last + 1;
    range.count = count;
    return reserve_outcome::reserved;
}
