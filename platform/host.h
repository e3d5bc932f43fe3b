// The one seam between the gateways and the machine they run on. Every file, lock, process and
// clock operation passes through a `host`: what the gateways ask for is an intent (create a file
// that is new, publish a finished file under a name without replacing anything, make a
// directory's changes durable, hold a lock that ends with the process), and what they get back is
// a small outcome, never the host's own error numbers. One implementation stands for each host
// (host_posix.cpp, host_win32.cpp), chosen when the program is built; the test programs put a
// wrapper in front of it (tests/fault_host.h) that counts the intents and makes the planned one
// go wrong.
//
// Paths are UTF-8 text with '/' or (on Windows) '\' between their parts. A directory's path, as
// held in an open_directory, ends in a separator.
#pragma once

#include "platform/file_identity.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// How an intent ended. `code` is the host's own reason, kept only for the text a person reads
// (describe): decisions are made on `kind` alone.
enum class outcome_kind : unsigned char {
    ok,
    exists,     // the name is taken
    missing,    // no such file or directory
    busy,       // another process has it (a lock, a writer that still writes, a sharing mode)
    denied,     // no right to it, or a file system mounted read-only
    not_a_file, // a directory, device, pipe or symbolic link where a regular file was asked for
    no_space,   // the disk or the quota is full
    failed,     // anything else (an I/O error, too many open files ...)
};

struct outcome {
    outcome_kind kind = outcome_kind::ok;
    int code = 0;
    explicit operator bool() const { return kind == outcome_kind::ok; }
    bool operator==(outcome_kind other) const { return kind == other; }
};

// The host's words for an outcome ("Permission denied", "Too many open files").
std::string describe(const outcome& result);

// The host's handle of an open file or directory (a descriptor, a Windows HANDLE).
using native_handle = std::intptr_t;
constexpr native_handle no_handle = -1;

// One open file with one owner: closed through the host when the owner goes, moved, never copied.
struct host_file {
    native_handle handle = no_handle;

    host_file() = default;
    explicit host_file(native_handle h) : handle(h) {}
    host_file(const host_file&) = delete;
    host_file& operator=(const host_file&) = delete;
    host_file(host_file&& other) noexcept : handle(std::exchange(other.handle, no_handle)) {}
    host_file& operator=(host_file&& other) noexcept;
    ~host_file();
    explicit operator bool() const { return handle != no_handle; }
};

// An open directory, for finding, creating, naming and removing files in it by name.
struct open_directory {
    host_file file;          // may allow lookups only (a directory that can be searched, not listed)
    std::string path;        // ending in a separator; empty: the current directory
    std::string temp_prefix; // hidden names of our temporaries, e.g. ".pmtoka-"
    bool stale_cleared = false;
};

// A file that readers must only ever see whole: written where nobody looks (an unnamed file, or a
// hidden temporary name where the file system has none) and then published under its name.
struct pending_file {
    host_file file;
    std::string temp_name; // hidden temporary name; empty for an unnamed file
};

// The first bytes of a file mapped into memory and shared with it: a store reaches the file's
// pages at once, so a crash of the process loses none (a power cut loses what was not made
// durable with flush_mapping). Unmapped through the host when it goes.
struct shared_mapping {
    char* data = nullptr;
    std::size_t size = 0;
    native_handle mapping = no_handle; // the host's object behind the view, where it has one

    shared_mapping() = default;
    shared_mapping(const shared_mapping&) = delete;
    shared_mapping& operator=(const shared_mapping&) = delete;
    shared_mapping(shared_mapping&& other) noexcept
        : data(std::exchange(other.data, nullptr)), size(std::exchange(other.size, 0)),
          mapping(std::exchange(other.mapping, no_handle)) {}
    shared_mapping& operator=(shared_mapping&& other) noexcept;
    ~shared_mapping();
};

// What a listing yields of one entry.
enum class entry_kind : unsigned char { unknown, regular, directory, other };
struct dir_entry {
    std::string name;
    entry_kind kind = entry_kind::unknown; // unknown where the listing does not say
};

// How a file is opened to be read.
enum class read_share : unsigned char {
    any,       // whoever else has it open
    no_writer, // busy while another process has it open for writing, and kept from writers while
               // held where the host can (a read lease on Linux, a share mode on Windows); where
               // the host cannot tell, `failed` with the host's reason, and the caller falls back
};

// How a file is opened to be written.
enum class write_open : unsigned char {
    existing, // read and write an existing file in place
    append,   // create if missing; every write at the end (the run log)
    fresh,    // create, or cut an existing one to nothing, and write it
    create,   // create a new file, read and write it (exists if the name is taken)
};

// Which use of a path is asked about (may_use).
enum class access_kind : unsigned char { exists, read, write, search, write_and_search };

enum class second_names : unsigned char { refused, replaced };

// The kernel's own lock on an open file, dropped when the process ends however it ends.
enum class lock_wait : unsigned char { no, yes };

struct host {
    virtual ~host() = default;

    // --- opening and reading ---
    // Opens a regular file for reading (a directory, pipe or device: not_a_file, never waiting
    // for a peer). With `follow_links` false a symbolic link is not_a_file.
    virtual outcome open_read(const std::string& path, host_file& file, read_share share,
                              bool follow_links) = 0;
    // The same for `name` in `dir`.
    virtual outcome open_read_in(const open_directory& dir, const std::string& name, host_file& file,
                                 read_share share, bool follow_links) = 0;
    // Opens a regular file (never through a symbolic link) to write it, as `how` says.
    virtual outcome open_write(const std::string& path, host_file& file, write_open how, unsigned mode) = 0;
    // Reads up to `size` bytes at `offset` (at the file's position when negative); `got` is 0 at
    // the end of the file.
    virtual outcome read(const host_file& file, void* data, std::size_t size, long long offset,
                         std::size_t& got) = 0;
    // Writes all of `size` bytes at `offset` (at the file's position, or its end when opened to
    // append, when negative). A write cut short by a full disk is no_space.
    virtual outcome write(const host_file& file, const void* data, std::size_t size, long long offset) = 0;
    virtual outcome truncate(const host_file& file, long long size) = 0;
    // Makes the file's data durable: on the disk, not only in the host's cache.
    virtual outcome flush(const host_file& file) = 0;
    // Closes; the outcome matters for a file that was written.
    virtual outcome close(host_file& file) = 0;

    // --- identity ---
    virtual outcome identify(const host_file& file, file_identity& identity) = 0;
    // The entry `path` itself (a symbolic link is not followed unless `follow_links`).
    virtual outcome identify_path(const std::string& path, file_identity& identity, bool follow_links) = 0;
    virtual outcome identify_in(const open_directory& dir, const std::string& name,
                                file_identity& identity) = 0;

    // --- directories ---
    // Opens a directory for working in it by name. One that may be written and searched but not
    // read still opens (its listing is then denied).
    virtual outcome open_dir(const std::string& path, open_directory& dir) = 0;
    // Hands each entry of the directory to `visit` as the directory yields it ("." and ".." left
    // out), none of them kept: a directory of 100,000 names costs no memory of its own.
    virtual outcome list_each(const std::string& path,
                              const std::function<void(dir_entry& entry)>& visit) = 0;
    // The entries, all at once.
    outcome list(const std::string& path, std::vector<dir_entry>& entries);
    virtual outcome make_directory(const std::string& path, unsigned mode) = 0;
    // Whether this process may create and remove entries in the directory.
    virtual bool directory_writable(const open_directory& dir) = 0;
    // Whether this process may use `path` so, judged by its own rights, opening nothing.
    virtual outcome may_use(const std::string& path, access_kind kind) = 0;

    // --- creating, publishing, replacing, removing ---
    // Creates `name` in `dir`, which must not exist in any letter case the file system folds
    // (exists), to be written (permissions `mode` before the umask).
    virtual outcome create_new(open_directory& dir, const std::string& name, unsigned mode,
                               host_file& file) = 0;
    // A file to be written and published later (see pending_file).
    virtual outcome begin_file(open_directory& dir, pending_file& file, unsigned mode) = 0;
    // Gives a written pending file the name `name`, never replacing an entry (exists). `written`
    // is the file's handle wherever it is held now (by `file`, or by the stream that wrote it); it
    // stays open.
    virtual outcome publish(open_directory& dir, pending_file& file, const host_file& written,
                            const std::string& name) = 0;
    // Drops a pending file that will not be published.
    virtual void abandon(open_directory& dir, pending_file& file) = 0;
    // Moves `from` of `from_dir` to `to` in `to_dir` (one file system), never replacing (exists).
    virtual outcome move(open_directory& from_dir, const std::string& from, open_directory& to_dir,
                         const std::string& to) = 0;
    // Puts `content` in place of the small file `name` in `dir` at once and durably: readers see
    // the old content or the new, a power cut leaves one of the two. The file keeps its owner,
    // group and permissions (`mode` for a new one); where the host cannot keep them by replacing
    // it, the file is written over in place (the caller holds the lock that readers respect).
    // A file with a second name (a hard link) is never written through: with `second_names`
    // refused that is failed, "Too many links"; with `replaced` this name gets a copy of its own.
    virtual outcome replace_small_file(open_directory& dir, const std::string& name, std::string_view content,
                                       unsigned mode, second_names links) = 0;
    virtual outcome remove(open_directory& dir, const std::string& name) = 0;
    virtual outcome remove_path(const std::string& path) = 0;
    // Makes the directory's own changes (names added, moved, removed) durable; where the
    // directory cannot be opened for that, the whole file system's changes are flushed instead.
    virtual outcome make_durable(open_directory& dir) = 0;
    // Flushes everything written to the file system that holds `dir`, then the directory itself.
    virtual outcome flush_file_system(open_directory& dir) = 0;

    // --- ownership (where the host has owners; elsewhere ok and nothing done) ---
    // Gives the file the owner and group (-1 keeps one), or the permission bits.
    virtual outcome set_owner(const host_file& file, long owner, long group) = 0;
    virtual outcome set_mode(const host_file& file, unsigned mode) = 0;
    // Whether this process acts with every right (root; an elevated Administrator).
    virtual bool privileged() = 0;
    // The account this process acts as, numbered as file owners are (file_identity::owner): 0
    // where the host has no owners.
    virtual long effective_user() = 0;

    // --- locks ---
    // Holds the kernel's lock on an open file until it is released, the file closed or the
    // process ended. Placed past any data a reader reads (Windows enforces byte-range locks on
    // reads). Without waiting: busy while another process holds it.
    virtual outcome lock(const host_file& file, lock_wait wait) = 0;
    // Holds a lock that stands for the directory `dir` (the directory itself where the host can
    // lock one, else a lock file in it): busy while another process holds it.
    virtual outcome lock_directory(const open_directory& dir, host_file& held, lock_wait wait) = 0;

    // --- shared memory of a file ---
    // Maps the first `size` bytes of a file opened for writing (made that long first where it is
    // shorter).
    virtual outcome map_shared(const host_file& file, std::size_t size, shared_mapping& mapping) = 0;
    // Stores `size` bytes at `offset` of the mapping: a plain copy into memory on every host,
    // made through the host so that a model of the machine (tests/fault_host.h) can keep a store
    // of one thread from coming between the steps of its own work.
    virtual void store_shared(shared_mapping& mapping, std::size_t offset, const void* data,
                              std::size_t size);
    // Makes the stores into the mapping durable.
    virtual outcome flush_mapping(const shared_mapping& mapping) = 0;
    virtual void unmap(shared_mapping& mapping) = 0;

    // --- processes, boot, time ---
    virtual long process_id() = 0;
    virtual bool process_alive(long pid) = 0;
    // The identity of this boot of the machine (changes when it restarts); false if unknown.
    virtual bool boot_id(std::string& id) = 0;
    // When the machine booted, in seconds since the epoch; false if unknown.
    virtual bool boot_time(long long& seconds) = 0;
    // The real-time clock in nanoseconds since the epoch (what file times are measured in).
    virtual bool clock_now(long long& ns) = 0;
    // Waits `milliseconds` (a stop request may end the wait early).
    virtual void pause(long milliseconds) = 0;
    // How many processors this process may run on (at least 1).
    virtual unsigned processor_count() = 0;
    // Files the process creates from here on lose the permission bits of `mask` (the umask; 0:
    // they get exactly the modes asked for); returns the mask before, to be given back. Nothing
    // where the host has no such mask.
    virtual unsigned set_creation_mask(unsigned mask) = 0;
    // Raises the limit of open files to the most the process may have; how many it may have open
    // now (0 when the host cannot tell).
    virtual unsigned long raise_open_files_limit() = 0;

    // The host's words for `code` (see outcome).
    virtual std::string describe_code(int code) = 0;
};

// The host every intent goes to: the one built in, unless a test program has put another in
// front of it. Safe to call from several threads once the program runs.
host& the_host();
// The implementation built in for this machine.
host& native_host();
// Puts `replacement` in front for every later intent of the process (tests only).
void set_host(host& replacement);

// A crash can leave our hidden temporaries (names beginning with the directory's temp_prefix and
// a process id) behind: those of processes that no longer run, or from before the machine last
// booted, are removed, from `entries` (a listing already made) or from a listing made now.
void clear_stale_temporaries(open_directory& dir, const std::vector<dir_entry>& entries);
void clear_stale_temporaries(open_directory& dir);

// Shorthands of the common intents.
inline outcome close_file(host_file& file) {
    return the_host().close(file);
}
// The entry separator of this host's paths ('/' or '\').
char path_separator();
// Whether `path` ends in a separator of this host.
bool ends_in_separator(std::string_view path);
// The directory part of `path` (up to and with its last separator), or "" for the current one.
std::string directory_of(std::string_view path);
// `path` with a separator at its end, where it is not empty and has none.
std::string as_directory(std::string_view path);
// Whether an entry listed in the directory `dir` (ending in a separator) is a regular file: asked
// of the host where the listing does not say (some file systems give no kind).
bool is_regular_entry(const std::string& dir, const dir_entry& entry);
