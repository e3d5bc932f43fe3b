#include "outbound/sent_record.h"

#include "platform/host_io.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

const char record_name[] = ".pmtoka.progress";

std::string entry_line(const sent_entry& entry) {
    char numbers[128];
    std::snprintf(numbers, sizeof numbers, "sent %llu %llu %lld %lld %lld %lld ", entry.identity.volume,
                  entry.identity.inode, entry.identity.birth_ns, entry.identity.size,
                  entry.identity.modified_ns, entry.identity.changed_ns);
    std::string jobs;
    for (long job : entry.jobs) {
        if (!jobs.empty())
            jobs += ',';
        jobs += std::to_string(job);
    }
    return numbers + jobs + " " + entry.name + "\n";
}

bool parse_entry(const std::string& line, sent_entry& entry) {
    int used = 0;
    if (std::sscanf(line.c_str(), "sent %llu %llu %lld %lld %lld %lld %n", &entry.identity.volume,
                    &entry.identity.inode, &entry.identity.birth_ns, &entry.identity.size,
                    &entry.identity.modified_ns, &entry.identity.changed_ns, &used) != 6 ||
        used <= 0)
        return false;
    std::string rest = line.substr(static_cast<std::size_t>(used));
    std::size_t space = rest.find(' ');
    if (space == std::string::npos || space + 1 >= rest.size())
        return false;
    std::string jobs = rest.substr(0, space);
    entry.name = rest.substr(space + 1);
    entry.jobs.clear();
    for (std::size_t at = 0; at < jobs.size();) {
        std::size_t comma = jobs.find(',', at);
        std::string number = jobs.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
            return false;
        entry.jobs.push_back(std::stol(number));
        at = comma == std::string::npos ? jobs.size() : comma + 1;
    }
    return !entry.jobs.empty() && entry.name.find('/') == std::string::npos;
}

bool write_text_to(sent_record& record, const std::string& text) {
    if (record.fd && host_write_all(record.fd.get(), text.data(), text.size()))
        return true;
    record.failed = true;
    return false;
}

} // namespace

std::vector<sent_entry> read_sent_record(const open_directory& gateway, const std::string& boot) {
    std::vector<sent_entry> counted;
    int fd = host_openat(gateway.fd, record_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return counted;
    std::string text;
    struct stat info {};
    if (host_fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        char block[4096];
        for (ssize_t got; (got = host_read(fd, block, sizeof block)) > 0;)
            text.append(block, static_cast<std::size_t>(got));
    }
    host_close(fd); // read only: nothing depends on the close
    if (text.compare(0, 16, "pmtoka progress\n") != 0)
        return counted;
    std::string recorded_boot;
    std::vector<sent_entry> unsynced;
    for (std::size_t at = 16; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            break; // a line cut short by the end of a run: not written whole
        std::string line = text.substr(at, end - at);
        at = end + 1;
        sent_entry entry;
        if (line.compare(0, 5, "boot ") == 0) {
            recorded_boot = line.substr(5);
        } else if (line == "synced") {
            counted.insert(counted.end(), unsynced.begin(), unsynced.end());
            unsynced.clear();
        } else if (parse_entry(line, entry)) {
            unsynced.push_back(entry);
        }
    }
    if (!boot.empty() && recorded_boot == boot)
        counted.insert(counted.end(), unsynced.begin(), unsynced.end());
    return counted;
}

bool start_sent_record(open_directory& gateway, sent_record& record, const std::string& boot) {
    // A new file of its own: whatever has the name (an earlier record, or a link or a second name of
    // another file planted there) is removed first, never opened.
    if (host_unlinkat(gateway.fd, record_name) != 0 && errno != ENOENT)
        return write_text_to(record, "");
    record.fd.reset(host_openat(gateway.fd, record_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    struct stat info {};
    if (record.fd && (host_fstat(record.fd.get(), &info) != 0 || !S_ISREG(info.st_mode)))
        record.fd.reset();
    return write_text_to(record, "pmtoka progress\nboot " + boot + "\n");
}

bool append_sent(sent_record& record, const sent_entry& entry) {
    return write_text_to(record, entry_line(entry));
}

bool mark_sent_synced(sent_record& record) {
    return write_text_to(record, "synced\n") && host_fsync(record.fd.get()) == 0;
}

bool remove_sent_record(open_directory& gateway, sent_record& record) {
    record.fd.reset(); // what matters now is that the record goes
    return host_unlinkat(gateway.fd, record_name) == 0 || errno == ENOENT;
}
