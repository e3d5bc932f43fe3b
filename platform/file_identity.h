// What tells one file from another, and a file from itself changed. The volume is the file
// system's own id (on POSIX the one fstatfs reports, kept on the disk; on Windows the volume
// serial number), not a device number, which a remount, a reboot or another USB port changes;
// the birth time tells a file from a later one that got the same file id after the first was
// deleted.
#pragma once

enum class file_kind : unsigned char { regular, directory, link, other };

struct file_identity {
    unsigned long long volume = 0;
    unsigned long long inode = 0; // the file id within the volume
    long long birth_ns = 0;       // 0 where the file system does not keep it
    long long size = 0;
    long long modified_ns = 0;
    long long changed_ns = 0; // the inode's change time: a rename or a new link moves it too
    unsigned long long links = 0;
    file_kind kind = file_kind::regular;
    // Where the host has owners and permission bits (elsewhere 0): who owns it, and the bits.
    long owner = 0;
    long group = 0;
    unsigned mode = 0; // permission bits only (07777)
    bool operator==(const file_identity&) const = default;
};

// The same file: volume, file id and (where both are known) birth time.
bool same_file(const file_identity& a, const file_identity& b);
// The same file with the same content as far as its size and times tell.
bool unchanged(const file_identity& a, const file_identity& b);
