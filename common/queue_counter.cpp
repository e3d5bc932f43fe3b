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

// Reads the counter file's content; false (errno set) if it exists but cannot be read as a file.
bool read_counter(const open_directory& queue, const std::string& name, bool& exists, std::string& content) {
    exists = false;
    content.clear();
    int fd = host_openat(queue.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT;
    struct stat info {};
    bool ok = host_fstat(fd, &info) == 0;
    if (ok && !S_ISREG(info.st_mode)) {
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
    exists = true;
    content.assign(text, static_cast<std::size_t>(got));
    return true;
}

// Replaces the counter file's content with `value`, no line end, as the mailer writes it. The new
// file is made durable and then renamed over the old, so the count is never seen empty or cut.
bool write_counter(open_directory& queue, const std::string& name, long value) {
    std::string temp = queue.temp_prefix + std::to_string(host_process_id()) + "-sequence.tmp";
    // Its name is easily foreseen: whatever already has it (a FIFO that would block the run with the
    // counter lock held, a hard link to another file that would be overwritten) is removed and the
    // file created anew, never opened.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
    int fd = host_openat(queue.fd, temp.c_str(), flags, 0666);
    if (fd < 0 && errno == EEXIST && host_unlinkat(queue.fd, temp.c_str()) == 0)
        fd = host_openat(queue.fd, temp.c_str(), flags, 0666);
    if (fd < 0)
        return false;
    std::string text = std::to_string(value);
    bool ok = host_write_all(fd, text.data(), text.size()) && host_fsync(fd) == 0;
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
    bool negative = at < content.size() && content[at] == '-';
    if (at < content.size() && (content[at] == '-' || content[at] == '+'))
        ++at;
    long value = 0;
    bool digits = false;
    for (; at < content.size() && content[at] >= '0' && content[at] <= '9'; ++at) {
        digits = true;
        if (value <= highest_queue_number)
            value = value * 10 + (content[at] - '0');
    }
    if (!digits || negative || value < 1 || value > highest_queue_number)
        return 1;
    return value;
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
    bool exists = false;
    std::string content;
    bool ok = read_counter(queue, name, exists, content);
    long last = last_used_number(exists, content);
    // The mailer's own last number is 999,999,999 + 1, after which it reads 1 again.
    long count = wanted < 1 ? 1 : wanted;
    if (count > highest_queue_number + 1 - last)
        count = highest_queue_number + 1 - last;
    ok = ok && write_counter(queue, name, last + count);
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
