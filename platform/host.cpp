/*
 * Routes work to the host in force and gives host_file and shared_mapping their single ownership:
 * assigning over or destroying one that still holds something hands it back through the_host().
 * Helpers here use the same host to put outcomes into words, tell regular entries and sweep out
 * stale temporaries, and others split paths. Since the_host() is asked anew at each release, a
 * replacement given to set_host also receives handles opened before it.
 */
#include "platform/host.h"

#include <atomic>
#include <cstring>

namespace {

std::atomic<host*> current{nullptr};

} // namespace

host& the_host() {
    host* chosen = current.load(std::memory_order_acquire);
    return chosen != nullptr ? *chosen : native_host();
}

// Only the pointer is kept, so the replacement must outlive every later use, closes made by
// destructors included. The release store pairs with the acquire load in the_host(): a thread that
// sees the pointer also sees the object fully built.
void set_host(host& replacement) {
    current.store(&replacement, std::memory_order_release);
}

outcome host::list(const std::string& path, std::vector<dir_entry>& entries) {
    std::vector<dir_entry> listed;
    outcome result = list_each(path, [&](dir_entry& entry) { listed.push_back(std::move(entry)); });
    // A failed listing leaves the caller's entries untouched.
    if (result)
        entries = std::move(listed);
    return result;
}

void host::store_shared(shared_mapping& mapping, std::size_t offset, const void* data, std::size_t size) {
    std::memcpy(mapping.data + offset, data, size);
}

std::string describe(const outcome& result) {
    if (result.code != 0)
        return the_host().describe_code(result.code);
    switch (result.kind) {
    case outcome_kind::ok:
        return "Success";
    case outcome_kind::exists:
        return "File exists";
    case outcome_kind::missing:
        return "No such file or directory";
    case outcome_kind::busy:
        return "Resource busy";
    case outcome_kind::denied:
        return "Permission denied";
    case outcome_kind::not_a_file:
        return "Not a regular file";
    case outcome_kind::no_space:
        return "No space left on device";
    case outcome_kind::failed:
        break;
    }
    return "Input/output error";
}

host_file& host_file::operator=(host_file&& other) noexcept {
    // Without this test a self-assignment would close the handle and then keep its number.
    if (this != &other) {
        if (handle != no_handle)
            the_host().close(*this);
        handle = std::exchange(other.handle, no_handle);
    }
    return *this;
}

host_file::~host_file() {
    if (handle != no_handle)
        the_host().close(*this); // a close whose outcome matters is made with close_file first
}

shared_mapping& shared_mapping::operator=(shared_mapping&& other) noexcept {
    if (this != &other) {
        if (data != nullptr)
            the_host().unmap(*this);
        data = std::exchange(other.data, nullptr);
        size = std::exchange(other.size, 0);
        mapping = std::exchange(other.mapping, no_handle);
    }
    return *this;
}

shared_mapping::~shared_mapping() {
    if (data != nullptr)
        the_host().unmap(*this);
}

bool same_file(const file_identity& a, const file_identity& b) {
    return a.volume == b.volume && a.inode == b.inode &&
           (a.birth_ns == 0 || b.birth_ns == 0 || a.birth_ns == b.birth_ns);
}

bool unchanged(const file_identity& a, const file_identity& b) {
    return same_file(a, b) && a.size == b.size && a.modified_ns == b.modified_ns &&
           a.changed_ns == b.changed_ns;
}

// For "a/b/c" the scan steps back from 5 to 4, just after the last '/', and gives "a/b/". On
// Windows "C:x" gives "C:".
std::string directory_of(std::string_view path) {
    std::size_t at = path.size();
    while (at > 0 && path[at - 1] != '/' &&
           !(path_separator() == '\\' && (path[at - 1] == '\\' || path[at - 1] == ':')))
        --at;
    return std::string(path.substr(0, at));
}

std::string as_directory(std::string_view path) {
    std::string dir(path);
    // An empty path means the current directory; a separator added to it would name the root
    // instead.
    if (!dir.empty() && !ends_in_separator(dir))
        dir += path_separator();
    return dir;
}

bool is_regular_entry(const std::string& dir, const dir_entry& entry) {
    if (entry.kind != entry_kind::unknown)
        return entry.kind == entry_kind::regular;
    file_identity info{};
    return the_host().identify_path(dir + entry.name, info, false) && info.kind == file_kind::regular;
}

void clear_stale_temporaries(open_directory& dir, const std::vector<dir_entry>& entries) {
    dir.stale_cleared = true;
    host& h = the_host();
    // Any left from before the machine last booted is stale too: its process id may belong to
    // another process by now.
    long long booted = 0;
    bool boot_known = h.boot_time(booted);
    for (const dir_entry& entry : entries) {
        if (dir.temp_prefix.empty() || entry.name.compare(0, dir.temp_prefix.size(), dir.temp_prefix) != 0)
            continue;
        long pid = 0;
        // The bound is tested before another digit is taken, so 99999999 may still grow to
        // 999999999, which fits a 32-bit long.
        for (std::size_t i = dir.temp_prefix.size();
             i < entry.name.size() && entry.name[i] >= '0' && entry.name[i] <= '9' && pid < 100000000; ++i)
            pid = pid * 10 + (entry.name[i] - '0');
        file_identity info{};
        // Times are compared in whole seconds, so a file changed in the very second of the boot
        // does not count as older. This test also catches a leftover that happens to carry this
        // process's own id, which the next one spares.
        bool before_boot = boot_known && h.identify_path(dir.path + entry.name, info, false) &&
                           info.changed_ns / 1000000000LL < booted;
        if (before_boot || (pid != h.process_id() && !h.process_alive(pid)))
            h.remove(dir, entry.name); // best effort: a leftover is only clutter
    }
}

void clear_stale_temporaries(open_directory& dir) {
    std::vector<dir_entry> ours; // only our temporaries, not the whole listing
    outcome listed = the_host().list_each(dir.path, [&](dir_entry& entry) {
        if (!dir.temp_prefix.empty() && entry.name.starts_with(dir.temp_prefix))
            ours.push_back(std::move(entry));
    });
    if (listed)
        clear_stale_temporaries(dir, ours);
    // Set even when the listing failed, so the flag means the sweep was tried, not that it
    // succeeded.
    dir.stale_cleared = true;
}
