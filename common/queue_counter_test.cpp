#include "common/queue_counter.h"

#include "common/file_lock.h"
#include "tests/fault_host.h"
#include "tests/tree_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

class QueueCounter : public ::testing::Test {
  protected:
    tree_fixture tree;
    run_state state;
    open_directory queue;

    void SetUp() override {
        state.program = "pmtoka";
        fault_plan plan;
        plan.instant_pauses = true; // the counter lock's wait is counted, not sat out
        set_fault_plan(plan);
        tree.make_dir("mqueue");
        queue.temp_prefix = ".pmtoka-";
        ASSERT_TRUE(the_host().open_dir(tree.path("mqueue/"), queue));
    }
    void TearDown() override { set_fault_plan(fault_plan{}); }

    reserve_outcome reserve(long wanted, number_range& range, outcome& failure) {
        std::string failed_path;
        return reserve_queue_numbers(state, queue, wanted, 20, range, failed_path, failure);
    }
};

// The numbers taken follow the last one used, as the mailer reads it, and the count written back
// is the last of them: 8 digits at most, then the count starts at 1 again.
TEST_F(QueueCounter, TakesTheNumbersAfterTheLastUsedAndWritesTheLastBack) {
    struct count_case {
        const char* what;
        const char* content; // nullptr: no counter file
        long wanted;
        long first;
        long count;
        const char* written;
    };
    const count_case cases[] = {
        {"no counter yet", nullptr, 1, 1, 1, "1\n"},
        {"the mailer's count", "41\n", 3, 42, 3, "44\n"},
        {"the original NOS's, without a line end", "7", 1, 8, 1, "8\n"},
        {"near the end: only the numbers left", "99999998\n", 5, 99999999, 1, "99999999\n"},
        {"at the end: starts again", "99999999\n", 2, 1, 2, "2\n"},
    };
    for (const count_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(tree.path("mqueue/sequence.seq"));
        if (c.content != nullptr)
            tree.write("mqueue/sequence.seq", c.content);
        number_range range;
        outcome failure;
        ASSERT_EQ(reserve(c.wanted, range, failure), reserve_outcome::reserved) << describe(failure);
        EXPECT_EQ(range.first, c.first);
        EXPECT_EQ(range.count, c.count);
        EXPECT_EQ(tree.read("mqueue/sequence.seq"), c.written);
        EXPECT_EQ(tree.list("mqueue"), std::vector<std::string>{"sequence.seq"}) << "lock and temporary gone";
        EXPECT_TRUE(state.held_locks.empty());
    }
}

// A counter with a second name is replaced by a file of its own: the other name keeps what it
// held. Its permissions stay.
TEST_F(QueueCounter, NeverWritesThroughASecondName) {
    tree.write("mqueue/sequence.seq", "5\n");
    std::filesystem::permissions(tree.path("mqueue/sequence.seq"), std::filesystem::perms(0640));
    std::filesystem::create_hard_link(tree.path("mqueue/sequence.seq"), tree.path("elsewhere"));
    number_range range;
    outcome failure;
    ASSERT_EQ(reserve(1, range, failure), reserve_outcome::reserved) << describe(failure);
    EXPECT_EQ(range.first, 6);
    EXPECT_EQ(tree.read("mqueue/sequence.seq"), "6\n");
    EXPECT_EQ(tree.read("elsewhere"), "5\n");
#ifndef _WIN32
    EXPECT_EQ(std::filesystem::status(tree.path("mqueue/sequence.seq")).permissions(),
              std::filesystem::perms(0640));
#endif
}

// The counter's lock: waited for while a live process holds it, cleared when its process has
// ended, and the count left alone until it is had.
TEST_F(QueueCounter, WaitsForALiveHolderAndClearsADeadOnesLock) {
    tree.write("mqueue/sequence.seq", "10\n");
    tree.write("mqueue/sequence.lck", "     " + std::to_string(the_host().process_id()) + "\n");
    number_range range;
    outcome failure;
    EXPECT_EQ(reserve(1, range, failure), reserve_outcome::locked);
    EXPECT_EQ(failure.kind, outcome_kind::busy);
    EXPECT_EQ(paused_milliseconds(), 2000) << "twenty tenths";
    EXPECT_EQ(tree.read("mqueue/sequence.seq"), "10\n");
    EXPECT_TRUE(tree.exists("mqueue/sequence.lck")) << "a live holder's lock stays";

    tree.write("mqueue/sequence.lck", "     " + std::to_string(ended_process()) + "\n");
    ASSERT_EQ(reserve(1, range, failure), reserve_outcome::reserved) << describe(failure);
    EXPECT_EQ(range.first, 11);
    EXPECT_FALSE(tree.exists("mqueue/sequence.lck"));
}

// A counter that is no file cannot be counted on: the failure says why, and names the counter.
TEST_F(QueueCounter, CounterThatIsNoFileFails) {
    tree.make_dir("mqueue/sequence.seq");
    number_range range;
    outcome failure;
    std::string failed_path;
    EXPECT_EQ(reserve_queue_numbers(state, queue, 1, 20, range, failed_path, failure),
              reserve_outcome::failed);
    EXPECT_EQ(failure.kind, outcome_kind::not_a_file);
    EXPECT_EQ(failed_path, queue.path + "sequence.seq");
    EXPECT_FALSE(tree.exists("mqueue/sequence.lck")) << "the lock is released on the way out";
}

} // namespace
