// The other process of the host contract test (platform/host_test.cpp):
//   host_test_child write PATH READY      holds PATH open for writing
//   host_test_child lock PATH READY       holds the lock on PATH
//   host_test_child lock-dir DIR READY    holds the lock that stands for DIR
//   host_test_child exit                  ends at once
// Once it holds what it was asked to, it creates READY and waits to be ended (a minute at most).
// Exit status 0; 2 when what it was to hold could not be had.
#include "platform/host.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    host& h = the_host();
    std::string action = argc > 1 ? argv[1] : "";
    if (action == "exit")
        return 0;
    if (argc != 4)
        return 64;
    std::string path = argv[2];
    host_file held;
    outcome got;
    if (action == "write") {
        got = h.open_write(path, held, write_open::existing, 0600);
    } else if (action == "lock") {
        got = h.open_write(path, held, write_open::existing, 0600);
        if (got)
            got = h.lock(held, lock_wait::no);
    } else if (action == "lock-dir") {
        open_directory dir;
        got = h.open_dir(path, dir);
        if (got)
            got = h.lock_directory(dir, held, lock_wait::no);
    } else {
        return 64;
    }
    if (!got) {
        std::fprintf(stderr, "host_test_child: %s %s: %s\n", action.c_str(), path.c_str(),
                     describe(got).c_str());
        return 2;
    }
    host_file ready;
    if (!h.open_write(argv[3], ready, write_open::append, 0600))
        return 2;
    close_file(ready);
    h.pause(60000);
    return 0;
}
