// What tells one file from another, and a file from itself changed. The volume is the file
// system's own id (the one fstatfs reports, kept on the disk), not the device number, which a
// remount, a reboot or another USB port changes; the birth time tells a file from a later one
// that got the same inode number after the first was deleted.
#pragma once

#include <string>

struct file_identity {
    unsigned long long volume = 0;
    unsigned long long inode = 0;
    long long birth_ns = 0; // 0 where the file system does not keep it
    long long size = 0;
    long long modified_ns = 0;
    long long changed_ns = 0; // the inode's change time: a rename or a new link moves it too
    unsigned long long links = 0;
    bool operator==(const file_identity&) const = default;
};

// The same file: volume, inode and (where both are known) birth time.
bool same_file(const file_identity& a, const file_identity& b);
// The same file with the same content as far as its size and times tell.
bool unchanged(const file_identity& a, const file_identity& b);

struct open_directory;
bool identify_open_file(int fd, file_identity& identity);
// The file `name` in `dir` (not followed if it is a symbolic link); false if it cannot be opened.
bool identify_file_in(const open_directory& dir, const std::string& name, file_identity& identity);
