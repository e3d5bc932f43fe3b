// The fault layer's power cut, on its own: a short sequence of host calls on a fresh directory,
// the power cut before each call in turn, and exactly what a machine that lost its power would
// find afterwards. File data counts once the file is fsync'd (or its file system syncfs'd), a
// name change once its directory is.
#include "tests/fault_host.h"
#include "tree_fixture.h"

#include "platform/host_io.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using files = std::map<std::string, std::string>;

// The calls, one host operation each, numbered as the fault layer counts them.
void run_sequence(const std::string& dir) {
    int dir_fd = host_open(dir.c_str(), O_RDONLY | O_DIRECTORY);            // 1
    int fd = host_openat(dir_fd, "new", O_WRONLY | O_CREAT | O_EXCL, 0644); // 2
    host_write_all(fd, "NEW", 3);                                           // 3
    host_fsync(fd);                                                         // 4: its data, not its name
    int old_fd = host_open((dir + "/old").c_str(), O_WRONLY | O_APPEND);    // 5
    host_write_all(old_fd, "+MORE", 5);                                     // 6
    host_unlinkat(dir_fd, "gone");                                          // 7
    host_fsync(dir_fd);                                                     // 8: the names so far
    host_rename_noreplace(dir_fd, "new", "renamed");                        // 9
    host_ftruncate(old_fd, 1);                                              // 10
    int unnamed = host_openat(dir_fd, ".", O_WRONLY | O_TMPFILE, 0644);     // 11
    host_write_all(unnamed, "TMP", 3);                                      // 12
    host_link_tmpfile(unnamed, dir_fd, "linked");                           // 13
    host_syncfs(dir_fd);                                                    // 14: everything so far
    host_unlink((dir + "/renamed").c_str());                                // 15
    host_close(host_open((dir + "/old").c_str(), O_WRONLY | O_TRUNC));      // 16, 17
}
constexpr long operations = 17;

files contents_of(const tree_fixture& tree) {
    files found;
    for (const std::string& name : tree.list("."))
        found[name] = tree.read(name).value_or("<unreadable>");
    return found;
}

// Runs the sequence in a child with the power cut planned at `cut_at` (0: none; one past the
// last call: after the last call); the child's end as a wait status.
int run_child(const tree_fixture& tree, long cut_at) {
    pid_t child = fork();
    if (child == 0) {
        set_fault_plan(fault_plan{cut_at, fault_kind::power});
        run_sequence(tree.root);
        if (cut_at == operations + 1)
            cut_power();
        _exit(host_op_count() == operations ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

TEST(PowerCut, KeepsExactlyWhatWasMadeDurable) {
    const files start = {{"old", "OLD"}, {"gone", "GONE"}};
    const files names_synced = {{"new", "NEW"}, {"old", "OLD"}};
    const files all_synced = {{"renamed", "NEW"}, {"old", "O"}, {"linked", "TMP"}};
    // What survives a cut before each call.
    const std::map<long, files> expected = {
        {1, start},         {2, start},         {3, start},         {4, start},         {5, start},
        {6, start},         {7, start},         {8, start},         {9, names_synced},  {10, names_synced},
        {11, names_synced}, {12, names_synced}, {13, names_synced}, {14, names_synced}, {15, all_synced},
        {16, all_synced},   {17, all_synced},   {18, all_synced},
    };
    for (const auto& [cut_at, survivors] : expected) {
        SCOPED_TRACE("power cut at call " + std::to_string(cut_at));
        tree_fixture tree;
        for (const auto& [name, bytes] : start)
            tree.write(name, bytes);
        int status = run_child(tree, cut_at);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        EXPECT_EQ(contents_of(tree), survivors);
    }
}

TEST(PowerCut, WithoutACutEveryCallTakesEffect) {
    tree_fixture tree;
    tree.write("old", "OLD");
    tree.write("gone", "GONE");
    int status = run_child(tree, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(contents_of(tree), (files{{"old", ""}, {"linked", "TMP"}}));
}

} // namespace
