/* Runs a command and writes its peak resident memory in KiB, as the line "peak_rss_kib N", into
 * the file named by PEAK_RSS_FILE (replaced), or on standard error when that is not set. Needs no
 * GNU time; the command's own exit status is passed on.
 *
 *   peak_rss COMMAND [ARGUMENTS...]
 */
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: peak_rss COMMAND [ARGUMENTS...]\n");
        return 2;
    }
    pid_t child = fork();
    if (child < 0) {
        perror("peak_rss: fork");
        return 2;
    }
    if (child == 0) {
        execvp(argv[1], argv + 1);
        perror("peak_rss: exec");
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(child, &status, 0, &usage) < 0) {
        perror("peak_rss: wait4");
        return 2;
    }
    const char* file = getenv("PEAK_RSS_FILE");
    FILE* out = file != NULL && *file != '\0' ? fopen(file, "w") : stderr;
    if (out == NULL) {
        perror(file);
        return 2;
    }
    fprintf(out, "peak_rss_kib %ld\n", usage.ru_maxrss);
    if (out != stderr && fclose(out) != 0) {
        perror(file);
        return 2;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
