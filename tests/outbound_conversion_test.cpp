// pmtoka end to end: the messages of a gateway directory become numbered queue jobs, byte for
// byte; a failed operation neither loses nor doubles a message, and a crash loses none.
#include "tree_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>
#endif

namespace {

const std::vector<std::string> john_smith = {"JOHN", "John Smith"};
const std::string sender_line = "From:         JOHN@pc1  John Smith\n";
const std::string tag = "  Via Corvane Gateway software.\n";
const std::string log_head = "Processing user JOHN\r\n";

std::string to_line(const std::string& address) {
    return "To:" + std::string(11, ' ') + address;
}
std::string message_id(int number) {
    return "Message-ID:   <" + std::to_string(number) + "@pc1>\n";
}
std::string work_text(const std::string& recipient) {
    return recipient.substr(recipient.find('@') + 1) + "\n" + "JOHN@pc1\n" + recipient + "\n";
}
std::string numbered(int number, const char* extension) {
    return std::to_string(number) + extension;
}

// A gateway tree: autoexec.net naming host pc1, the spool tree's queue directory, the gateway
// directory GW; the run log lands in the tree's root.
struct outbound_tree {
    tree_fixture tree;
    std::string drive = "C";
    std::string queue = "C/SPOOL/MQUEUE";

    explicit outbound_tree(const std::string& drive_ = "C", const std::string& queue_ = "C/SPOOL/MQUEUE",
                           bool make_queue = true)
        : drive(drive_), queue(queue_) {
        tree.write(drive + "/autoexec.net", "ip address 10.0.0.1\r\nhostname pc1\r\n");
        tree.make_dir(make_queue ? queue : drive + "/SPOOL");
        tree.make_dir("GW");
    }
    run_result run(const std::vector<std::string>& args = john_smith, const std::string& workers = "") const {
        std::map<std::string, std::string> env = {{"KA9Q", queue}, {"GW", "GW"}};
        if (!workers.empty())
            env["GATEWAY_WORKERS"] = workers;
        return run_program(PMTOKA_PATH, args, tree.root, env);
    }
    // The gateway run in-process with a planned host fault (or "-" for none).
    run_result run_planned(const std::string& plan,
                           const std::map<std::string, std::string>& extra = {}) const {
        std::map<std::string, std::string> env = {{"KA9Q", queue}, {"GW", "GW"}};
        env.insert(extra.begin(), extra.end());
        return run_under_test("pmtoka", plan, john_smith, tree.root, env);
    }
    std::string in_queue(const std::string& name) const {
        return tree.read(queue + "/" + name).value_or("<missing " + name + ">");
    }
    std::vector<std::string> queue_names() const { return tree.list(queue); }
    std::string log() const { return tree.read("pmtoka.log").value_or("<no run log>"); }
};

// A message as Pegasus Mail leaves it, and the job text it becomes under `number`.
std::string plain_message(const std::string& recipient, int body_lines = 1) {
    std::string text = "From: Fred Bloggs <fred@elsewhere.example>\n" + to_line(recipient + "\n") +
                       "Subject: for " + recipient + "\n\n";
    for (int line = 0; line < body_lines; ++line)
        text += "Line " + std::to_string(line) + " of the body of the message to " + recipient + ".\n";
    return text;
}
std::string plain_job_text(int number, const std::string& recipient, int body_lines = 1) {
    std::string message = plain_message(recipient, body_lines);
    return sender_line + message_id(number) + message.substr(message.find('\n') + 1);
}
std::string recipient_number(int i) {
    return "user" + std::to_string(i) + "@host" + std::to_string(i) + ".example";
}

// Each job of `numbers` is complete and made from one of the plain messages; returns the
// recipient of each, in the order of `numbers`.
std::vector<std::string> job_recipients(const outbound_tree& gateway, const std::vector<int>& numbers,
                                        int body_lines = 1) {
    std::vector<std::string> recipients;
    for (int number : numbers) {
        SCOPED_TRACE("job " + std::to_string(number));
        std::string work = gateway.in_queue(numbered(number, ".wrk"));
        std::size_t second = work.find('\n');
        std::size_t third = second == std::string::npos ? second : work.find('\n', second + 1);
        std::size_t end = third == std::string::npos ? third : work.find('\n', third + 1);
        if (end == std::string::npos) {
            ADD_FAILURE() << "routing file of three lines expected, holds " << testing::PrintToString(work);
            recipients.push_back("");
            continue;
        }
        std::string recipient = work.substr(third + 1, end - third - 1);
        EXPECT_EQ(work, work_text(recipient));
        EXPECT_EQ(gateway.in_queue(numbered(number, ".txt")), plain_job_text(number, recipient, body_lines));
        recipients.push_back(recipient);
    }
    return recipients;
}

std::vector<std::string> job_names(const std::vector<int>& numbers, std::vector<std::string> others) {
    for (int number : numbers) {
        others.push_back(numbered(number, ".txt"));
        others.push_back(numbered(number, ".wrk"));
    }
    std::sort(others.begin(), others.end());
    return others;
}

std::string buffer_lines(const std::vector<std::string>& recipients) {
    std::string lines;
    for (const std::string& recipient : recipients)
        lines += crlf("Buffer= " + to_line(recipient) + "\n\n");
    return lines;
}

TEST(OutboundConversion, ExampleMessageBecomesAJobByteForByte) {
    outbound_tree gateway;
    gateway.tree.write("GW/MSG1.TXT", "From: Fred Bloggs <fred@elsewhere.example>\r\n"
                                      "To:           bob@example.com\r\n"
                                      "Subject: Lunch\r\n"
                                      "X-mailer: Pegasus Mail v2.23\r\n"
                                      "\r\n"
                                      "See you at noon.\r\n");
    run_result result = gateway.run();
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "");
    // Line feeds alone: the mailer reads its queue in binary and sends each line as read.
    EXPECT_EQ(gateway.in_queue("1.txt"), "From:         JOHN@pc1  John Smith\n"
                                         "Message-ID:   <1@pc1>\n"
                                         "To:           bob@example.com\n"
                                         "Subject: Lunch\n"
                                         "X-mailer: Pegasus Mail v2.23  Via Corvane Gateway software.\n"
                                         "\n"
                                         "See you at noon.\n");
    EXPECT_EQ(gateway.in_queue("1.wrk"), "example.com\nJOHN@pc1\nbob@example.com\n");
    EXPECT_EQ(gateway.in_queue("sequence.seq"), "1\n");
    EXPECT_EQ(gateway.log(), "Processing user JOHN\r\nBuffer= To:           bob@example.com\r\n\r\n");
    // Exactly the job and the counter: no lock, no temporary, no empty text after the last job.
    EXPECT_EQ(gateway.queue_names(), (std::vector<std::string>{"1.txt", "1.wrk", "sequence.seq"}));
    EXPECT_EQ(gateway.tree.list("GW"), with_directory_lock({}));
}

struct conversion_case {
    std::string name;
    std::string message;           // the message file as it lies in the gateway directory
    std::string text;              // 1.txt as expected
    std::string recipient;         // the address that 1.wrk names
    std::string logged;            // the "To:" piece of the "Buffer= " line, "\n" standing for CR LF
    std::vector<std::string> args; // the command line
};

// Each case of a table is named by its own `name`.
template <typename test_case> std::string case_name(const testing::TestParamInfo<test_case>& param_info) {
    return param_info.param.name;
}

void PrintTo(const conversion_case& c, std::ostream* out) {
    *out << c.name;
}

const std::string to_bob = to_line("bob@example.com\n");

std::vector<conversion_case> conversion_cases() {
    std::string crlf_body, lf_body;
    for (int i = 0; i < 4000; ++i) { // about 200 KB
        std::string line = "Line " + std::to_string(i) + " of a long body, " + std::string(30, 'b');
        crlf_body += line + "\r\n";
        lf_body += line + "\n";
    }
    const std::string a84(84, 'a');
    const std::string a85(85, 'a');
    const std::string long_address = std::string(59, 'l') + "@" + std::string(10, 'h');
    const std::string long_name(120, 'P');
    return {
        {"only_a_user_name",
         "From: fred\n" + to_bob + "\nhi\n",
         "From:         JOHN@pc1\n" + message_id(1) + to_bob + "\nhi\n",
         "bob@example.com",
         to_bob,
         {"JOHN"}},
        {"rules_apply_to_body_lines",
         "From: fred\n" + to_bob + "Subject: fwd\n\nFrom: quoted sender\nX-mailer: quoted mailer\n" +
             to_line("carol@other.example\n") + "end\n",
         sender_line + message_id(1) + to_bob + "Subject: fwd\n\n" + sender_line + message_id(1) +
             "X-mailer: quoted mailer" + tag + to_line("carol@other.example\n") + "end\n",
         "bob@example.com", to_bob, john_smith},
        {"short_to_prefix", "To: a@b.example\n", "To: a@b.example\n", "a@b.example", "To: a@b.example\n",
         john_smith},
        {"blank_before_the_address", to_line(" bob@example.com\n"), to_line(" bob@example.com\n"),
         "bob@example.com", to_line(" bob@example.com\n"), john_smith},
        {"no_from_line_no_message_id", to_bob + "Subject: s\n\nbody\n", to_bob + "Subject: s\n\nbody\n",
         "bob@example.com", to_bob, john_smith},
        {"other_letter_case_or_a_blank_first",
         to_bob + "FROM: a\nfrom: b\n From: c\nX-Mailer: d\nx-mailer: e\n",
         to_bob + "FROM: a\nfrom: b\n From: c\nX-Mailer: d\nx-mailer: e\n", "bob@example.com", to_bob,
         john_smith},
        {"from_and_nothing_else",
         "From:\n" + to_bob + "From:", sender_line + message_id(1) + to_bob + sender_line + message_id(1),
         "bob@example.com", to_bob, john_smith},
        {"address_followed_by_a_comment", to_line("bob@example.com (Bob Jones)\n"),
         to_line("bob@example.com (Bob Jones)\n"), "bob@example.com",
         to_line("bob@example.com (Bob Jones)\n"), john_smith},
        {"address_longer_than_49", to_line(long_address + "\n"), to_line(long_address + "\n"), long_address,
         to_line(long_address + "\n"), john_smith},
        // An address longer than a piece is read whole, across the pieces of its line.
        {"address_longer_than_a_piece", to_line(std::string(60, 'l') + "@" + std::string(10, 'h')) + "hhhh\n",
         to_line(std::string(60, 'l') + "@" + std::string(10, 'h')) + "hhhh\n",
         std::string(60, 'l') + "@" + std::string(14, 'h'),
         to_line(std::string(60, 'l') + "@" + std::string(10, 'h')), john_smith},
        // The rules apply where a line begins: a rule word at a piece boundary inside a long line
        // is copied as it stands.
        {"from_at_a_piece_boundary", to_bob + a85 + "From: x\n" + a84 + "From: y\n",
         to_bob + a85 + "From: x\n" + a84 + "From: y\n", "bob@example.com", to_bob, john_smith},
        {"x_mailer_at_a_piece_boundary", to_bob + a85 + "X-mailer: m\n", to_bob + a85 + "X-mailer: m\n",
         "bob@example.com", to_bob, john_smith},
        {"to_at_a_piece_boundary", to_bob + "Subject: " + a85 + "To: carol@other.example\n",
         to_bob + "Subject: " + a85 + "To: carol@other.example\n", "bob@example.com", to_bob, john_smith},
        // A rewritten "From:" line is replaced whole: nothing of its rest survives as a line.
        {"from_line_longer_than_a_piece", "From: " + std::string(100, 'x') + "\n" + to_bob,
         sender_line + message_id(1) + to_bob, "bob@example.com", to_bob, john_smith},
        // ... and in the header so are its folded lines, which would otherwise continue the
        // Message-ID.
        {"folded_from_field", "From: Fred\n  <fred@elsewhere.example>\n" + to_bob + "\nbody\n",
         sender_line + message_id(1) + to_bob + "\nbody\n", "bob@example.com", to_bob, john_smith},
        {"x_mailer_line_longer_than_a_piece", "X-mailer: " + std::string(100, 'm') + "\n" + to_bob,
         "X-mailer: " + std::string(100, 'm') + tag + to_bob, "bob@example.com", to_bob, john_smith},
        {"tagged_line_longer_than_100", "X-mailer: " + std::string(70, 'm') + "\n" + to_bob,
         "X-mailer: " + std::string(70, 'm') + tag + to_bob, "bob@example.com", to_bob, john_smith},
        {"x_mailer_without_line_end", to_bob + "X-mailer: m", to_bob + "X-mailer: m" + tag, "bob@example.com",
         to_bob, john_smith},
        {"sender_line_longer_than_100",
         "From: fred\n" + to_bob,
         "From:         JOHN@pc1  " + long_name + "\n" + message_id(1) + to_bob,
         "bob@example.com",
         to_bob,
         {"JOHN", long_name}},
        {"cr_lf_and_bare_line_feeds",
         "From: x\r\n" + to_line("bob@example.com\r\n") +
             "Subject: s\n\r\nline\rwith a carriage return\nend\r\n",
         sender_line + message_id(1) + to_bob + "Subject: s\n\nlinewith a carriage return\nend\n",
         "bob@example.com", to_bob, john_smith},
        {"ctrl_z_ends_the_message", to_bob + "body\n\x1a" + "From: after the end\nmore\n", to_bob + "body\n",
         "bob@example.com", to_bob, john_smith},
        {"to_line_ends_the_file_without_line_feed", "Subject: s\n" + to_line("bob@example.com"),
         "Subject: s\n" + to_line("bob@example.com"), "bob@example.com", to_line("bob@example.com"),
         john_smith},
        {"nul_bytes_are_copied", to_bob + std::string("a\0b\n", 4), to_bob + std::string("a\0b\n", 4),
         "bob@example.com", to_bob, john_smith},
        // Read in several pieces of the file: none is left out, the last one included.
        {"message_of_many_reads", to_line("bob@example.com\r\n") + "\r\n" + crlf_body + "last\r\n",
         to_bob + "\n" + lf_body + "last\n", "bob@example.com", to_bob, john_smith},
    };
}

class OutboundConversionMessage : public testing::TestWithParam<conversion_case> {};

TEST_P(OutboundConversionMessage, BecomesItsJob) {
    const conversion_case& c = GetParam();
    outbound_tree gateway;
    gateway.tree.write("GW/A.TXT", c.message);
    run_result result = gateway.run(c.args);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(gateway.in_queue("1.txt"), c.text);
    EXPECT_EQ(gateway.in_queue("1.wrk"), work_text(c.recipient));
    EXPECT_EQ(gateway.log(), log_head + (c.logged.empty() ? "" : crlf("Buffer= " + c.logged + "\n")));
    EXPECT_EQ(gateway.in_queue("sequence.seq"), "1\n");
    EXPECT_EQ(gateway.queue_names(), (std::vector<std::string>{"1.txt", "1.wrk", "sequence.seq"}));
    EXPECT_EQ(gateway.tree.list("GW"), with_directory_lock({}));
}

INSTANTIATE_TEST_SUITE_P(Cases, OutboundConversionMessage, testing::ValuesIn(conversion_cases()),
                         case_name<conversion_case>);

struct refusal_case {
    std::string name;
    std::string message;
    std::string logged; // the "Buffer= " line's piece, empty when the message has no "To:" line
};

void PrintTo(const refusal_case& c, std::ostream* out) {
    *out << c.name;
}

class OutboundConversionRefusal : public testing::TestWithParam<refusal_case> {};

// A message that names no usable recipient gets no job and is held whole beside the gateway
// directory.
TEST_P(OutboundConversionRefusal, HoldsTheMessageWhole) {
    const refusal_case& c = GetParam();
    outbound_tree gateway;
    gateway.tree.write("GW/A.TXT", c.message);
    run_result result = gateway.run();
    EXPECT_EQ(result.status, 21) << result.output;
    EXPECT_EQ(gateway.tree.read("GW.held/A.TXT"), c.message);
    EXPECT_EQ(gateway.tree.list("GW"), with_directory_lock({}));
    EXPECT_EQ(gateway.queue_names(), std::vector<std::string>{"sequence.seq"});
    EXPECT_EQ(gateway.in_queue("sequence.seq"), "1\n");
    std::string log = gateway.log();
    std::string expected_head = log_head + (c.logged.empty() ? "" : crlf("Buffer= " + c.logged + "\n"));
    EXPECT_EQ(log.substr(0, expected_head.size()), expected_head);
    std::string rest = log.substr(std::min(expected_head.size(), log.size()));
    EXPECT_NE(rest.find("GW" + host_separator + "A.TXT"), std::string::npos) << rest;
    EXPECT_EQ(rest.substr(rest.size() - std::min<std::size_t>(rest.size(), 2)), "\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutboundConversionRefusal,
    testing::Values(
        refusal_case{"no_to_line", "From: fred\nSubject: s\n\nbody\n", ""},
        refusal_case{"empty_file", "", ""},
        refusal_case{"to_line_after_ctrl_z", "From: fred\n\x1a" + to_bob, ""},
        refusal_case{"to_lines_only_in_the_body", "Subject: s\n\nhello\n" + to_bob, ""},
        refusal_case{"to_only_at_a_piece_boundary", "Subject: " + std::string(85, 'a') + to_bob, ""},
        refusal_case{"empty_to_field", to_line("\n"), to_line("\n")},
        refusal_case{"no_at", to_line("bob.example.com\n"), to_line("bob.example.com\n")},
        refusal_case{"nothing_after_at", to_line("bob@\n"), to_line("bob@\n")},
        refusal_case{"nothing_after_at_but_a_comment", to_line("bob@ (Bob)\n"), to_line("bob@ (Bob)\n")},
        refusal_case{"words_after_the_address", to_line("bob@example.com more words\n"),
                     to_line("bob@example.com more words\n")},
        // One bad address refuses the whole message: nobody gets a part of it.
        refusal_case{"one_bad_address_among_good_ones", to_line("a@x.example, mary, b@y.example\n"),
                     to_line("a@x.example, mary, b@y.example\n")},
        refusal_case{"bad_address_in_cc", to_bob + "Cc: <carol@other.example\n", to_bob},
        refusal_case{"bad_address_in_bcc", to_bob + "Bcc: carol@\n", to_bob},
        refusal_case{"unbalanced_quote", to_line("\"bob@example.com\n"), to_line("\"bob@example.com\n")},
        // The mailer reads each routing-file line into 256 bytes.
        refusal_case{"address_longer_than_the_mailer_reads",
                     to_line(std::string(250, 'l') + "@example.com\n"), to_line(std::string(71, 'l'))}),
    case_name<refusal_case>);

// The recipients of a message are every address of its header's "To:", "Cc:" and "Bcc:" fields;
// it becomes one job for each host, all carrying the Message-ID of the first.
struct recipient_case {
    std::string name;
    std::string header;               // the header block, before "Subject: s" and the body
    std::vector<std::string> routing; // each job's host and recipients, one per line, in order
    std::string kept_header;          // the header as the jobs carry it (the "Bcc:" fields gone)
};

void PrintTo(const recipient_case& c, std::ostream* out) {
    *out << c.name;
}

class OutboundRecipients : public testing::TestWithParam<recipient_case> {};

TEST_P(OutboundRecipients, OneJobForEachHost) {
    const recipient_case& c = GetParam();
    outbound_tree gateway;
    const std::string rest = "Subject: s\n\nFrom: a body line, rewritten all the same\nbody\n";
    gateway.tree.write("GW/A.TXT", crlf("From: fred\n" + c.header + rest));
    run_result result = gateway.run();
    ASSERT_EQ(result.status, 0) << gateway.log();
    const std::string text = sender_line + message_id(1) + c.kept_header + "Subject: s\n\n" + sender_line +
                             message_id(1) + "body\n";
    std::vector<std::string> names = {"sequence.seq"};
    for (std::size_t i = 0; i < c.routing.size(); ++i) {
        std::string number = std::to_string(i + 1);
        SCOPED_TRACE("job " + number);
        std::string host = c.routing[i].substr(0, c.routing[i].find('\n') + 1);
        EXPECT_EQ(gateway.in_queue(number + ".wrk"), host + "JOHN@pc1\n" + c.routing[i].substr(host.size()));
        EXPECT_EQ(gateway.in_queue(number + ".txt"), text);
        names.push_back(number + ".txt");
        names.push_back(number + ".wrk");
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(gateway.queue_names(), names);
    EXPECT_EQ(gateway.tree.list("GW"), with_directory_lock({}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutboundRecipients,
    testing::Values(
        recipient_case{"several_addresses_on_a_line",
                       "To: a@x.example, b@y.example\n",
                       {"x.example\na@x.example\n", "y.example\nb@y.example\n"},
                       "To: a@x.example, b@y.example\n"},
        recipient_case{"display_names_and_angle_brackets",
                       "To: Mary Smith <mary@x.example>, \"Jones, Bob\" <bob@x.example>, <c@x.example>\n",
                       {"x.example\nmary@x.example\nbob@x.example\nc@x.example\n"},
                       "To: Mary Smith <mary@x.example>, \"Jones, Bob\" <bob@x.example>, <c@x.example>\n"},
        recipient_case{"comments_and_quoted_local_part",
                       "To: (the boss) \"john q\"@x.example (John), pete(his account)@x.example\n",
                       {"x.example\n\"john q\"@x.example\npete@x.example\n"},
                       "To: (the boss) \"john q\"@x.example (John), pete(his account)@x.example\n"},
        recipient_case{"folded_field",
                       "To: a@x.example,\n  b@y.example,\n\tc@x.example\n",
                       {"x.example\na@x.example\nc@x.example\n", "y.example\nb@y.example\n"},
                       "To: a@x.example,\n  b@y.example,\n\tc@x.example\n"},
        recipient_case{"groups",
                       "To: team: a@x.example, b@y.example;, undisclosed-recipients:;\n",
                       {"x.example\na@x.example\n", "y.example\nb@y.example\n"},
                       "To: team: a@x.example, b@y.example;, undisclosed-recipients:;\n"},
        recipient_case{"cc_and_several_lines",
                       "To: a@x.example\nCc: b@y.example\ncc: c@x.example\n",
                       {"x.example\na@x.example\nc@x.example\n", "y.example\nb@y.example\n"},
                       "To: a@x.example\nCc: b@y.example\ncc: c@x.example\n"},
        // "Bcc:" recipients get the message, but nobody sees the field.
        recipient_case{"bcc_is_left_out_of_the_text",
                       "To: a@x.example\nBcc: secret@z.example,\n  other@x.example\nReply-To: r@w.example\n",
                       {"x.example\na@x.example\nother@x.example\n", "z.example\nsecret@z.example\n"},
                       "To: a@x.example\nReply-To: r@w.example\n"},
        recipient_case{"only_bcc", "BCC: a@x.example\n", {"x.example\na@x.example\n"}, ""},
        // A field's name is read from the whole line start, past the first piece of 85 bytes.
        recipient_case{"bcc_with_many_blanks_before_its_colon",
                       "To: a@x.example\nBcc" + std::string(90, ' ') + ": secret@z.example\n",
                       {"x.example\na@x.example\n", "z.example\nsecret@z.example\n"},
                       "To: a@x.example\n"},
        recipient_case{"cc_with_many_blanks_before_its_colon",
                       "To: a@x.example\nCc" + std::string(200, '\t') + ":c@z.example\nX" +
                           std::string(100, ' ') + ": not a field of ours\n",
                       {"x.example\na@x.example\n", "z.example\nc@z.example\n"},
                       "To: a@x.example\nCc" + std::string(200, '\t') + ":c@z.example\nX" +
                           std::string(100, ' ') + ": not a field of ours\n"},
        // Hosts are one whatever their case; an address given twice is sent once.
        recipient_case{"host_case_and_duplicates",
                       "To: a@X.Example, b@x.example\nCc: a@x.EXAMPLE\n",
                       {"X.Example\na@X.Example\nb@x.example\n"},
                       "To: a@X.Example, b@x.example\nCc: a@x.EXAMPLE\n"},
        recipient_case{"resent_and_reply_fields_are_not_recipients",
                       "Resent-To: r@w.example\nReply-To: q@w.example\nTo: a@x.example\n",
                       {"x.example\na@x.example\n"},
                       "Resent-To: r@w.example\nReply-To: q@w.example\nTo: a@x.example\n"}),
    case_name<recipient_case>);

TEST(OutboundConversion, RefusedMessageGetsNoJobAndTheRunGoesOn) {
    outbound_tree gateway;
    gateway.tree.write("GW/M1.TXT", plain_message(recipient_number(1)));
    const std::string refused = "From: fred\nSubject: no recipient\n\nbody\n";
    gateway.tree.write("GW/M2.TXT", refused);
    gateway.tree.write("GW/M3.TXT", plain_message(recipient_number(3)));
    run_result result = gateway.run();
    EXPECT_EQ(result.status, 21) << result.output;
    std::vector<std::string> recipients = job_recipients(gateway, {1, 2});
    EXPECT_EQ(std::set<std::string>(recipients.begin(), recipients.end()),
              (std::set<std::string>{recipient_number(1), recipient_number(3)}));
    EXPECT_EQ(gateway.queue_names(), job_names({1, 2}, {"sequence.seq"}));
    // Numbers for all three were taken from the mailer's counter at once; the refused message gave
    // its number back to the next one, and the unused third is simply skipped.
    EXPECT_EQ(gateway.in_queue("sequence.seq"), "3\n");
    EXPECT_EQ(gateway.tree.list("GW"), with_directory_lock({}));
    EXPECT_EQ(gateway.tree.read("GW.held/M2.TXT"), refused);
}

struct counter_case {
    std::string name;
    std::optional<std::string> counter; // SEQUENCE.SEQ before the run; none: no such file
    std::vector<int> numbers;           // the jobs the run writes, one per message
    std::string saved;                  // SEQUENCE.SEQ after the run
};

void PrintTo(const counter_case& c, std::ostream* out) {
    *out << c.name;
}

class OutboundConversionCounter : public testing::TestWithParam<counter_case> {};

// Several messages to several recipients: one job each under consecutive numbers, one
// "Buffer= " line each in the order of the jobs, the counter at the last job.
TEST_P(OutboundConversionCounter, NumbersTheJobsOfARun) {
    const counter_case& c = GetParam();
    outbound_tree gateway;
    if (c.counter)
        gateway.tree.write(gateway.queue + "/sequence.seq", *c.counter);
    std::set<std::string> sent;
    for (std::size_t i = 1; i <= c.numbers.size(); ++i) {
        gateway.tree.write("GW/M" + std::to_string(i) + ".TXT", plain_message(recipient_number(int(i))));
        sent.insert(recipient_number(int(i)));
    }
    run_result result = gateway.run();
    EXPECT_EQ(result.status, 0) << result.output;
    std::vector<std::string> recipients = job_recipients(gateway, c.numbers);
    EXPECT_EQ(std::set<std::string>(recipients.begin(), recipients.end()), sent);
    EXPECT_EQ(gateway.log(), log_head + buffer_lines(recipients));
    EXPECT_EQ(gateway.in_queue("sequence.seq"), c.saved + "\n");
    EXPECT_EQ(gateway.queue_names(), job_names(c.numbers, {"sequence.seq"}));
    EXPECT_EQ(gateway.tree.list("GW"), with_directory_lock({}));
}

// The counter holds the last number used, as the mailer keeps it: the run takes the numbers after
// it and leaves the last one it took.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutboundConversionCounter,
    testing::Values(counter_case{"no_counter_file", std::nullopt, {1, 2, 3}, "3"},
                    counter_case{"counter_at_41", "41", {42, 43}, "43"},
                    counter_case{"past_16_bits", "32767", {32768, 32769, 32770}, "32770"},
                    counter_case{"eight_digits", "12345678", {12345679}, "12345679"},
                    counter_case{"number_with_a_line_end", "7\r\n", {8}, "8"},
                    // The original NOS rewrites its counter in place, stale bytes after the line feed.
                    counter_case{"number_with_stale_bytes_after_its_line_end", "9\n0", {10}, "10"},
                    counter_case{"empty_counter_file_reads_as_0", "", {1}, "1"},
                    counter_case{"zero_reads_as_1", "0", {2}, "2"},
                    counter_case{"negative_reads_as_1", "-5", {2}, "2"},
                    counter_case{"text_reads_as_1", "abc", {2, 3}, "3"},
                    // Job names stay 8.3 for both mailers: after 99,999,999 the numbers start at 1.
                    counter_case{"nine_digits_wrap_to_1", "123456788", {1}, "1"},
                    counter_case{"top_of_the_range", "99999998", {99999999, 1}, "1"},
                    counter_case{"at_the_top", "99999999", {1, 2}, "2"}),
    case_name<counter_case>);

struct existing_case {
    std::string name;
    std::optional<std::string> counter;
    std::map<std::string, std::string> existing; // files in the queue directory before the run
    std::vector<int> numbers;
    std::string saved;
};

void PrintTo(const existing_case& c, std::ostream* out) {
    *out << c.name;
}

class OutboundConversionExisting : public testing::TestWithParam<existing_case> {};

// A number whose job or lock exists in any case is in use: it is skipped, never overwritten.
TEST_P(OutboundConversionExisting, NumbersInUseAreSkipped) {
    const existing_case& c = GetParam();
    outbound_tree gateway;
    if (c.counter)
        gateway.tree.write(gateway.queue + "/sequence.seq", *c.counter);
    std::vector<std::string> before = {"sequence.seq"};
    for (const auto& [name, bytes] : c.existing) {
        gateway.tree.write(gateway.queue + "/" + name, bytes);
        before.push_back(name);
    }
    for (std::size_t i = 1; i <= c.numbers.size(); ++i)
        gateway.tree.write("GW/M" + std::to_string(i) + ".TXT", plain_message(recipient_number(int(i))));
    run_result result = gateway.run();
    EXPECT_EQ(result.status, 0) << result.output;
    job_recipients(gateway, c.numbers);
    for (const auto& [name, bytes] : c.existing)
        EXPECT_EQ(gateway.in_queue(name), bytes) << name;
    EXPECT_EQ(gateway.in_queue("sequence.seq"), c.saved + "\n");
    EXPECT_EQ(gateway.queue_names(), job_names(c.numbers, before));
    EXPECT_EQ(gateway.tree.list("GW"), with_directory_lock({}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutboundConversionExisting,
    testing::Values(
        existing_case{"text_exists", std::nullopt, {{"1.txt", "an older job\n"}}, {2}, "2"},
        existing_case{"text_exists_in_upper_case", std::nullopt, {{"1.TXT", "an older job\r\n"}}, {2}, "2"},
        existing_case{
            "routing_file_exists_in_upper_case", std::nullopt, {{"1.WRK", "x\r\ny\r\nz\r\n"}}, {2}, "2"},
        existing_case{"lock_exists", std::nullopt, {{"1.lck", ""}}, {2}, "2"},
        existing_case{"lock_exists_in_upper_case", std::nullopt, {{"1.LCK", ""}}, {2}, "2"},
        existing_case{"gap_between_jobs", std::nullopt, {{"2.txt", "job two\n"}}, {1, 3}, "3"},
        existing_case{"several_in_a_row", "4", {{"5.txt", ""}, {"6.WRK", ""}, {"7.Lck", ""}}, {8}, "8"}),
    case_name<existing_case>);

// The mailer opens its files by lower-case names only: a DOS-style tree gets them too.
TEST(OutboundConversion, EveryTreeGetsTheMailersLowerCaseNames) {
    for (const auto& [drive, queue] : {std::pair{"c", "c/spool/mqueue"}, std::pair{"C", "C/SPOOL/MQUEUE"}}) {
        SCOPED_TRACE(queue);
        outbound_tree gateway(drive, queue);
        gateway.tree.write("GW/A.TXT", plain_message(recipient_number(1)));
        run_result result = gateway.run();
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(gateway.queue_names(), (std::vector<std::string>{"1.txt", "1.wrk", "sequence.seq"}));
        job_recipients(gateway, {1});
        EXPECT_EQ(gateway.in_queue("sequence.seq"), "1\n");
    }
}

// An existing counter of another case is the counter; where the mailer's lower-case one exists
// beside it, that one is.
TEST(OutboundConversion, CounterFileOfAnyCaseIsUsed) {
    outbound_tree upper_only;
    upper_only.tree.write(upper_only.queue + "/SEQUENCE.SEQ", "41");
    upper_only.tree.write("GW/A.TXT", plain_message(recipient_number(1)));
    EXPECT_EQ(upper_only.run().status, 0);
    job_recipients(upper_only, {42});
    EXPECT_EQ(upper_only.queue_names(), job_names({42}, {"SEQUENCE.SEQ"}));
    EXPECT_EQ(upper_only.in_queue("SEQUENCE.SEQ"), "42\n");

#ifndef _WIN32 // one name in any case there
    outbound_tree both;
    both.tree.write(both.queue + "/SEQUENCE.SEQ", "100");
    both.tree.write(both.queue + "/sequence.seq", "5");
    both.tree.write("GW/A.TXT", plain_message(recipient_number(1)));
    EXPECT_EQ(both.run().status, 0);
    job_recipients(both, {6});
    EXPECT_EQ(both.in_queue("sequence.seq"), "6\n");
    EXPECT_EQ(both.in_queue("SEQUENCE.SEQ"), "100");
#endif
}

TEST(OutboundConversion, MissingQueueDirectoryKeepsTheMessage) {
    outbound_tree gateway("C", "C/SPOOL/MQUEUE", false);
    const std::string message = plain_message(recipient_number(1));
    gateway.tree.write("GW/A.TXT", message);
    run_result result = gateway.run();
    // Found before anything else is touched: KA9Q names no queue.
    EXPECT_EQ(result.status, 16) << result.output;
    EXPECT_EQ(gateway.tree.read("GW/A.TXT"), message);
    EXPECT_TRUE(gateway.tree.list("C/SPOOL").empty());
    EXPECT_NE(gateway.log().find("pmtoka: Unable to find queue directory C/SPOOL/MQUEUE/\r\n"),
              std::string::npos)
        << gateway.log();
}

// The message files in the gateway directory (not the hidden record of what was queued, nor the
// directory's lock file).
std::vector<std::string> messages_left(const outbound_tree& gateway) {
    std::vector<std::string> left;
    for (const std::string& name : gateway.tree.list("GW"))
        if (name[0] != '.')
            left.push_back(name);
    return left;
}

#ifndef _WIN32 // mounts, user ids and modes, to the end of the namespace
// A mount made by a test, undone when it goes out of scope (before the tree is removed).
struct test_mount {
    std::string dir;
    bool mounted = false;
    ~test_mount() {
        if (mounted && umount2(dir.c_str(), MNT_DETACH) != 0)
            ADD_FAILURE() << "cannot unmount " << dir << ": " << std::strerror(errno);
    }
};

// A run that fails part way: the messages not converted stay byte for byte, the jobs finished
// before the failure are complete (and only those are in the queue).
void expect_failed_run_kept_everything(const outbound_tree& gateway,
                                       const std::map<std::string, std::string>& sent,
                                       const std::vector<std::string>& other_queue_files,
                                       int body_lines = 1) {
    std::vector<std::string> left = messages_left(gateway);
    std::vector<int> numbers;
    for (int number = 1; number <= int(sent.size() - left.size()); ++number)
        numbers.push_back(number);
    std::vector<std::string> recipients = job_recipients(gateway, numbers, body_lines);
    std::set<std::string> seen(recipients.begin(), recipients.end());
    for (const std::string& name : left) {
        auto message = sent.find(name);
        ASSERT_NE(message, sent.end()) << name;
        EXPECT_EQ(gateway.tree.read("GW/" + name), plain_message(message->second, body_lines)) << name;
        seen.insert(message->second);
    }
    EXPECT_EQ(seen.size(), sent.size()) << "a message was lost or doubled";
    EXPECT_EQ(gateway.queue_names(), job_names(numbers, other_queue_files));
    // The run took numbers for the messages still to convert when it wrote its first job.
    long counter = std::stol(gateway.in_queue("sequence.seq"));
    EXPECT_GE(counter, long(numbers.size()));
    EXPECT_LE(counter, long(sent.size()));
}

TEST(OutboundConversion, FullDiskEndsTheRunWithNothingLost) {
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    outbound_tree gateway;
    test_mount disk{gateway.tree.path(gateway.queue)};
    disk.mounted = mount("tmpfs", disk.dir.c_str(), "tmpfs", 0, "size=64k") == 0;
    if (!disk.mounted)
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    // Room for the first two jobs of three (each text takes two pages, each routing file one):
    // the third text finds the disk full.
    const int body_lines = 90;
    std::map<std::string, std::string> sent;
    for (int i = 1; i <= 3; ++i) {
        std::string name = "M" + std::to_string(i) + ".TXT";
        gateway.tree.write("GW/" + name, plain_message(recipient_number(i), body_lines));
        sent[name] = recipient_number(i);
    }
    struct statvfs room {};
    ASSERT_EQ(statvfs(disk.dir.c_str(), &room), 0);
    ASSERT_GT(room.f_bavail, 7u);
    gateway.tree.write(gateway.queue + "/FILLER", std::string((room.f_bavail - 7) * room.f_frsize, 'f'));

    // One worker: the jobs are written in the messages' order, so the disk fills at the third.
    run_result result = gateway.run(john_smith, "1");
    EXPECT_EQ(result.status, 20) << result.output;
    EXPECT_FALSE(messages_left(gateway).empty()) << "the disk was meant to fill up";
    EXPECT_LT(messages_left(gateway).size(), 3u) << "no job was completed before the disk was full";
    expect_failed_run_kept_everything(gateway, sent, {"FILLER", "sequence.seq"}, body_lines);
    EXPECT_NE(gateway.log().find("Unable to write"), std::string::npos) << gateway.log();
}

// A gateway directory in which the messages cannot be deleted: every run would send them again,
// so none is sent, and the run says why.
TEST(OutboundConversion, UndeletableMessagesAreRefusedAtTheStart) {
    outbound_tree gateway;
    const std::map<std::string, std::string> sent = {{"A.TXT", "bob@a.example"},
                                                     {"B.TXT", "carol@b.example"}};
    for (const auto& [name, recipient] : sent)
        gateway.tree.write("GW/" + name, plain_message(recipient));
    test_mount read_only{gateway.tree.path("GW")};
    if (geteuid() == 0) {
        // Permissions do not stop root: a read-only view of the directory does.
        read_only.mounted =
            mount(read_only.dir.c_str(), read_only.dir.c_str(), nullptr, MS_BIND, nullptr) == 0;
        if (!read_only.mounted)
            GTEST_SKIP() << "cannot bind-mount: " << std::strerror(errno);
        ASSERT_EQ(mount(nullptr, read_only.dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
                  0)
            << std::strerror(errno);
    } else {
        ASSERT_EQ(chmod(read_only.dir.c_str(), 0555), 0);
    }
    run_result result = gateway.run();
    EXPECT_EQ(result.status, 20) << result.errors;
    EXPECT_TRUE(gateway.queue_names().empty());
    for (const auto& [name, recipient] : sent)
        EXPECT_EQ(gateway.tree.read("GW/" + name), plain_message(recipient)) << name;
    EXPECT_EQ(gateway.log(), log_head + crlf("pmtoka: Unable to delete messages from GW (no permission to "
                                             "change it), nothing sent\n"));
    if (geteuid() != 0)
        chmod(read_only.dir.c_str(), 0755);
}
#endif

} // namespace

// ---------------------------------------------------------------------------------------------
// What an interrupted run leaves: jobs under their locks, routing files under hidden names, and
// the record of what was flushed. The next run finishes or takes back each job.

#ifdef _WIN32
std::wstring wide_path(const std::string& path) {
    std::wstring wide(path.size(), L'\0');
    wide.resize(static_cast<std::size_t>(MultiByteToWideChar(
        CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(), static_cast<int>(path.size()))));
    return wide;
}
#endif

// How the record names a file: its file system's id, inode, birth, size and times.
#ifdef _WIN32
// There: the volume's serial number, the file index, no birth time (anyone may set the creation
// time), the size, the last write and the change time (the last write where there is none).
std::string identity_of(const std::string& path) {
    HANDLE file = CreateFileW(wide_path(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    bool known = file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info) &&
                 GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    if (!known)
        return "<cannot stat " + path + ">";
    auto ns = [](long long filetime) { return std::to_string((filetime - 116444736000000000LL) * 100); };
    long long written = static_cast<long long>(info.ftLastWriteTime.dwHighDateTime) << 32 |
                        info.ftLastWriteTime.dwLowDateTime;
    unsigned long long index =
        static_cast<unsigned long long>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    unsigned long long size = static_cast<unsigned long long>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    return std::to_string(info.dwVolumeSerialNumber) + " " + std::to_string(index) + " 0 " +
           std::to_string(size) + " " + ns(written) + " " +
           ns(basic.ChangeTime.QuadPart != 0 ? basic.ChangeTime.QuadPart : written);
}
#else
std::string identity_of(const std::string& path) {
    struct statx info {};
    struct statfs volume {};
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &info) != 0 ||
        statfs(path.c_str(), &volume) != 0)
        return "<cannot stat " + path + ">";
    int halves[2];
    std::memcpy(halves, &volume.f_fsid, sizeof halves);
    unsigned long long fsid = (static_cast<unsigned long long>(static_cast<unsigned>(halves[0])) << 32) |
                              static_cast<unsigned>(halves[1]);
    auto ns = [](const statx_timestamp& t) {
        return std::to_string(static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec);
    };
    return std::to_string(fsid) + " " + std::to_string(info.stx_ino) + " " +
           ((info.stx_mask & STATX_BTIME) != 0 ? ns(info.stx_btime) : "0") + " " +
           std::to_string(info.stx_size) + " " + ns(info.stx_mtime) + " " + ns(info.stx_ctime);
}
#endif

// A run after the machine booted again: every file here was last changed before the boot.
std::map<std::string, std::string> after_a_reboot() {
    return {{"GATEWAY_BOOT_ID", "next-boot"},
            {"GATEWAY_BOOT_TIME", std::to_string(static_cast<long long>(time(nullptr)) + 10)},
            {"GATEWAY_INSTANT_PAUSE", "1"}};
}

struct left_job_case {
    std::string name;
    bool lock_ours;     // the lock names a pmtoka process that is gone; else it is empty
    bool temp;          // our hidden routing file of job 5 is there
    bool work;          // 5.wrk is there
    std::string record; // "", "unsynced" or "synced": what the record says of job 5's message
    bool rebooted;      // the machine booted since the files were written
    bool message_goes;  // the next run deletes the message rather than sending it again
    std::string said;   // the next run says
    bool job_stays;     // job 5 ends up complete and unlocked (for the mailer)
};

void PrintTo(const left_job_case& c, std::ostream* out) {
    *out << c.name;
}

class OutboundLeftJobs : public testing::TestWithParam<left_job_case> {};

TEST_P(OutboundLeftJobs, NextRunFinishesOrTakesBackEachJob) {
    const left_job_case& c = GetParam();
    outbound_tree gateway;
    const std::string recipient = recipient_number(1);
    gateway.tree.write("GW/A.TXT", plain_message(recipient));
    gateway.tree.write(gateway.queue + "/sequence.seq", "5\n");
    long pid = ended_process();
    gateway.tree.write(gateway.queue + "/5.lck", c.lock_ours ? "pmtoka " + std::to_string(pid) + "\n" : "");
    gateway.tree.write(gateway.queue + "/5.txt", plain_job_text(5, recipient));
    const std::string temp = ".pmtoka-" + std::to_string(pid) + "-5.wrk";
    if (c.temp)
        gateway.tree.write(gateway.queue + "/" + temp, work_text(recipient));
    if (c.work)
        gateway.tree.write(gateway.queue + "/5.wrk", work_text(recipient));
    if (!c.record.empty())
        gateway.tree.write("GW/.pmtoka.progress", "pmtoka progress\nboot earlier\nsent " +
                                                      identity_of(gateway.tree.path("GW/A.TXT")) +
                                                      " 5 A.TXT\n" +
                                                      (c.record == "synced" ? "synced\n" : ""));

    run_result result =
        gateway.run_planned("-", c.rebooted ? after_a_reboot() : std::map<std::string, std::string>{});
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_NE(result.errors.find(c.said), std::string::npos) << result.errors;
    EXPECT_FALSE(gateway.tree.exists("GW/A.TXT"));
    EXPECT_FALSE(gateway.tree.exists("GW/.pmtoka.progress"));
    std::vector<int> jobs = {};
    if (c.job_stays)
        jobs.push_back(5);
    if (!c.message_goes)
        jobs.push_back(6); // sent again under the next number the counter gives
    EXPECT_EQ(gateway.queue_names(), job_names(jobs, {"sequence.seq"}));
    std::vector<std::string> recipients = job_recipients(gateway, jobs);
    EXPECT_EQ(recipients, std::vector<std::string>(jobs.size(), recipient));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutboundLeftJobs,
    testing::Values(
        // Flushed and recorded, interrupted before the routing file got its name.
        left_job_case{"synced_routing_file_not_named", true, true, false, "synced", false, true,
                      "Handing over job 5, left locked by an earlier run", true},
        // ... and after its name, before its lock went.
        left_job_case{"synced_lock_not_removed", true, false, true, "synced", false, true,
                      "Handing over job 5, left locked by an earlier run", true},
        // A power cut lost the lock's content but kept its name: our hidden file tells it is ours.
        left_job_case{"synced_empty_lock_after_a_power_cut", false, true, false, "synced", true, true,
                      "Handing over job 5", true},
        // Written, never flushed: the job is taken back and the message sent again.
        left_job_case{"unsynced", true, true, false, "unsynced", false, false,
                      "Taking back job 5, left unfinished by an earlier run", false},
        left_job_case{"no_record", true, true, false, "", false, false,
                      "Taking back job 5, left unfinished by an earlier run", false},
        left_job_case{"empty_lock_from_before_the_boot_beside_our_file", false, true, false, "", true, false,
                      "Taking back job 5, left unfinished by an earlier run", false}),
    case_name<left_job_case>);

// The mailer's own job under an empty lock: left alone while the machine runs (the mailer may be
// sending it), its lock broken once it is from before the boot; the job itself is never touched.
TEST(OutboundLeftJobs, MailersEmptyLockIsOnlyBrokenAfterAReboot) {
    for (bool rebooted : {false, true}) {
        SCOPED_TRACE(rebooted ? "after a reboot" : "same boot");
        outbound_tree gateway;
        gateway.tree.write("GW/A.TXT", plain_message(recipient_number(1)));
        gateway.tree.write(gateway.queue + "/7.lck", "");
        gateway.tree.write(gateway.queue + "/7.txt", "the mailer's job\n");
        gateway.tree.write(gateway.queue + "/7.wrk", "x.example\nme@pc1\nyou@x.example\n");
        run_result result =
            gateway.run_planned("-", rebooted ? after_a_reboot() : std::map<std::string, std::string>{});
        EXPECT_EQ(result.status, 0) << result.errors;
        EXPECT_EQ(gateway.in_queue("7.txt"), "the mailer's job\n");
        EXPECT_EQ(gateway.in_queue("7.wrk"), "x.example\nme@pc1\nyou@x.example\n");
        EXPECT_EQ(gateway.tree.exists(gateway.queue + "/7.lck"), !rebooted);
        job_recipients(gateway, {1});
    }
}

// After a reboot a job text alone (no routing file, lock or hidden routing file: what a power cut
// left of a job never handed over) is removed; the mailer's complete jobs beside it, whichever the
// listing shows first, are never touched.
TEST(OutboundLeftJobs, LoneJobTextFromBeforeTheBootGoesCompleteJobsStay) {
    outbound_tree gateway;
    gateway.tree.write("GW/A.TXT", plain_message(recipient_number(1)));
    for (int job = 20; job < 60; ++job) {
        std::string stem = gateway.queue + "/" + std::to_string(job);
        gateway.tree.write(stem + ".txt", "the mailer's job " + std::to_string(job) + "\n");
        if (job % 10 != 3)
            gateway.tree.write(stem + ".wrk", "x.example\nme@pc1\nyou@x.example\n");
    }
    run_result result = gateway.run_planned("-", after_a_reboot());
    EXPECT_EQ(result.status, 0) << result.errors;
    for (int job = 20; job < 60; ++job) {
        std::string stem = gateway.queue + "/" + std::to_string(job);
        EXPECT_EQ(gateway.tree.exists(stem + ".txt"), job % 10 != 3) << job;
        if (job % 10 != 3) {
            EXPECT_EQ(gateway.in_queue(std::to_string(job) + ".txt"),
                      "the mailer's job " + std::to_string(job) + "\n");
        }
    }
    job_recipients(gateway, {1});
}

// A power cut at every point of a run: after it (a new boot) the next run leaves every message
// exactly once in the queue or in the gateway directory, and no routing file is ever named before
// its job is on disk (no job file empty or short).
TEST(OutboundLeftJobs, PowerCutAtAnyPointLosesNothingAndNamesNothingUnflushed) {
    auto lay_out = [](outbound_tree& gateway) {
        for (int i = 1; i <= 3; ++i)
            gateway.tree.write("GW/M" + std::to_string(i) + ".TXT", plain_message(recipient_number(i)));
    };
    auto cut_once = [&](long k) {
        outbound_tree gateway;
        lay_out(gateway);
        gateway.run_planned(std::to_string(k) + ":power", {{"GATEWAY_INSTANT_PAUSE", "1"}});
        // What the mailer could take now: every named, unlocked job whole.
        std::vector<std::string> names = gateway.queue_names();
        for (const std::string& name : names) {
            std::string stem = name.substr(0, name.find('.'));
            if (name == stem + ".wrk" && !gateway.tree.exists(gateway.queue + "/" + stem + ".lck"))
                job_recipients(gateway, {std::stoi(stem)});
        }
        run_result next = gateway.run_planned("-", after_a_reboot());
        EXPECT_TRUE(next.status == 0 || next.status == 15) << next.errors;
        std::map<std::string, int> held;
        for (const std::string& name : gateway.queue_names()) {
            EXPECT_TRUE(name == "sequence.seq" || (name[0] != '.' && name.find(".lck") == std::string::npos))
                << "left in the queue: " << name;
            std::string stem = name.substr(0, name.find('.'));
            if (name == stem + ".wrk")
                for (const std::string& recipient : job_recipients(gateway, {std::stoi(stem)}))
                    ++held[recipient];
        }
        for (const std::string& name : messages_left(gateway))
            ++held[recipient_number(name[1] - '0')];
        for (int i = 1; i <= 3; ++i) {
            // A power cut undoes a deletion not yet flushed; the model brings the file back as a
            // new file, which the record cannot tell from a new message: at most a double.
            EXPECT_GE(held[recipient_number(i)], 1) << recipient_number(i) << " lost";
            EXPECT_LE(held[recipient_number(i)], 2) << recipient_number(i);
        }
    };
    long operations = 0;
    {
        outbound_tree clean;
        lay_out(clean);
        run_result counted = clean.run_planned("-", {{"GATEWAY_INSTANT_PAUSE", "1"}});
        ASSERT_EQ(counted.status, 0) << counted.errors;
        operations = counted.operations;
    }
    std::atomic<long> next_cut{1};
    auto cut_and_recover = [&] {
        for (long k = next_cut++; k <= operations + 1; k = next_cut++) {
            SCOPED_TRACE("power cut at operation " + std::to_string(k));
            cut_once(k);
        }
    };
    std::vector<std::thread> workers;
    for (int i = 0; i < 8; ++i)
        workers.emplace_back(cut_and_recover);
    for (std::thread& worker : workers)
        worker.join();
}

// ---------------------------------------------------------------------------------------------
// Whatever the record holds, the run neither crashes nor deletes a message it did not queue.

struct record_case {
    std::string name;
    // Plants the record of GW (the message GW/A.TXT is there).
    std::function<void(const outbound_tree&)> plant;
    int status;
    enum { sent, deleted, untouched } message; // what becomes of GW/A.TXT
    std::string said;
};

void PrintTo(const record_case& c, std::ostream* out) {
    *out << c.name;
}

class OutboundRecord : public testing::TestWithParam<record_case> {};

TEST_P(OutboundRecord, AnyContentIsUsedIgnoredOrRefusedWithAText) {
    const record_case& c = GetParam();
    outbound_tree gateway;
    const std::string message = plain_message(recipient_number(1));
    gateway.tree.write("GW/A.TXT", message);
    c.plant(gateway);
    if (testing::Test::IsSkipped() || testing::Test::HasFatalFailure())
        return;
    run_result result = gateway.run_planned("-", {{"GATEWAY_INSTANT_PAUSE", "1"}});
    EXPECT_EQ(result.status, c.status) << result.errors;
    EXPECT_NE(result.errors.find(c.said), std::string::npos) << result.errors;
    switch (c.message) {
    case record_case::sent:
        EXPECT_FALSE(gateway.tree.exists("GW/A.TXT"));
        job_recipients(gateway, {1});
        EXPECT_EQ(gateway.queue_names(), job_names({1}, {"sequence.seq"}));
        break;
    case record_case::deleted:
        EXPECT_FALSE(gateway.tree.exists("GW/A.TXT"));
        EXPECT_EQ(gateway.queue_names(), std::vector<std::string>{});
        break;
    case record_case::untouched:
        EXPECT_EQ(gateway.tree.read("GW/A.TXT"), message);
        EXPECT_EQ(gateway.queue_names(), std::vector<std::string>{});
        break;
    }
}

std::string synced_record(const outbound_tree& gateway, const std::string& jobs,
                          const std::string& identity = "") {
    return "pmtoka progress\nboot earlier\nsent " +
           (identity.empty() ? identity_of(gateway.tree.path("GW/A.TXT")) : identity) + " " + jobs +
           " A.TXT\nsynced\n";
}

std::vector<record_case> record_cases() {
    auto plant = [](std::function<std::string(const outbound_tree&)> text) {
        return [text](const outbound_tree& gateway) {
            gateway.tree.write("GW/.pmtoka.progress", text(gateway));
        };
    };
    const std::string passed_over = "holds lines that are not whole entries, passed over";
    return {
        // Its jobs were handed over and the mailer has sent them: the message goes, nothing is sent.
        {"synced_entry", plant([](const outbound_tree& g) { return synced_record(g, "5"); }), 0,
         record_case::deleted,
         "GW" + host_separator + "A.TXT was queued as job 5 by an earlier run, deleted now"},
        {"twenty_digit_job",
         plant([](const outbound_tree& g) { return synced_record(g, "12345678901234567890"); }), 0,
         record_case::sent, passed_over},
        {"twenty_digit_inode", plant([](const outbound_tree& g) {
             return synced_record(g, "5", "1 123456789012345678901 0 1 2 3");
         }),
         0, record_case::sent, passed_over},
        {"empty_job_list", plant([](const outbound_tree& g) { return synced_record(g, "5,,6"); }), 0,
         record_case::sent, passed_over},
        {"cut_short", plant([](const outbound_tree& g) {
             std::string text = synced_record(g, "5");
             return text.substr(0, text.size() - 20);
         }),
         0, record_case::sent, passed_over},
        {"garbage",
         plant([](const outbound_tree&) { return std::string("\x7f\x45LF\0\0\xff\n\nsynced\n", 16); }), 0,
         record_case::sent, ""},
        {"not_synced", plant([](const outbound_tree& g) {
             std::string text = synced_record(g, "5");
             return text.substr(0, text.size() - 7);
         }),
         0, record_case::sent, ""},
        {"job_taken_back_later",
         plant([](const outbound_tree& g) { return synced_record(g, "5") + "back 5\n"; }), 0,
         record_case::sent, ""},
        // The identity of another file (or of the message before it was written again).
        {"another_files_identity", plant([](const outbound_tree& g) {
             return synced_record(g, "5", identity_of(g.tree.path("C/autoexec.net")));
         }),
         0, record_case::sent, ""},
#ifndef _WIN32 // owners
        {"another_accounts_record",
         [](const outbound_tree& g) {
             g.tree.write("GW/.pmtoka.progress", synced_record(g, "5"));
             if (geteuid() != 0)
                 GTEST_SKIP() << "giving a file to another account needs root";
             ASSERT_EQ(chown(g.tree.path("GW/.pmtoka.progress").c_str(), 4321, 4321), 0);
         },
         0, record_case::sent, "belongs to another account (user 4321), ignored"},
#endif
        // A sparse 8 GB file: refused by its size, never read.
        {"huge",
         [](const outbound_tree& g) {
             g.tree.write("GW/.pmtoka.progress", synced_record(g, "5"));
#ifdef _WIN32
             // Sparse there too: NTFS would otherwise set aside the whole size on the disk.
             HANDLE file = CreateFileW(wide_path(g.tree.path("GW/.pmtoka.progress")).c_str(), GENERIC_WRITE,
                                       0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
             ASSERT_NE(file, INVALID_HANDLE_VALUE);
             DWORD returned = 0;
             DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
             CloseHandle(file);
#endif
             std::filesystem::resize_file(g.tree.path("GW/.pmtoka.progress"), 8ULL << 30);
         },
         0, record_case::sent, "is too big (8589934592 bytes), ignored"},
        {"a_directory", [](const outbound_tree& g) { g.tree.make_dir("GW/.pmtoka.progress"); }, 20,
         record_case::untouched, "GW" + host_separator + ".pmtoka.progress is a directory, nothing sent"},
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, OutboundRecord, testing::ValuesIn(record_cases()), case_name<record_case>);

// ---------------------------------------------------------------------------------------------
// The counter and the jobs are for the mailer's account: the counter we replace keeps its owner,
// group and mode, is never written through a second name, and a job file is the queue
// directory's group's (as root: its owner's too).

#ifndef _WIN32 // owners, groups and modes
struct file_facts {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;
    nlink_t links = 0;
    ino_t inode = 0;
};

file_facts facts_of(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0)
        return {};
    return {info.st_uid, info.st_gid, info.st_mode & 07777, info.st_nlink, info.st_ino};
}

// Runs pmtoka as the unprivileged account `nobody` (the tree opened to it).
run_result run_as_nobody(const outbound_tree& gateway) {
    for (const std::string dir : {"", "C", "C/SPOOL", "C/SPOOL/MQUEUE", "GW"})
        chmod(gateway.tree.path(dir).c_str(), 0777);
    for (const std::string& name : gateway.tree.list("GW"))
        if (name[0] != '.') // the messages, not the record
            chmod(gateway.tree.path("GW/" + name).c_str(), 0644);
    return run_program(
        "/usr/bin/setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", PMTOKA_PATH, "JOHN", "John Smith"},
        gateway.tree.root, {{"KA9Q", gateway.queue}, {"GW", "GW"}, {"PMTOKA_SETTLE", "0"}});
}

TEST(OutboundFiles, ReplacedCounterKeepsOwnerGroupAndMode) {
    if (geteuid() != 0)
        GTEST_SKIP() << "giving files to other accounts needs root";
    outbound_tree gateway;
    const std::string counter = gateway.tree.path(gateway.queue + "/sequence.seq");
    gateway.tree.write(gateway.queue + "/sequence.seq", "1");
    ASSERT_EQ(chown(counter.c_str(), 4321, 4322), 0);
    ASSERT_EQ(chmod(counter.c_str(), 0640), 0);
    file_facts before = facts_of(counter);
    gateway.tree.write("GW/A.TXT", plain_message(recipient_number(1)));
    run_result result = gateway.run();
    EXPECT_EQ(result.status, 0) << result.errors;
    file_facts after = facts_of(counter);
    EXPECT_EQ(after.owner, 4321u);
    EXPECT_EQ(after.group, 4322u);
    EXPECT_EQ(after.mode, 0640u);
    EXPECT_NE(after.inode, before.inode) << "replaced, not written in place";
    EXPECT_EQ(gateway.in_queue("sequence.seq"), "2\n");
}

// A new counter and the jobs, made as root in the service account's queue: that account's.
TEST(OutboundFiles, RunAsRootLeavesFilesToTheQueueDirectorysOwner) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    mode_t saved = umask(022);
    outbound_tree gateway;
    ASSERT_EQ(chown(gateway.tree.path(gateway.queue).c_str(), 4321, 4322), 0);
    gateway.tree.write("GW/A.TXT", plain_message(recipient_number(1)));
    ASSERT_EQ(chmod(gateway.tree.path("GW/A.TXT").c_str(), 0600), 0); // others may not read it
    run_result result = gateway.run();
    umask(saved);
    EXPECT_EQ(result.status, 0) << result.errors;
    for (const char* name : {"sequence.seq", "1.txt", "1.wrk"}) {
        file_facts facts = facts_of(gateway.tree.path(gateway.queue + "/" + name));
        EXPECT_EQ(facts.owner, 4321u) << name;
        EXPECT_EQ(facts.group, 4322u) << name;
        EXPECT_EQ(facts.mode, 0660u) << name << ": the mailer's account reads it whatever the umask";
    }
}

#endif

TEST(OutboundFiles, CounterWithASecondNameIsNeverWrittenThrough) {
    outbound_tree gateway;
    gateway.tree.make_dir("OUTSIDE");
    gateway.tree.write("OUTSIDE/target", "1");
    std::filesystem::create_hard_link(gateway.tree.path("OUTSIDE/target"),
                                      gateway.tree.path(gateway.queue + "/sequence.seq"));
    gateway.tree.write("GW/A.TXT", plain_message(recipient_number(1)));
    run_result result = gateway.run();
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(gateway.tree.read("OUTSIDE/target"), "1");
    EXPECT_EQ(gateway.in_queue("sequence.seq"), "2\n");
    EXPECT_EQ(std::filesystem::hard_link_count(gateway.tree.path(gateway.queue + "/sequence.seq")), 1u);
}

#ifndef _WIN32 // another account

// Another account's counter cannot be replaced keeping its owner: it is written in place (the
// number, a line feed, the rest cut off); with a second name it is refused.
TEST(OutboundFiles, AnotherAccountsCounterIsWrittenInPlaceOrRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run as another account";
    {
        outbound_tree gateway;
        const std::string counter = gateway.tree.path(gateway.queue + "/sequence.seq");
        gateway.tree.write(gateway.queue + "/sequence.seq", "41\nstale bytes");
        ASSERT_EQ(chmod(counter.c_str(), 0666), 0);
        file_facts before = facts_of(counter);
        gateway.tree.write("GW/A.TXT", plain_message(recipient_number(1)));
        run_result result = run_as_nobody(gateway);
        EXPECT_EQ(result.status, 0) << result.errors;
        file_facts after = facts_of(counter);
        EXPECT_EQ(after.inode, before.inode);
        EXPECT_EQ(after.owner, 0u);
        EXPECT_EQ(gateway.in_queue("sequence.seq"), "42\n");
        job_recipients(gateway, {42});
    }
    {
        outbound_tree gateway;
        const std::string counter = gateway.tree.path(gateway.queue + "/sequence.seq");
        gateway.tree.write(gateway.queue + "/sequence.seq", "41");
        ASSERT_EQ(chmod(counter.c_str(), 0666), 0);
        ASSERT_EQ(link(counter.c_str(), gateway.tree.path("C/other-name").c_str()), 0);
        const std::string message = plain_message(recipient_number(1));
        gateway.tree.write("GW/A.TXT", message);
        run_result result = run_as_nobody(gateway);
        EXPECT_EQ(result.status, 20) << result.errors;
        EXPECT_NE(result.errors.find("Unable to write C/SPOOL/MQUEUE/sequence.seq: Too many links"),
                  std::string::npos)
            << result.errors;
        EXPECT_EQ(gateway.tree.read("C/other-name"), "41");
        EXPECT_EQ(gateway.tree.read("GW/A.TXT"), message);
        for (const std::string& name : gateway.queue_names())
            EXPECT_EQ(name, "sequence.seq") << "no job, lock or temporary left";
    }
}

#endif

#ifdef _WIN32 // the read-only attribute
// Windows removes no file that has the read-only attribute (a message copied from a CD, say),
// where POSIX asks only the directory: such a message is sent and deleted all the same. Left,
// it would be sent again once the attribute went (which moves its change time).
TEST(OutboundConversion, MessageWithTheReadOnlyAttributeIsSentAndDeleted) {
    outbound_tree gateway;
    gateway.tree.write("GW/A.TXT", plain_message(recipient_number(1)));
    ASSERT_TRUE(
        SetFileAttributesW(wide_path(gateway.tree.path("GW/A.TXT")).c_str(), FILE_ATTRIBUTE_READONLY));
    run_result result = gateway.run();
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(gateway.queue_names(), job_names({1}, {"sequence.seq"}));
    job_recipients(gateway, {1});
    EXPECT_EQ(gateway.tree.list("GW"), with_directory_lock({}));
}
#endif

// A refused address is quoted with at most 80 of its bytes, however long it is.
TEST(OutboundConversion, RefusalQuotesAtMost80BytesOfTheAddress) {
    outbound_tree gateway;
    const std::string message = to_line("bob@" + std::string(100000, 'x') + " more words\n") + "\nbody\n";
    gateway.tree.write("GW/A.TXT", message);
    run_result result = gateway.run();
    EXPECT_EQ(result.status, 21) << result.output;
    EXPECT_EQ(gateway.tree.read("GW.held/A.TXT"), message);
    std::string log = gateway.log();
    EXPECT_LT(log.size(), 600u) << log.substr(0, 600);
    EXPECT_NE(log.find("bob@" + std::string(76, 'x') + "..."), std::string::npos) << log.substr(0, 600);
}

#ifndef _WIN32 // a limit of open files (Windows has none this low)
// A message to more hosts than the usual limit of open files (1024) allows at once.
TEST(OutboundConversion, MessageToMoreHostsThanOpenFilesBecomesAllItsJobs) {
    outbound_tree gateway;
    const int hosts = 1100;
    std::string to = "To: ";
    for (int i = 0; i < hosts; ++i)
        to += (i > 0 ? ",\n " : "") + recipient_number(i);
    gateway.tree.write("GW/A.TXT", to + "\nSubject: many\n\nbody\n");
    run_result result =
        run_program("/bin/sh", {"-c", "ulimit -n 1024 && exec " + std::string(PMTOKA_PATH) + " JOHN"},
                    gateway.tree.root, {{"KA9Q", gateway.queue}, {"GW", "GW"}}, 120);
    EXPECT_EQ(result.status, 0) << result.errors.substr(0, 2000);
    EXPECT_EQ(gateway.queue_names().size(), 2u * hosts + 1);
    EXPECT_TRUE(gateway.tree.list("GW").empty());
}
#endif

// The original NOS rewrites its counter in place: an empty one is looked at once more, after a
// short pause, before it counts as no number used.
TEST(OutboundFiles, EmptyCounterIsReadAgainBeforeItCounts) {
    outbound_tree gateway;
    gateway.tree.write(gateway.queue + "/sequence.seq", "");
    gateway.tree.write("GW/A.TXT", plain_message(recipient_number(1)));
    run_result result = gateway.run_planned("-", {{"GATEWAY_INSTANT_PAUSE", "1"}});
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_GE(result.paused_ms, 20);
    job_recipients(gateway, {1});
    EXPECT_EQ(gateway.in_queue("sequence.seq"), "1\n");
}

#ifndef _WIN32 // a limit of open files, owners and other accounts, to the end of the file
// Run out of descriptors, the run says so in the system's words, and loses nothing.
TEST(OutboundConversion, TooManyOpenFilesIsSaidAsSuch) {
    for (int limit : {7, 8}) {
        SCOPED_TRACE("open files limit " + std::to_string(limit));
        outbound_tree gateway;
        const std::string message = plain_message(recipient_number(1));
        gateway.tree.write("GW/A.TXT", message);
        run_result result = run_program(
            "/bin/sh",
            {"-c", "ulimit -n " + std::to_string(limit) + " && exec " + std::string(PMTOKA_PATH) + " JOHN"},
            // One worker: the sanitizers' runtime needs descriptors of its own to check a thread
            // as it starts, and finds none left under this limit.
            gateway.tree.root, {{"KA9Q", gateway.queue}, {"GW", "GW"}, {"GATEWAY_WORKERS", "1"}});
        EXPECT_TRUE(result.status == 20 || result.status == 21) << result.errors;
        EXPECT_NE(result.errors.find(": Too many open files"), std::string::npos) << result.errors;
        EXPECT_EQ(gateway.tree.read("GW/A.TXT"), message);
        for (const std::string& name : gateway.queue_names())
            EXPECT_EQ(name, "sequence.seq") << "no job, lock or temporary left";
    }
}

// A root run that dies holding a lock leaves it to the queue's owner, whose next run can read it:
// the lock is given away before it is linked into place.
TEST(OutboundFiles, LockLeftByARootRunIsTheQueueOwners) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    std::set<std::string> given; // "sequence.lck" and "job" once each is found the queue owner's
    std::vector<std::string> roots;
    for (long k = 10; k < 200; ++k) {
        outbound_tree gateway;
        ASSERT_EQ(chown(gateway.tree.path(gateway.queue).c_str(), 4321, 4322), 0);
        gateway.tree.write("GW/A.TXT", plain_message(recipient_number(1)));
        gateway.run_planned(std::to_string(k) + ":crash", {{"GATEWAY_INSTANT_PAUSE", "1"}});
        for (const std::string& name : gateway.queue_names()) {
            if (name.size() < 4 || name.substr(name.size() - 4) != ".lck")
                continue;
            file_facts facts = facts_of(gateway.tree.path(gateway.queue + "/" + name));
            if (facts.owner == 4321 && facts.group == 4322)
                given.insert(name == "sequence.lck" ? name : "job");
            else
                roots.push_back(name + " at " + std::to_string(k));
        }
    }
    EXPECT_EQ(given.size(), 2u) << "no crash left a job lock and a counter lock given away";
    EXPECT_TRUE(roots.empty()) << testing::PrintToString(roots);
}

// A record this account cannot read (left 0600 by a run as root): without it the run could not
// tell what was handed over already, so it sends nothing.
TEST(OutboundRecord, RecordThatCannotBeReadStopsTheRunBeforeAnythingIsSent) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run as another account";
    outbound_tree gateway;
    const std::string message = plain_message(recipient_number(1));
    gateway.tree.write("GW/A.TXT", message);
    gateway.tree.write("GW/.pmtoka.progress", synced_record(gateway, "5"));
    ASSERT_EQ(chmod(gateway.tree.path("GW/.pmtoka.progress").c_str(), 0600), 0);
    run_result result = run_as_nobody(gateway);
    EXPECT_EQ(result.status, 20) << result.errors;
    EXPECT_NE(result.errors.find("pmtoka: The record of queued messages GW/.pmtoka.progress cannot be read: "
                                 "Permission denied, nothing sent"),
              std::string::npos)
        << result.errors;
    EXPECT_EQ(gateway.tree.read("GW/A.TXT"), message);
    EXPECT_EQ(gateway.queue_names(), std::vector<std::string>{});
}
#endif
