/*
 * Compares identity snapshots and takes them from an open descriptor or from a name looked up in
 * an open directory.
 */
#include "platform/file_identity.h"

#include "platform/host_io.h"
#include "platform/publish_file.h"

#include <fcntl.h>

bool same_file(const file_identity& a, const file_identity& b) {
    return a.volume == b.volume && a.inode == b.inode &&
           (a.birth_ns == 0 || b.birth_ns == 0 || a.birth_ns == b.birth_ns);
}

bool unchanged(const file_identity& a, const file_identity& b) {
    return same_file(a, b) && a.size == b.size && a.modified_ns == b.modified_ns &&
           a.changed_ns == b.changed_ns;
}

bool identify_open_file(int fd, file_identity& identity) {
    return host_identify(fd, identity);
}

bool identify_file_in(const open_directory& dir, const std::string& name, file_identity& identity) {
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a pipe; O_NOFOLLOW
    // makes a symbolic link fail instead of identifying its target.
    int fd = host_openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    bool known = identify_open_file(fd, identity);
    host_close(fd); // read only: nothing depends on the close
    return known;
}
