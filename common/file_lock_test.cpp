// POSIX only: the fault layer's boot time comes from the environment (setenv), and the live
// process is this one's parent (getppid).
#ifndef _WIN32
#include "common/file_lock.h"

#include "tests/fault_host.h"
#include "tests/tree_fixture.h"

#include "platform/stop_signal.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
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

// The one wait for a lock: how many tries and pauses it makes, and what ends it.
TEST_F(FileLock, WaitTriesAgainWhileBusyAndEndsAtAnythingElse) {
    struct wait_case {
        const char* what;
        int busy_tries;    // tries that find the lock busy before `then`
        outcome_kind then; // what the next try finds
        int waits;
        outcome_kind ends; // what the wait ends with
        int tries;
    };
    const wait_case cases[] = {
        {"free at once", 0, outcome_kind::ok, 5, outcome_kind::ok, 1},
        {"free at the last try", 5, outcome_kind::ok, 5, outcome_kind::ok, 6},
        {"held past the waits", 6, outcome_kind::ok, 5, outcome_kind::busy, 6},
        {"no waits", 1, outcome_kind::ok, 0, outcome_kind::busy, 1},
        {"a failure ends the wait", 2, outcome_kind::denied, 5, outcome_kind::denied, 3},
    };
    for (const wait_case& c : cases) {
        SCOPED_TRACE(c.what);
        fault_plan plan;
        plan.instant_pauses = true;
        set_fault_plan(plan);
        int tries = 0;
        int stopped = -1;
        outcome got = wait_for_lock(
            [&] {
                return outcome{++tries <= c.busy_tries ? outcome_kind::busy : c.then, 0};
            },
            c.waits, &stopped);
        EXPECT_EQ(got.kind, c.ends);
        EXPECT_EQ(tries, c.tries);
        EXPECT_EQ(paused_milliseconds(), 100L * (c.tries - 1)) << "a tenth between two tries";
        EXPECT_EQ(stopped, 0);
    }
}

// What a run with a stop request makes of two waits for a lock that stays busy: one that may be
// stopped (ends at once, naming the signal) and one that may not (sits out all its waits).
[[noreturn]] void wait_after_stop_request() {
    fault_plan plan;
    plan.instant_pauses = true;
    set_fault_plan(plan);
    catch_stop_signals();
    std::raise(SIGTERM);
    int tries = 0;
    auto busy = [&] {
        ++tries;
        return outcome{outcome_kind::busy, 0};
    };
    int stopped = 0;
    bool stoppable_ended =
        wait_for_lock(busy, 50, &stopped) == outcome_kind::busy && tries == 1 && stopped == SIGTERM;
    tries = 0;
    bool sat_out = wait_for_lock(busy, 50, nullptr) == outcome_kind::busy && tries == 51;
    std::exit(stoppable_ended && sat_out ? 0 : 1);
}

TEST_F(FileLock, StopRequestEndsOnlyAStoppableWait) {
    EXPECT_EXIT(wait_after_stop_request(), ::testing::ExitedWithCode(0), "");
}

// A lock file in the mailer's manner: taken when free or left stale, never while someone holds it,
// nor beside a lock of another letter case.
TEST_F(FileLock, LockFileTakenWhenFreeOrStaleOnly) {
    const long dead = ended_process();
    open_directory dir;
    dir.temp_prefix = ".katopm-";
    ASSERT_TRUE(the_host().open_dir(tree.root + "/", dir));
    struct file_case {
        const char* what;
        const char* existing; // the lock found, or nullptr
        std::string content;
        bool held;          // by another open file's kernel hold (a live run of ours)
        const char* beside; // another lock beside it, or nullptr
        outcome_kind ends;
    };
    const file_case cases[] = {
        {"free", nullptr, "", false, nullptr, outcome_kind::ok},
        {"left by a run that ended", "u.lck", "katopm " + std::to_string(dead) + "\n", false, nullptr,
         outcome_kind::ok},
        {"held by a live run", "u.lck", "katopm " + std::to_string(dead) + "\n", true, nullptr,
         outcome_kind::busy},
        {"the mailer's", "u.lck", "", false, nullptr, outcome_kind::busy},
        {"a DOS mailer's in upper case", nullptr, "", false, "U.LCK", outcome_kind::busy},
    };
    for (const file_case& c : cases) {
        SCOPED_TRACE(c.what);
        booted_in(-100);
        if (c.existing != nullptr)
            tree.write(c.existing, c.content);
        if (c.beside != nullptr)
            tree.write(c.beside, "");
        host_file holder;
        if (c.held) {
            ASSERT_TRUE(the_host().open_read(tree.path(c.existing), holder, read_share::any, false));
            ASSERT_TRUE(the_host().lock(holder, lock_wait::no));
        }
        std::string ours = our_lock_content(state);
        EXPECT_EQ(try_lock_file(state, dir, "u.lck", ours, our_lock_owner).kind, c.ends);
        if (c.ends == outcome_kind::ok) {
            EXPECT_EQ(tree.read("u.lck"), ours);
            ASSERT_EQ(state.held_locks.size(), 1u);
            EXPECT_TRUE(release_lock(state, tree.path("u.lck")));
        } else {
            EXPECT_TRUE(state.held_locks.empty());
            EXPECT_EQ(tree.read("u.lck"),
                      c.existing != nullptr ? std::optional<std::string>(c.content) : std::nullopt)
                << "another's lock is left as it was";
        }
        std::filesystem::remove(tree.path("u.lck"));
        if (c.beside != nullptr) {
            EXPECT_TRUE(tree.exists(c.beside));
            std::filesystem::remove(tree.path(c.beside));
        }
    }
}

// A directory lock is one run's at a time; the next gets it once the first lets go.
TEST_F(FileLock, DirectoryLockWaitsForItsHolder) {
    fault_plan plan;
    plan.instant_pauses = true;
    set_fault_plan(plan);
    open_directory dir;
    ASSERT_TRUE(the_host().open_dir(tree.root + "/", dir));
    host_file first;
    ASSERT_TRUE(hold_directory_lock(dir, first, 0, nullptr));
    host_file second;
    int stopped = -1;
    EXPECT_EQ(hold_directory_lock(dir, second, 3, &stopped).kind, outcome_kind::busy);
    EXPECT_EQ(paused_milliseconds(), 300);
    EXPECT_FALSE(second);
    ASSERT_TRUE(close_file(first));
    EXPECT_TRUE(hold_directory_lock(dir, second, 3, &stopped));
}

} // namespace
#endif
