/*
 * Tests the sequence counter from its text helpers up to a full load and save against real files
 * in a fresh directory. The fixture supplies the run state and raw access to the counter's bytes,
 * so that results are checked without the code under test. Host faults are injected through a plan
 * that lies outside the fixture object, and the cases that end the run are death tests, whose exit
 * status is checked.
 */
#include "common/sequence_file.h"

#include "tests/fault_host.h"
#include "tests/tree_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace {

TEST(SequenceNumbers, DecimalText) {
    EXPECT_EQ(decimal_text(0), "0");
    EXPECT_EQ(decimal_text(7), "7");
    EXPECT_EQ(decimal_text(1000), "1000");
    EXPECT_EQ(decimal_text(-1), "-1");
    EXPECT_EQ(decimal_text(32767), "32767");
    EXPECT_EQ(decimal_text(-32768), "-32768");
}

TEST(SequenceNumbers, AdvanceWrapsAt16Bits) {
    EXPECT_EQ(next_sequence(0), 1);
    EXPECT_EQ(next_sequence(41), 42);
    EXPECT_EQ(next_sequence(-1), 0);
    EXPECT_EQ(next_sequence(32767), -32768);
    EXPECT_EQ(next_sequence(-32768), -32767);
}

TEST(SequenceNumbers, NumberedName) {
    EXPECT_EQ(numbered_name(7, ".TXT"), "7.TXT");
    EXPECT_EQ(numbered_name(12, ".CNM"), "12.CNM");
    EXPECT_EQ(numbered_name(-32768, ".WRK"), "-32768.WRK");
    EXPECT_EQ(numbered_name(0, ".TXT"), "0.TXT");
}

class SequenceFile : public ::testing::Test {
  protected:
    tree_fixture tree; // a fresh directory for each test, removed afterwards
    // Initialised from tree, so it must stay declared after it.
    std::string dir = tree.root;
    run_state state;

    void SetUp() override { state.program = "pmtoka"; }
    // The fault plan is not part of the fixture, so it is cleared here even when an ASSERT leaves
    // a test early; otherwise the next test would meet the fault.
    void TearDown() override { set_fault_plan(fault_plan{}); }

    std::string counter_path() const { return dir + "/SEQUENCE.SEQ"; }
    void put(const std::string& bytes) const {
        std::ofstream out(counter_path(), std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    // Tells a missing counter (nullopt) from an empty one (""), which differ in the number they
    // load: 1 and 0.
    std::optional<std::string> content() const {
        std::ifstream in(counter_path(), std::ios::binary);
        if (!in)
            return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

TEST_F(SequenceFile, LoadAndSave) {
    struct counter_case {
        std::optional<std::string> before; // nullopt: no counter file
        short loaded;
        short saved;
        std::string after;
    };
    // Each row gives the bytes before, the number loaded from them, the number then saved and the
    // bytes after. For 70000 the load keeps the low 16 bits: 70000 - 65536 = 4464.
    const counter_case cases[] = {
        {std::nullopt, 1, 4, "4"},
        {"41", 41, 42, "42"},
        {"", 0, 1, "1"},
        {"  \r\n", 0, 1, "1"},
        {"junk", 0, 3, "3"},
        {"7\n", 7, 8, "8"},
        {"7\r\n", 7, 8, "8"},
        {"0007", 7, 8, "8"},
        {"32767", 32767, -32767, "-32767"},
        {"-1", -1, 1, "1"},
        {"70000", 4464, 4465, "4465"}, // beyond 16 bits: reduced, as the counter is
        {"1000", 1000, 5, "5"},        // shorter than before: nothing of the old text remains
        {"12 and a comment\r\n", 12, 13, "13"},
    };
    for (const counter_case& c : cases) {
        std::filesystem::remove(counter_path());
        if (c.before)
            put(*c.before);
        const std::string label = c.before ? '"' + *c.before + '"' : std::string("missing");
        // Loading leaves the number alone when the file holds none, so without this reset the
        // "junk" row would see the number saved by the row before it.
        state.sequence = 0;
        text_stream counter;
        open_sequence_file(state, counter_path(), counter);
        EXPECT_TRUE(is_open(counter)) << label;
        EXPECT_EQ(state.sequence, c.loaded) << label;
        if (!c.before) {
            // Creation writes no number; the 1 exists only in state.sequence until the save.
            EXPECT_EQ(content(), "") << "created empty";
        }
        state.sequence = c.saved;
        EXPECT_TRUE(save_sequence(state, counter)) << label;
        EXPECT_FALSE(is_open(counter)) << label;
        EXPECT_EQ(content(), c.after) << label;
    }
}

TEST_F(SequenceFile, SaveReportsEveryFailedStep) {
    // Fail each host operation of the save in turn, until the save gets through without a fault.
    for (long fail_at = 1;; ++fail_at) {
        ASSERT_LT(fail_at, 50) << "the save never completed";
        // Written afresh in each round, as the failed save of the round before may have left the
        // file changed. Four digits replaced by one also make the final check depend on the
        // truncation.
        put("1000");
        state.sequence = 0;
        text_stream counter;
        open_sequence_file(state, counter_path(), counter);
        ASSERT_EQ(state.sequence, 1000);
        state.sequence = 5;
        // Set only after the load, so that fail_at counts the operations of the save and not those
        // of the open.
        set_fault_plan(fault_plan{fail_at, fault_kind::fail, EIO});
        bool saved = save_sequence(state, counter);
        // Read while the save's plan is still in force. If the save took fewer than fail_at
        // operations, the fault was never met and this round is the clean one that ends the loop.
        bool fault_met = host_op_count() >= fail_at;
        set_fault_plan(fault_plan{});
        EXPECT_FALSE(is_open(counter)) << "closed even when it fails, at operation " << fail_at;
        if (!fault_met) {
            EXPECT_TRUE(saved);
            EXPECT_EQ(content(), "5");
            break;
        }
        EXPECT_FALSE(saved) << "failure of operation " << fail_at << " not reported";
    }
}

using SequenceFileDeathTest = SequenceFile;

// EXPECT_EXIT runs its statement in a child process, so the test itself goes on and can look at
// what the ended run left on disk: the missing directory must not have been made.
TEST_F(SequenceFileDeathTest, MissingDirectoryEndsTheRunWith20) {
    const std::string path = dir + "/missing/SEQUENCE.SEQ";
    text_stream counter;
    EXPECT_EXIT(open_sequence_file(state, path, counter), ::testing::ExitedWithCode(20), "");
    EXPECT_FALSE(std::filesystem::exists(dir + "/missing"));
}

TEST_F(SequenceFileDeathTest, CounterThatIsADirectoryEndsTheRunWith20) {
    std::filesystem::create_directory(counter_path());
    text_stream counter;
    EXPECT_EXIT(open_sequence_file(state, counter_path(), counter), ::testing::ExitedWithCode(20), "");
    EXPECT_TRUE(std::filesystem::is_directory(counter_path()));
}

TEST_F(SequenceFileDeathTest, ExistingCounterThatCannotBeOpenedIsNotReplaced) {
    // An open that fails for any reason but a missing file must not start the numbering afresh.
    put("41");
    text_stream counter;
    // The plan is set inside the statement so that it holds in the child only; the content check
    // below then reads without a fault. Operation 1 is the first one the open makes.
    EXPECT_EXIT(
        {
            set_fault_plan(fault_plan{1, fault_kind::fail, EACCES});
            open_sequence_file(state, counter_path(), counter);
        },
        ::testing::ExitedWithCode(20), "");
    EXPECT_EQ(content(), "41");
}

} // namespace
