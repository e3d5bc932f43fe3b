// POSIX only: the fault layer's boot time comes from the environment (setenv), and the live
// process is this one's parent (getppid).
#ifndef _WIN32
#include "common/file_lock.h"

#include "tests/fault_host.h"
#include "tests/tree_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

class FileLock : public ::testing::Test {
  protected:
    tree_fixture tree;
    run_state state;

    void SetUp() override {
        state.program = "katopm";
        set_fault_plan(fault_plan{}); // the fault layer reports the boot time set below
    }
    void TearDown() override {
        unsetenv(boot_time_variable);
        state.held_locks.clear();
        set_fault_plan(fault_plan{});
    }
    // The machine booted again `seconds` from now (after the locks made so far), or before them.
    static void booted_in(long long seconds) {
        setenv(boot_time_variable, std::to_string(time(nullptr) + seconds).c_str(), 1);
    }
};

// Which locks a run takes over: a lock nobody holds that a power cut or a crash left behind, and
// no other. Also says whose it was.
TEST_F(FileLock, SeizesLocksLeftBeforeTheBootOrByAnEndedRun) {
    const long dead = ended_process();
    const std::string nul_filled(12, '\0');
    struct lock_case {
        const char* what;
        std::string content;
        long (*owner_of)(std::string_view);
        long long boot_from_now; // the boot: before the lock was made (<0) or after it (>0)
        bool stale;
        bool ours;
    };
    const lock_case cases[] = {
        {"ours, its run ended", "pmtoka " + std::to_string(dead) + "\n", our_lock_owner, -100, true, true},
        {"ours, its process alive", "katopm " + std::to_string(getppid()) + "\n", our_lock_owner, -100, false,
         true},
        {"ours, before the boot", "katopm " + std::to_string(getppid()) + "\n", our_lock_owner, 2, true,
         true},
        {"the mailer's empty lock", "", our_lock_owner, -100, false, false},
        {"the mailer's empty lock, before the boot", "", our_lock_owner, 2, true, false},
        {"left NUL-filled by a power cut", nul_filled, our_lock_owner, 2, true, false},
        {"NUL-filled, after the boot", nul_filled, our_lock_owner, -100, false, false},
        {"the mailer's counter lock, its process ended", "     " + std::to_string(dead) + "\n",
         counter_lock_owner, -100, true, false},
        {"the mailer's counter lock, its process alive", "     " + std::to_string(getppid()) + "\n",
         counter_lock_owner, -100, false, false},
    };
    for (const lock_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = tree.path("x.lck");
        tree.write("x.lck", c.content);
        booted_in(c.boot_from_now);
        seized_lock seized;
        ASSERT_EQ(seize_stale_lock(state, path, c.owner_of, &seized), c.stale);
        if (c.stale) {
            EXPECT_EQ(seized.ours, c.ours);
            EXPECT_EQ(seized.before_boot, c.boot_from_now > 0);
            EXPECT_EQ(state.held_locks.size(), 1u);
            EXPECT_TRUE(release_lock(state, path));
            EXPECT_FALSE(tree.exists("x.lck"));
        }
        EXPECT_TRUE(state.held_locks.empty());
        std::filesystem::remove(path);
    }
}

// A lock that a live run of ours holds is never taken, however old it looks; nor one that is no
// regular file.
TEST_F(FileLock, NeverSeizesAHeldLockOrSomethingElse) {
    tree.write("held.lck", "");
    host_file holder; // another open file: as a run of ours holds its lock
    ASSERT_TRUE(the_host().open_read(tree.path("held.lck"), holder, read_share::any, false));
    ASSERT_TRUE(the_host().lock(holder, lock_wait::no));
    tree.make_dir("dir.lck");
    booted_in(2);
    EXPECT_FALSE(seize_stale_lock(state, tree.path("held.lck"), our_lock_owner));
    EXPECT_FALSE(seize_stale_lock(state, tree.path("dir.lck"), our_lock_owner));
    EXPECT_FALSE(seize_stale_lock(state, tree.path("missing.lck"), our_lock_owner));
    EXPECT_TRUE(state.held_locks.empty());
    ASSERT_TRUE(close_file(holder));
    EXPECT_TRUE(seize_stale_lock(state, tree.path("held.lck"), our_lock_owner));
}

// A lock that somebody cleared and made anew, or put a link in place of, is theirs: releasing ours
// leaves it.
TEST_F(FileLock, ReleaseRemovesOnlyTheFileThisRunMade) {
    open_directory dir;
    dir.temp_prefix = ".katopm-";
    ASSERT_TRUE(the_host().open_dir(tree.root + "/", dir));
    for (const char* replacement : {"anew", "link", "gone"}) {
        SCOPED_TRACE(replacement);
        ASSERT_TRUE(take_lock(state, dir, "u.lck", "katopm 1\n", true));
        EXPECT_EQ(tree.read("u.lck"), "katopm 1\n");
        EXPECT_EQ(take_lock(state, dir, "u.lck", "katopm 1\n").kind, outcome_kind::busy);
        ASSERT_TRUE(still_ours(state.held_locks.back()));
        std::filesystem::remove(tree.path("u.lck"));
        if (std::string(replacement) == "anew")
            tree.write("u.lck", "");
        else if (std::string(replacement) == "link")
            std::filesystem::create_symlink("elsewhere", tree.path("u.lck"));
        EXPECT_FALSE(still_ours(state.held_locks.back()));
        EXPECT_TRUE(release_lock(state, tree.path("u.lck")));
        EXPECT_EQ(std::filesystem::is_symlink(tree.path("u.lck")) || tree.exists("u.lck"),
                  std::string(replacement) != "gone");
        std::filesystem::remove(tree.path("u.lck"));
    }
}

} // namespace
#endif
