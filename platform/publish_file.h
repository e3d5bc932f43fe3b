// Files that readers must only ever see whole: written where nobody looks (an unnamed file, or a
// hidden temporary name where the file system has no unnamed files) and then given their name in
// one step that never replaces an existing entry.
#pragma once

#include "platform/host_io.h"
#include "platform/unique_fd.h"

#include <string>
#include <vector>

struct pending_file {
    unique_fd fd;          // until it is handed to the stream that writes it
    std::string temp_name; // hidden temporary name; empty for an unnamed file
};

// An open directory, for creating and naming files in it.
struct open_directory {
    int fd = -1;
    std::string path;        // ending in '/'
    std::string temp_prefix; // hidden names of our temporaries, e.g. ".pmtoka-"
    bool stale_cleared = false;

    open_directory() = default;
    open_directory(const open_directory&) = delete;
    open_directory& operator=(const open_directory&) = delete;
    ~open_directory();
};

// Opens `path` as a directory; false (errno set) if it cannot be opened.
bool open_directory_at(open_directory& dir, const std::string& path, const std::string& temp_prefix);
// Creates a file to be written and named later, with permissions `mode` (before the umask);
// false (errno set) if it cannot be created.
bool begin_file(open_directory& dir, pending_file& file, unsigned mode = 0666);
// Gives the written file its name; fails with EEXIST rather than replace. `fd` is the file's
// descriptor, wherever it is now held (by `file`, or by the stream that wrote it), and stays open.
bool publish_file(open_directory& dir, pending_file& file, int fd, const std::string& name);
// Drops a file that will not be published: its descriptor, if `file` still holds it, is closed,
// and its temporary name, if any, removed.
void abandon_file(open_directory& dir, pending_file& file);
// A crash can leave our hidden temporaries behind: those of processes that no longer run, or from
// before the machine last booted, are removed, from a listing of the directory already made.
void clear_stale_temporaries(open_directory& dir, const std::vector<dir_entry>& entries);
// Flushes everything written to the directory's file system, and the directory, to stable storage.
bool sync_directory(open_directory& dir);
// Flushes the directory that holds `path` (the removal of `path`, say); false if it cannot be.
bool sync_directory_of(const std::string& path);

struct file_identity;
bool identify_open_file(int fd, file_identity& identity);
// The file `name` in `dir` (not followed if it is a symbolic link); false if it cannot be opened.
bool identify_file_in(const open_directory& dir, const std::string& name, file_identity& identity);
