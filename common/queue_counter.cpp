#include "common/queue_counter.h"

#include "common/console_log.h"
#include "common/file_lock.h"
#include "platform/dos_path.h"

#include <cstdio>
#include <vector>

namespace {

const char counter_name[] = "sequence.seq";
const char counter_lock_name[] = "sequence.lck";

// The counter lock's content, as the mailer writes its own: its process id in ten columns, so the
// mailer can clear it if we die holding it.
std::string counter_lock_content() {
    char text[32];
    std::snprintf(text, sizeof text, "%10lu\n", static_cast<unsigned long>(the_host().process_id()));
    return text;
}

struct counter_file {
    bool exists = false;
    std::string content;
};

// Reads the counter file's content; the failure if it exists but cannot be read as a file (a pipe
// or device in its place would block or mislead the count).
outcome read_counter(const open_directory& queue, const std::string& name, counter_file& counter) {
    counter = counter_file{};
    host_file file;
    outcome opened = the_host().open_read_in(queue, name, file, read_share::any, false);
    if (opened == outcome_kind::missing)
        return {};
    if (!opened)
        return opened;
    char text[64];
    std::size_t got = 0;
    // At the file's position: its start, as it was just opened.
    if (outcome read = the_host().read(file, text, sizeof text, -1, got); !read)
        return read; // read only: nothing depends on the close
    counter.exists = true;
    counter.content.assign(text, got);
    return {};
}

bool blank(const std::string& content) {
    return content.find_first_not_of(" \t\r\n") == std::string::npos;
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
    file_identity info;
    if (the_host().identify_path(queue.path + counter_name, info, false))
        return counter_name;
    // An entry at a time: a crowded queue costs no copy of its listing.
    std::string found = counter_name;
    bool seen = false;
    the_host().list_each(queue.path, [&](dir_entry& entry) {
        if (!seen && same_name(entry.name, counter_name)) {
            found = entry.name;
            seen = true;
        }
    });
    return found;
}

reserve_outcome reserve_queue_numbers(run_state& state, open_directory& queue, long wanted, int wait_tenths,
                                      number_range& range, std::string& failed_path, outcome& failure) {
    std::string lock_path = queue.path + counter_lock_name;
    failed_path = lock_path;
    std::string content = counter_lock_content();
    // Not cut short by a stop request: the wait is short, and the caller stops between messages.
    failure = wait_for_lock(
        [&] { return try_lock_file(state, queue, counter_lock_name, content, counter_lock_owner); },
        wait_tenths, nullptr);
    if (failure == outcome_kind::busy)
        return reserve_outcome::locked;
    if (!failure)
        return reserve_outcome::failed;

    std::string name = queue_counter_name(queue);
    failed_path = queue.path + name;
    counter_file counter;
    failure = read_counter(queue, name, counter);
    // The original NOS rewrites its counter in place without a lock: empty for an instant.
    if (failure && counter.exists && blank(counter.content)) {
        the_host().pause(50);
        failure = read_counter(queue, name, counter);
    }
    long last = last_used_number(counter.exists, counter.content);
    if (last >= highest_queue_number)
        last = 0; // 8 digits at most, so that every job name is 8.3 for both mailers
    long count = wanted < 1 ? 1 : wanted;
    if (count > highest_queue_number - last)
        count = highest_queue_number - last;
    // The new count is never seen empty or cut, and never written through a second name of
    // another file; the file keeps its owner, group and mode (a new one: the directory's group,
    // made as root its owner too). The line feed ends the number for a reader that does not stop
    // at the end of the data.
    if (failure)
        failure = the_host().replace_small_file(queue, name, std::to_string(last + count) + "\n", 0660,
                                                second_names::replaced);
    // A lock left behind names this process: once it has ended, the mailer and our next run clear it.
    if (!release_lock(state, lock_path))
        report_line(state, state.program + ": Unable to remove lock " + lock_path);
    if (!failure)
        return reserve_outcome::failed;
    range.first = last + 1;
    range.count = count;
    return reserve_outcome::reserved;
}
