/* The command that `formail -s` starts once for each message: copies its standard input into the
 * file named by FILENO (formail's number of the message) in the current directory. A small static
 * program, so that formail's own cost, a process for every message, is not inflated by a shell. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(void) {
    const char* name = getenv("FILENO");
    if (name == NULL)
        return 2;
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0)
        return 1;
    static char data[64 * 1024];
    for (;;) {
        ssize_t got = read(0, data, sizeof data);
        if (got < 0)
            return 1;
        if (got == 0)
            break;
        for (ssize_t done = 0; done < got;) {
            ssize_t put = write(fd, data + done, (size_t)(got - done));
            if (put < 0)
                return 1;
            done += put;
        }
    }
    return close(fd) == 0 ? 0 : 1;
}
