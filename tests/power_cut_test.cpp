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
#include <set>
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

// Runs `sequence` in a child with the power cut planned as `plan` says ("K:power", say; none for
// "-"; K one past the last call: after the last call); the child's end as a wait status.
int run_child(const tree_fixture& tree, const std::string& plan,
              void (*sequence)(const std::string&) = run_sequence, long calls = operations) {
    pid_t child = fork();
    if (child == 0) {
        fault_plan planned;
        if (plan != "-" && !parse_fault_plan(plan, planned))
            _exit(2);
        set_fault_plan(planned);
        sequence(tree.root);
        if (planned.fail_at == calls + 1)
            cut_power();
        _exit(host_op_count() == calls ? 0 : 1);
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
        int status = run_child(tree, std::to_string(cut_at) + ":power");
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        EXPECT_EQ(contents_of(tree), survivors);
    }
}

TEST(PowerCut, WithoutACutEveryCallTakesEffect) {
    tree_fixture tree;
    tree.write("old", "OLD");
    tree.write("gone", "GONE");
    int status = run_child(tree, "-");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(contents_of(tree), (files{{"old", ""}, {"linked", "TMP"}}));
}

// Names survive, unsynced data is lost: every name change the sequence made stays, and each file
// changed since its last flush is as it was then, or at its new length filled with NUL bytes
// past what was durable.
TEST(PowerCut, NamesSurviveTheirUnflushedDataDoesNot) {
    const std::map<long, std::map<std::string, std::set<std::string>>> expected = {
        {4, {{"old", {"OLD"}}, {"gone", {"GONE"}}, {"new", {"", std::string(3, '\0')}}}},
        {9, {{"old", {"OLD", std::string("OLD\0\0\0\0\0", 8)}}, {"new", {"NEW"}}}},
        {14, {{"old", {"OLD", "O"}}, {"renamed", {"NEW"}}, {"linked", {"", std::string(3, '\0')}}}},
        {18, {{"old", {"O", ""}}, {"linked", {"TMP"}}}},
    };
    for (const auto& [cut_at, allowed] : expected) {
        SCOPED_TRACE("power cut at call " + std::to_string(cut_at));
        tree_fixture tree;
        tree.write("old", "OLD");
        tree.write("gone", "GONE");
        int status = run_child(tree, std::to_string(cut_at) + ":power-names");
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        files found = contents_of(tree);
        EXPECT_EQ(found.size(), allowed.size());
        for (const auto& [name, forms] : allowed)
            EXPECT_TRUE(found.count(name) && forms.count(found[name]))
                << name << ": " << testing::PrintToString(found[name]);
    }
}

// Ten files written and never flushed: both forms of lost data come back among them.
void write_ten_files(const std::string& dir) {
    int dir_fd = host_open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < 10; ++i) {
        int fd = host_openat(dir_fd, std::to_string(i).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        host_write_all(fd, "DATA", 4);
    }
}

TEST(PowerCut, LostDataComesBackEmptyOrNulFilled) {
    tree_fixture tree;
    int status = run_child(tree, "22:power-names", write_ten_files, 21);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    std::map<std::string, int> forms;
    for (const auto& [name, bytes] : contents_of(tree))
        ++forms[bytes];
    EXPECT_EQ(forms.size(), 2u) << testing::PrintToString(forms);
    EXPECT_EQ(forms[""] + forms[std::string(4, '\0')], 10);
}

// Each change not yet durable survives or not by a draw of its own: the same seed gives the same
// state, the seeds together give many, each one made of kept and undone changes.
TEST(PowerCut, ARandomSubsetOfTheUnflushedChangesSurvives) {
    // Cut before call 14: since the names were flushed the rename and the link, the truncation of
    // old and the unnamed file's data are not durable.
    std::set<files> allowed;
    for (const char* moved : {"new", "renamed"})
        for (const char* old : {"OLD", "O"})
            for (int linked : {0, 1, 2}) {
                files state = {{moved, "NEW"}, {"old", old}};
                if (linked > 0)
                    state["linked"] = linked == 1 ? "" : "TMP";
                allowed.insert(state);
            }
    std::set<files> seen;
    for (int seed = 1; seed <= 64; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        files first, second;
        for (files* result : {&first, &second}) {
            tree_fixture tree;
            tree.write("old", "OLD");
            tree.write("gone", "GONE");
            run_child(tree, "14:power-subset:" + std::to_string(seed));
            *result = contents_of(tree);
        }
        EXPECT_EQ(first, second);
        EXPECT_TRUE(allowed.count(first)) << testing::PrintToString(first);
        seen.insert(first);
    }
    EXPECT_GE(seen.size(), 8u);
}

TEST(PowerCut, PlansReadAsWritten) {
    fault_plan plan;
    ASSERT_TRUE(parse_fault_plan("7:power-subset:12345", plan));
    EXPECT_EQ(plan.fail_at, 7);
    EXPECT_EQ(plan.kind, fault_kind::power_subset);
    EXPECT_EQ(plan.seed, 12345u);
    ASSERT_TRUE(parse_fault_plan("3:power-names", plan));
    EXPECT_EQ(plan.kind, fault_kind::power_names);
    for (const char* bad : {"3:power-subset", "3:power-subset:", "3:power-subset:x", "3:power-name"})
        EXPECT_FALSE(parse_fault_plan(bad, plan)) << bad;
}

} // namespace
