// The fault layer on its own: a short sequence of intents on a fresh directory, the planned fault
// at each intent in turn, and exactly what is left afterwards. After a power cut that is what a
// machine that lost its power would find: a file's data counts once the file is flushed (or
// replaced whole by replace_small_file), a name change once its directory is made durable (or its
// file system flushed).
#include "platform/host.h"
#include "tests/fault_host.h"
#include "tests/fault_host_sequences.h"
#include "tree_fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using files = std::map<std::string, std::string>;

const files start = {{"old", "OLD"}, {"gone", "GONE"}, {"counter", "1\n"}};

// What the sequence leaves, and what survives of it when the power goes at some point of it.
const files names_synced = {{"new", "NEW"}, {"old", "OLD"}, {"counter", "1\n"}};
const files all_synced = {{"renamed", "NEW"}, {"old", "O"}, {"linked", "TMP"}, {"counter", "1\n"}};
const files final_state = {{"old", "O"}, {"linked", "TMP"}, {"counter", "2\n"}};

files contents_of(const tree_fixture& tree) {
    files found;
    for (const std::string& name : tree.list("."))
        found[name] = tree.read(name).value_or("<unreadable>");
    return found;
}

void write_start(const tree_fixture& tree) {
    for (const auto& [name, bytes] : start)
        tree.write(name, bytes);
}

constexpr long operations = steps_operations;

// How a child ends that a planned crash or power cut killed: as by SIGKILL on POSIX, with the
// same status where there are no signals.
constexpr int killed = 128 + 9;

// Runs the sequence `name` (tests/fault_host_sequences.h) in a child under `plan` ("K:power", say;
// "-" for none; K one past the last intent: the cut as the sequence ends); the child's status: 0
// when every intent was counted, 3 when a stop was requested as well, `killed` when the fault
// ended it.
int run_child(const tree_fixture& tree, const std::string& plan, bool no_unnamed_files = false,
              const std::string& name = "steps") {
    std::map<std::string, std::string> env;
    if (no_unnamed_files)
        env["GATEWAY_NO_UNNAMED_FILES"] = "1";
    run_result ended =
        run_program(GATEWAY_UNDER_TEST_PATH, {"sequence", name, plan, tree.root}, tree.root, env);
    EXPECT_EQ(ended.errors, "") << plan;
    return ended.status;
}

TEST(FaultHost, ThePlannedIntentFailsAsPlannedAndNoOtherDoes) {
    struct failure_case {
        const char* kind;
        outcome_kind expected;
    };
    for (const failure_case& c :
         {failure_case{"eio", outcome_kind::failed}, {"enospc", outcome_kind::no_space}}) {
        for (long k = 1; k <= operations; ++k) {
            SCOPED_TRACE(std::to_string(k) + ":" + c.kind);
            tree_fixture tree;
            write_start(tree);
            fault_plan plan;
            ASSERT_TRUE(parse_fault_plan(std::to_string(k) + ":" + c.kind, plan));
            set_fault_plan(plan);
            std::vector<outcome> seen;
            run_steps(tree.root, seen);
            set_fault_plan(fault_plan{});
            ASSERT_EQ(seen.size(), k == 1 ? 1u : static_cast<std::size_t>(operations));
            EXPECT_EQ(seen[k - 1].kind, c.expected);
            for (long before = 1; before < k; ++before)
                EXPECT_TRUE(seen[before - 1]) << "intent " << before;
        }
    }
}

TEST(FaultHost, AShortWriteLeavesPartOfItsDataAndSaysTheDiskIsFull) {
    tree_fixture tree;
    write_start(tree);
    fault_plan plan;
    ASSERT_TRUE(parse_fault_plan("6:short", plan));
    set_fault_plan(plan);
    std::vector<outcome> seen;
    run_steps(tree.root, seen);
    set_fault_plan(fault_plan{});
    EXPECT_EQ(seen[5].kind, outcome_kind::no_space);
    EXPECT_EQ(tree.read("old"), "O"); // "OLD+M", then cut to one byte by intent 10
    ASSERT_TRUE(parse_fault_plan("5:short", plan));
    set_fault_plan(plan);
    seen.clear();
    tree_fixture other;
    write_start(other);
    run_steps(other.root, seen);
    set_fault_plan(fault_plan{});
    EXPECT_EQ(seen[4].kind, outcome_kind::no_space) << "an intent that writes nothing fails whole";
}

TEST(FaultHost, ACrashKeepsWhatWasWrittenAStopRequestLetsTheIntentGoOn) {
    tree_fixture crashed;
    write_start(crashed);
    EXPECT_EQ(run_child(crashed, "7:crash"), killed);
    EXPECT_EQ(contents_of(crashed),
              (files{{"old", "OLD+MORE"}, {"gone", "GONE"}, {"counter", "1\n"}, {"new", "NEW"}}));

    tree_fixture stopped;
    write_start(stopped);
    EXPECT_EQ(run_child(stopped, "7:term"), 3);
    EXPECT_EQ(contents_of(stopped), final_state) << "the stop is the program's to handle; the intents go on";
}

TEST(FaultHost, APowerCutKeepsExactlyWhatWasMadeDurable) {
    std::map<long, files> expected;
    for (long k = 1; k <= operations + 1; ++k)
        expected[k] = k <= 8 ? start : k <= 14 ? names_synced : k <= 17 ? all_synced : final_state;
    // Without unnamed files the pending file is a hidden temporary, whose name is undone as well.
    for (bool no_unnamed : {false, true}) {
        for (const auto& [cut_at, survivors] : expected) {
            SCOPED_TRACE("power cut at intent " + std::to_string(cut_at) + (no_unnamed ? ", named" : ""));
            tree_fixture tree;
            write_start(tree);
            EXPECT_EQ(run_child(tree, std::to_string(cut_at) + ":power", no_unnamed), killed);
            EXPECT_EQ(contents_of(tree), survivors);
        }
    }
}

TEST(FaultHost, WithoutACutEveryIntentTakesEffect) {
    for (bool no_unnamed : {false, true}) {
        tree_fixture tree;
        write_start(tree);
        EXPECT_EQ(run_child(tree, "-", no_unnamed), 0);
        EXPECT_EQ(contents_of(tree), final_state);
    }
}

// A file cut to nothing as it is opened, and a file changed through memory shared with it: each
// comes back as it was when last made durable, the mapped one with the stores made before its
// flush and none after.
TEST(FaultHost, AFileCutAsItOpensAndAMappedFileComeBackAsLastMadeDurable) {
    const std::string flushed("7\n\0\0", 4);
    const std::map<std::string, files> expected = {
        {"3:power", start},
        {"6:power", start},
        {"7:power", {{"old", "OLD"}, {"gone", "GONE"}, {"counter", flushed}}},
        {"11:power", {{"old", "OLD"}, {"gone", "GONE"}, {"counter", flushed}}},
        {"-", {{"old", "NEWER"}, {"gone", "GONE"}, {"counter", std::string("8\n\0\0", 4)}}},
    };
    for (const auto& [plan, survivors] : expected) {
        SCOPED_TRACE(plan);
        tree_fixture tree;
        write_start(tree);
        run_child(tree, plan, false, "refill-and-map");
        EXPECT_EQ(contents_of(tree), survivors);
    }
}

// Names survive, unflushed data does not: every name change stays, and each file changed since
// its last flush is as it was then, or at its new length filled with NUL bytes past what was
// durable.
TEST(FaultHost, NamesSurviveTheirUnflushedDataDoesNot) {
    const std::map<long, std::map<std::string, std::set<std::string>>> expected = {
        {4,
         {{"old", {"OLD"}}, {"gone", {"GONE"}}, {"counter", {"1\n"}}, {"new", {"", std::string(3, '\0')}}}},
        {9, {{"old", {"OLD", std::string("OLD\0\0\0\0\0", 8)}}, {"new", {"NEW"}}, {"counter", {"1\n"}}}},
        {14,
         {{"old", {"OLD", "O"}},
          {"renamed", {"NEW"}},
          {"linked", {"", std::string(3, '\0')}},
          {"counter", {"1\n"}}}},
        {17, {{"old", {"O"}}, {"linked", {"TMP"}}, {"counter", {"2\n"}}}},
    };
    for (const auto& [cut_at, allowed] : expected) {
        SCOPED_TRACE("power cut at intent " + std::to_string(cut_at));
        tree_fixture tree;
        write_start(tree);
        EXPECT_EQ(run_child(tree, std::to_string(cut_at) + ":power-names"), killed);
        files found = contents_of(tree);
        EXPECT_EQ(found.size(), allowed.size()) << testing::PrintToString(found);
        for (const auto& [name, forms] : allowed)
            EXPECT_TRUE(found.count(name) && forms.count(found[name]))
                << name << ": " << testing::PrintToString(found[name]);
    }
}

// Ten files written and never flushed: both forms of lost data come back among them.
TEST(FaultHost, LostDataComesBackEmptyOrNulFilled) {
    tree_fixture tree;
    EXPECT_EQ(run_child(tree, "22:power-names", false, "ten-files"), killed);
    std::map<std::string, int> forms;
    for (const auto& [name, bytes] : contents_of(tree))
        ++forms[bytes];
    EXPECT_EQ(forms.size(), 2u) << testing::PrintToString(forms);
    EXPECT_EQ(forms[""] + forms[std::string(4, '\0')], 10);
}

// Each change not yet durable survives or not by a draw of its own: the same seed gives the same
// state, the seeds together give many, each one made of kept and undone changes.
TEST(FaultHost, ARandomSubsetOfTheUnflushedChangesSurvives) {
    // Cut before intent 14: since the names were made durable the move and the publishing, the
    // truncation of old and the pending file's data are not durable.
    // Where the host makes no unnamed files (Windows), the pending file is a hidden temporary
    // (shown as ".test-*": its name holds the process id), kept when its publishing is undone.
#ifdef _WIN32
    const std::vector<std::string> pending_names = {"linked", ".test-*"};
#else
    const std::vector<std::string> pending_names = {"linked"};
#endif
    std::set<files> allowed;
    for (const char* moved : {"new", "renamed"})
        for (const char* old : {"OLD", "O"})
            for (const char* pending : {"", "TMP", "none"})
                for (const std::string& name : pending_names) {
                    files state = {{moved, "NEW"}, {"old", old}, {"counter", "1\n"}};
                    if (std::string(pending) != "none")
                        state[name] = pending;
                    allowed.insert(state);
                }
    std::set<files> seen;
    for (int seed = 1; seed <= 64; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        files first, second;
        for (files* result : {&first, &second}) {
            tree_fixture tree;
            write_start(tree);
            run_child(tree, "14:power-subset:" + std::to_string(seed));
            for (auto& [name, bytes] : contents_of(tree))
                (*result)[name.rfind(".test-", 0) == 0 ? ".test-*" : name] = bytes;
        }
        EXPECT_EQ(first, second);
        EXPECT_TRUE(allowed.count(first)) << testing::PrintToString(first);
        seen.insert(first);
    }
    EXPECT_GE(seen.size(), 8u);
}

TEST(FaultHost, PlansReadAsWritten) {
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
