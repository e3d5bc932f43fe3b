// Where the file system makes no unnamed files, files that readers must only see whole (routing
// files, new-mail files, locks) are written under hidden temporary names and renamed into place.
// The gateways must then leave exactly the same bytes, and the next run must clear whatever
// temporaries a run that died left behind.
#include "tree_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

const std::string runner_path = GATEWAY_UNDER_TEST_PATH;

using environment = std::map<std::string, std::string>;

struct gateway_case {
    std::string program;
    std::vector<std::string> args;
    environment env;
    std::map<std::string, std::string> start; // files of the tree before the run
    std::vector<std::string> output_dirs;     // where the outputs and temporaries go
    int idle_status = 0;                      // a run that finds nothing left to deliver
};

const std::string message_a = crlf("From: a\nTo:           fred@example.com\nSubject: one\n\nfirst\n");
const std::string message_b = crlf("From: b\nTo:           joe@example.org\nX-mailer: x\n\nsecond\n");

gateway_case outbound_case() {
    return {"pmtoka",
            {"JOHN"},
            {{"KA9Q", "C/SPOOL/MQUEUE"}, {"GW", "GW"}},
            {{"C/autoexec.net", crlf("hostname pc1\n")},
             {"C/SPOOL/MQUEUE/SEQUENCE.SEQ", "1"},
             {"GW/A.TXT", message_a},
             {"GW/B.TXT", message_b}},
            {"C/SPOOL/MQUEUE"},
            15};
}

gateway_case inbound_case() {
    return {"katopm",
            {"JOHN"},
            {{"KA9Q", "C/SPOOL/MQUEUE"}, {"PMAIL", "PMAIL"}},
            {{"C/SPOOL/MAIL/JOHN.TXT", "From a\nSubject: one\n\nfirst\nFrom b\nsecond\n"},
             {"PMAIL/SEQUENCE.SEQ", "1"}},
            {"C/SPOOL/MAIL", "PMAIL/JOHN"},
            17};
}

void lay_out(const tree_fixture& tree, const gateway_case& c) {
    for (const auto& [path, bytes] : c.start)
        tree.write(path, bytes);
    for (const std::string& dir : c.output_dirs)
        tree.make_dir(dir);
}

run_result run_gateway(const tree_fixture& tree, const gateway_case& c, const std::string& plan, bool named,
                       const std::string& count_file = "") {
    environment env = c.env;
    if (named)
        env["GATEWAY_NO_UNNAMED_FILES"] = "1";
    if (!count_file.empty())
        env["GATEWAY_OP_COUNT_FILE"] = count_file;
    std::vector<std::string> args{c.program, plan};
    args.insert(args.end(), c.args.begin(), c.args.end());
    return run_program(runner_path, args, tree.root, env);
}

// Every file of the output directories, by path, with its bytes.
std::map<std::string, std::string> outputs_of(const tree_fixture& tree, const gateway_case& c) {
    std::map<std::string, std::string> outputs;
    for (const std::string& dir : c.output_dirs)
        for (const std::string& name : tree.list(dir))
            outputs[dir + "/" + name] = tree.read(dir + "/" + name).value_or("<unreadable>");
    return outputs;
}

std::vector<std::string> hidden_names(const tree_fixture& tree, const gateway_case& c) {
    std::vector<std::string> hidden;
    for (const std::string& dir : c.output_dirs)
        for (const std::string& name : tree.list(dir))
            if (name[0] == '.')
                hidden.push_back(dir + "/" + name);
    return hidden;
}

class NamedTemporaries : public ::testing::TestWithParam<gateway_case> {};

TEST_P(NamedTemporaries, LeaveTheSameBytesAsUnnamedFiles) {
    const gateway_case& c = GetParam();
    tree_fixture unnamed;
    lay_out(unnamed, c);
    ASSERT_EQ(run_gateway(unnamed, c, "-", false).status, 0);
    tree_fixture named;
    lay_out(named, c);
    run_result result = run_gateway(named, c, "-", true);
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(outputs_of(named, c), outputs_of(unnamed, c));
    EXPECT_TRUE(hidden_names(named, c).empty());
}

// The process killed at every operation in turn: the next run clears the temporaries left behind
// and completes, and every message arrives whole.
TEST_P(NamedTemporaries, NextRunClearsWhatACrashLeft) {
    const gateway_case& c = GetParam();
    tree_fixture reference;
    lay_out(reference, c);
    std::string count_file = reference.path("op-count");
    ASSERT_EQ(run_gateway(reference, c, "-", true, count_file).status, 0);
    std::ifstream counted(count_file);
    long count = 0;
    counted >> count;
    ASSERT_GT(count, 0);
    std::map<std::string, std::string> expected = outputs_of(reference, c);

    int crashes_with_leftovers = 0;
    for (long at = 1; at <= count; ++at) {
        SCOPED_TRACE("crash at operation " + std::to_string(at));
        tree_fixture tree;
        lay_out(tree, c);
        run_gateway(tree, c, std::to_string(at) + ":crash", true);
        if (!hidden_names(tree, c).empty())
            ++crashes_with_leftovers;
        // A crash after the last source was deleted leaves the next run nothing to deliver.
        bool source_left = false;
        for (const auto& [path, bytes] : c.start)
            source_left = source_left || (path.find("SEQUENCE.SEQ") == std::string::npos &&
                                          path.find("autoexec") == std::string::npos && tree.exists(path));
        run_result again = run_gateway(tree, c, "-", true);
        EXPECT_EQ(again.status, source_left ? 0 : c.idle_status) << again.output;
        EXPECT_EQ(hidden_names(tree, c), std::vector<std::string>{});
        // Each message is whole in some output (a crash may deliver one twice, never partly). The
        // routing files and new-mail files carry no job number, so they compare as they are.
        for (const auto& [path, bytes] : expected) {
            std::string extension = path.substr(path.size() - 4);
            if (extension != ".WRK" && extension != ".CNM")
                continue;
            bool found = false;
            for (const auto& [_, got] : outputs_of(tree, c))
                found = found || got == bytes;
            EXPECT_TRUE(found) << path << " was not delivered whole";
        }
    }
    EXPECT_GT(crashes_with_leftovers, 0) << "no crash left a temporary: the sweep tests nothing";
}

INSTANTIATE_TEST_SUITE_P(Gateways, NamedTemporaries, ::testing::Values(outbound_case(), inbound_case()),
                         [](const ::testing::TestParamInfo<gateway_case>& param) {
                             return param.param.program;
                         });

} // namespace
