// How both gateways behave as Unix tools: their options, the lines on standard error where there
// is no window (and none for an idle run), and their one line per run in the system log.
#include "tree_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

using environment = std::map<std::string, std::string>;

const char message_text[] = "From: someone\r\n"
                            "To:           fred@far.example\r\n"
                            "\r\n"
                            "body\r\n";

// Both programs' trees in one: C/autoexec.net naming pc1, the queue, the gateway directory GW
// with one message, John's mailbox with two messages and his new-mail directory.
struct gateway_tree : tree_fixture {
    // The base constructor has already made the root directory, so these relative names land
    // inside it. Several tests take one piece away again to provoke a failure: without PMAIL/JOHN
    // katopm ends with 20, without C/autoexec.net pmtoka ends with 18. The mailbox has bare "\n"
    // line ends and two "From " lines, which katopm delivers as 1.CNM and 2.CNM.
    gateway_tree() {
        write("C/autoexec.net", "hostname pc1\r\n");
        make_dir("C/SPOOL/MQUEUE");
        write("GW/A.TXT", message_text);
        write("C/SPOOL/MAIL/JOHN.TXT", "From a\nx\nFrom b\ny\n");
        make_dir("PMAIL/JOHN");
    }
    // The directories are given relative to the root, which works because the programs are started
    // there. The reports then hold names such as C/SPOOL/MQUEUE/1.txt and can be compared with
    // literal text, whatever the temporary directory is called. The log file is given by its full
    // path.
    environment env() const {
        return {{"KA9Q", "C/SPOOL/MQUEUE"},
                {"GW", "GW"},
                {"PMAIL", "PMAIL"},
                {"GATEWAY_SYSLOG_FILE", path("syslog")}};
    }
    run_result run(const char* program, const std::vector<std::string>& args) const {
        return run_program(program, args, root, env());
    }
    // The default argument applies only when the call passes nothing at all. A call with {} passes
    // an empty list, which is how a run without a user name is made.
    run_result pmtoka(const std::vector<std::string>& args = {"JOHN"}) const {
        return run(PMTOKA_PATH, args);
    }
    run_result katopm(const std::vector<std::string>& args = {"JOHN"}) const {
        return run(KATOPM_PATH, args);
    }
    // The system log lines, the process ids taken out: "mail.info pmtoka: user=...".
    std::vector<std::string> syslog() const {
        std::vector<std::string> lines;
        // A log file that was never written reads as empty text and gives an empty list, so a test
        // can ask for "nothing logged" with empty().
        std::string text = read("syslog").value_or("");
        // Process ids differ from run to run. Replacing "[4711]: " by ": " turns "pmtoka[4711]:
        // user=JOHN" into "pmtoka: user=JOHN", which can be compared exactly and between two runs.
        static const std::regex pid(R"(\[[0-9]+\]: )");
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            // For a last line without a newline, end is npos. The length is then far too large,
            // substr cuts it at the end of the text, and the next statement ends the loop.
            lines.push_back(std::regex_replace(text.substr(start, end - start), pid, ": "));
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }
    // Every file and its bytes, except the system log file.
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> files;
        // Only regular files are recorded, so an empty directory that a run creates or removes
        // does not show. The keys contain the root, which means that two snapshots are comparable
        // only when they come from the same tree. A file that cannot be read makes value() throw,
        // and the test fails instead of passing over it.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
            if (entry.is_regular_file() && entry.path().filename() != "syslog")
                files[entry.path().string()] = read(entry.path().lexically_relative(root).string()).value();
        return files;
    }
};

struct program_case {
    const char* name;
    const char* path;
};
// The option tests loop over this table, because both programs must answer options in the same way
// apart from the name they print.
const program_case programs[] = {{"pmtoka", PMTOKA_PATH}, {"katopm", KATOPM_PATH}};

TEST(Options, UnknownOptionsAreRefusedWithUsageAndTouchNothing) {
    struct option_case {
        std::vector<std::string> args;
        std::string refused;
    };
    // The second member is the argument that the error line must name, which need not be the first
    // one. "JOHN", "-x" shows that options are still recognised after the user name, and "-x",
    // "--", "JOHN" that a later "--" does not excuse what stands before it. A lone "-" and a known
    // option with a value attached are refused as well.
    const option_case cases[] = {
        {{"--verison"}, "--verison"}, {{"-v"}, "-v"},         {{"-"}, "-"},
        {{"--help=x"}, "--help=x"},   {{"JOHN", "-x"}, "-x"}, {{"-x", "--", "JOHN"}, "-x"},
    };
    for (const program_case& program : programs) {
        for (const option_case& c : cases) {
            // All cases share one test, so a failure deep in the loops would not tell which
            // program and argument it belongs to; the trace adds both to the failure message.
            SCOPED_TRACE(std::string(program.name) + " " + c.refused);
            // A new tree for each case keeps whatever one run leaves behind from influencing the
            // next.
            gateway_tree tree;
            auto before = tree.snapshot();
            run_result result = tree.run(program.path, c.args);
            EXPECT_EQ(result.status, 15);
            EXPECT_EQ(result.output, "");
            // rfind with position 0 can match at the very start only, so this is a "begins with"
            // check: 0 when the error line comes first, npos otherwise. The usage text may follow
            // anywhere after it.
            EXPECT_EQ(
                result.errors.rfind(std::string(program.name) + ": unknown option " + c.refused + "\n", 0),
                0u)
                << result.errors;
            EXPECT_NE(result.errors.find("usage: " + std::string(program.name)), std::string::npos);
            EXPECT_EQ(tree.snapshot(), before) << "no run log, nothing converted or delivered";
            EXPECT_TRUE(tree.syslog().empty());
        }
    }
}

TEST(Options, HelpAndVersionAnswerOnStandardOutput) {
    for (const program_case& program : programs) {
        gateway_tree tree;
        auto before = tree.snapshot();
        run_result version = tree.run(program.path, {"--version"});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.output, std::string(program.name) + " " + GATEWAY_VERSION + "\n");
        run_result help = tree.run(program.path, {"--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.output.rfind("usage: " + std::string(program.name), 0), 0u) << help.output;
        // Joining the two texts checks both at once, since the sum is empty only if each part is.
        EXPECT_EQ(help.errors + version.errors, "");
        EXPECT_EQ(tree.snapshot(), before);
        EXPECT_TRUE(tree.syslog().empty());
    }
}

TEST(Options, DoubleDashEndsTheOptions) {
    gateway_tree tree;
    // A user name that looks like an option needs its own mailbox and new-mail directory, since
    // the same name is given to both programs below.
    tree.write("C/SPOOL/MAIL/-X.TXT", "From a\n");
    tree.make_dir("PMAIL/-X");
    // Without "--" the name would be refused, as "-x" is above. Here both arguments are taken
    // literally: "-X" becomes the sender -X@pc1 in the work file, and "-Smith-" appears behind
    // that address in the text file.
    EXPECT_EQ(tree.pmtoka({"--", "-X", "-Smith-"}).status, 0);
    EXPECT_EQ(tree.read("C/SPOOL/MQUEUE/1.wrk"), "far.example\n-X@pc1\nfred@far.example\n");
    EXPECT_NE(tree.read("C/SPOOL/MQUEUE/1.txt").value_or("").find("-X@pc1  -Smith-\n"), std::string::npos);
    EXPECT_EQ(tree.katopm({"--", "-X"}).status, 0);
    // The mailbox line ended in a bare "\n"; the delivered file has "\r\n".
    EXPECT_EQ(tree.read("PMAIL/-X/1.CNM"), "From a\r\n");
}

// Without a terminal every console text, and a failure text that only the run log has, is a line
// on standard error headed by the program's name; an idle run says nothing there.
TEST(StandardError, CarriesTheConsoleTextsWhereThereIsNoWindow) {
    struct error_case {
        const char* name;
        const char* program;
        // A plain function pointer is enough because the lambdas in the table capture nothing;
        // each gets the finished tree as its argument and changes it before the program starts.
        void (*prepare)(const gateway_tree&);
        std::vector<std::string> args;
        int status;
        std::string errors;
    };
    // The texts are compared whole, so both order and wording count. Status 15 stands for two
    // outcomes here, a missing user name and an idle run, and only the text tells them apart: the
    // first complains, the second is silent. A successful katopm run is silent too, while a
    // successful pmtoka run reports its steps.
    const error_case cases[] = {
        {"pmtoka completes",
         PMTOKA_PATH,
         [](const gateway_tree&) {},
         {"JOHN"},
         0,
         "pmtoka: Hostname = pc1\n"
         "pmtoka: First file = A.TXT\n"
         "pmtoka: Sequence file = C/SPOOL/MQUEUE/sequence.seq\n"
         "pmtoka: Sequence name = C/SPOOL/MQUEUE/1.txt\n"
         "pmtoka: Input file = GW/A.TXT, number = 1\n"},
        {"pmtoka without a user name",
         PMTOKA_PATH,
         [](const gateway_tree&) {},
         {},
         15,
         "pmtoka: needs user name.\n"},
        {"pmtoka idle",
         PMTOKA_PATH,
         [](const gateway_tree& t) { std::filesystem::remove(t.path("GW/A.TXT")); },
         {"JOHN"},
         15,
         ""},
        {"pmtoka without autoexec.net",
         PMTOKA_PATH,
         [](const gateway_tree& t) { std::filesystem::remove(t.path("C/autoexec.net")); },
         {"JOHN"},
         18,
         "pmtoka: No start-up file to read the host name from: C/autoexec.net (not found), C/autoexec.nos "
         "(not "
         "found), C/SPOOL/startup.net (not found)\n"},
        {"pmtoka without a host name",
         PMTOKA_PATH,
         [](const gateway_tree& t) { t.write("C/autoexec.net", "ip address 1.2.3.4\r\n"); },
         {"JOHN"},
         18,
         "pmtoka: No hostname command in C/autoexec.net\n"},
        {"pmtoka refuses a message",
         PMTOKA_PATH,
         [](const gateway_tree& t) { t.write("GW/A.TXT", "x\r\n"); },
         {"JOHN"},
         21,
         "pmtoka: Hostname = pc1\n"
         "pmtoka: First file = A.TXT\n"
         "pmtoka: Sequence file = C/SPOOL/MQUEUE/sequence.seq\n"
         "pmtoka: Sequence name = C/SPOOL/MQUEUE/1.txt\n"
         "pmtoka: Input file = GW/A.TXT, number = 1\n"
         "pmtoka: GW/A.TXT has no recipient, held as GW.held/A.TXT, notice in PMAIL/JOHN/HELD1.CNM\n"},
        {"katopm completes", KATOPM_PATH, [](const gateway_tree&) {}, {"JOHN"}, 0, ""},
        {"katopm idle",
         KATOPM_PATH,
         [](const gateway_tree& t) { std::filesystem::remove(t.path("C/SPOOL/MAIL/JOHN.TXT")); },
         {"JOHN"},
         17,
         ""},
        {"katopm without its user's directory",
         KATOPM_PATH,
         [](const gateway_tree& t) { std::filesystem::remove(t.path("PMAIL/JOHN")); },
         {"JOHN"},
         20,
         "katopm: Unable to open PMAIL/JOHN/1.CNM\n"},
        {"katopm with KA9Q unset",
         KATOPM_PATH,
         [](const gateway_tree&) {},
         {"JOHN"},
         16,
         "katopm: Unable to find SPOOL tree.\n"},
    };
    for (const error_case& c : cases) {
        SCOPED_TRACE(c.name);
        gateway_tree tree;
        c.prepare(tree);
        environment env = tree.env();
        // Status 16 doubles as the mark of the case that runs with KA9Q unset. Another case added
        // with status 16 would lose the variable too, whatever its prepare function sets up.
        if (c.status == 16)
            env.erase("KA9Q");
        // Started directly and not through the tree's run(), which would pass the unchanged
        // environment and bring KA9Q back.
        run_result result = run_program(c.program, c.args, tree.root, env);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.errors, c.errors);
    }
}

// --quiet, as the units and the cron lines run them: a run that ends with status 0 (or idle) says
// nothing on standard error, so cron mails nobody; a failed one says what it says without the
// option. The run log and the system log line do not depend on the option.
TEST(StandardError, QuietSaysNothingUnlessTheRunFails) {
    struct quiet_case {
        const char* name;
        const char* program;
        void (*prepare)(const gateway_tree&);
        std::vector<std::string> args;
        int status;
        bool says_something;
    };
    // The option is tried in its long and short form, before and after the user name. The two
    // cases with status 15 differ in what they may say: the missing user name is a failure and is
    // reported, the idle run stays silent.
    const quiet_case cases[] = {
        {"pmtoka sends two messages",
         PMTOKA_PATH,
         [](const gateway_tree& t) { t.write("GW/B.TXT", message_text); },
         {"--quiet", "JOHN"},
         0,
         false},
        {"pmtoka sends, short option after the user name",
         PMTOKA_PATH,
         [](const gateway_tree&) {},
         {"JOHN", "-q"},
         0,
         false},
        {"pmtoka refuses one message of two",
         PMTOKA_PATH,
         [](const gateway_tree& t) { t.write("GW/B.TXT", "x\r\n"); },
         {"--quiet", "JOHN"},
         21,
         true},
        {"pmtoka without autoexec.net",
         PMTOKA_PATH,
         [](const gateway_tree& t) { std::filesystem::remove(t.path("C/autoexec.net")); },
         {"--quiet", "JOHN"},
         18,
         true},
        {"pmtoka without a user name", PMTOKA_PATH, [](const gateway_tree&) {}, {"--quiet"}, 15, true},
        {"pmtoka idle",
         PMTOKA_PATH,
         [](const gateway_tree& t) { std::filesystem::remove(t.path("GW/A.TXT")); },
         {"--quiet", "JOHN"},
         15,
         false},
        {"katopm delivers", KATOPM_PATH, [](const gateway_tree&) {}, {"--quiet", "JOHN"}, 0, false},
        {"katopm without its user's directory",
         KATOPM_PATH,
         [](const gateway_tree& t) { std::filesystem::remove(t.path("PMAIL/JOHN")); },
         {"--quiet", "JOHN"},
         20,
         true},
        {"katopm idle",
         KATOPM_PATH,
         [](const gateway_tree& t) { std::filesystem::remove(t.path("C/SPOOL/MAIL/JOHN.TXT")); },
         {"--quiet", "JOHN"},
         17,
         false},
    };
    for (const quiet_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The comparison run gets the same arguments with the quiet option taken out, in either
        // spelling, so the option is the only difference between the two command lines.
        std::vector<std::string> loud_args;
        for (const std::string& arg : c.args)
            if (arg != "--quiet" && arg != "-q")
                loud_args.push_back(arg);
        gateway_tree loud;
        c.prepare(loud);
        run_result loud_result = loud.run(c.program, loud_args);
        // Each run needs a tree of its own, prepared alike. In a shared one the second run would
        // start from the files the first had left, and its log line would be added to the first
        // one's.
        gateway_tree quiet;
        c.prepare(quiet);
        run_result result = quiet.run(c.program, c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(loud_result.status, c.status);
        EXPECT_EQ(result.output, "");
        if (c.says_something) {
            EXPECT_NE(result.errors, "");
            // The two texts can be equal although the trees have different roots, because the
            // names in them are relative to the directory the programs run in.
            EXPECT_EQ(result.errors, loud_result.errors);
        } else {
            EXPECT_EQ(result.errors, "");
        }
        EXPECT_EQ(quiet.syslog(), loud.syslog());
        // read() gives no value for a missing file, and two missing values compare equal. A case
        // in which the other program never ran therefore passes its log comparison.
        EXPECT_EQ(quiet.read("pmtoka.log"), loud.read("pmtoka.log"));
        EXPECT_EQ(quiet.read("katopm.log"), loud.read("katopm.log"));
    }
}

// A quiet run holds its lines until it ends; a failed run of hundreds of messages (a line each)
// repeats the first 100 and the last 400 of them, and says how many it left out between.
TEST(StandardError, QuietFailedRunOfManyMessagesRepeatsItsFirstAndLastLines) {
    auto prepare = [](const gateway_tree& t) {
        // With the A.TXT that is already in the tree this makes 701 messages to queue, besides the
        // one refused below.
        for (int i = 0; i < 700; ++i)
            t.write("GW/M" + std::to_string(i) + ".TXT", message_text);
        t.write("GW/B.TXT", "x\r\n"); // refused: the run ends with status 21
    };
    auto lines_of = [](const std::string& text) {
        std::vector<std::string> lines;
        // Splits at each "\n" and drops it. A last piece without one still counts as a line: end
        // is then set to the size of the text, so start moves past it and the loop stops.
        for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
            end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            lines.push_back(text.substr(start, end - start));
        }
        return lines;
    };
    gateway_tree loud;
    prepare(loud);
    run_result said = loud.pmtoka({"JOHN"});
    gateway_tree quiet;
    prepare(quiet);
    run_result held = quiet.pmtoka({"--quiet", "JOHN"});
    ASSERT_EQ(said.status, 21);
    ASSERT_EQ(held.status, 21);
    std::vector<std::string> all = lines_of(said.errors);
    // Guards what follows: with fewer than 500 lines the two slices would overlap or leave the
    // vector, and the unsigned subtraction would wrap round to a huge number.
    ASSERT_GT(all.size(), 700u);
    std::vector<std::string> expected(all.begin(), all.begin() + 100);
    // The expectation is built from what the loud run said. If that were 706 lines, the quiet run
    // would have to repeat 100, say "206 more lines left out", and repeat the last 400, 501 lines
    // in all.
    expected.push_back("pmtoka: ... " + std::to_string(all.size() - 500) + " more lines left out ...");
    expected.insert(expected.end(), all.end() - 400, all.end());
    EXPECT_EQ(lines_of(held.errors), expected);
}

TEST(StandardError, ControlCharactersInTextsAreShownAsQuestionMarks) {
    gateway_tree tree;
    // The directory really has a tab in its name. Status 0 shows that the program still opens it
    // under that name; only the text that is shown has "?" in its place.
    std::filesystem::rename(tree.path("GW"), tree.path("G\tW"));
    environment env = tree.env();
    env["GW"] = "G\tW";
    run_result result = run_program(PMTOKA_PATH, {"JOHN"}, tree.root, env);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.errors.find("pmtoka: Input file = G?W/A.TXT, number = 1\n"), std::string::npos)
        << result.errors;
}

// One line a run, facility mail: the user, what was done, what was left and why, the status.
TEST(SystemLog, OneLineForEachKindOfRun) {
    struct log_case {
        const char* name;
        const char* program;
        void (*prepare)(const gateway_tree&);
        int status;
        std::string line;
    };
    // The level follows the outcome: info when the work was done, warning when a message was left
    // behind, err when the run failed, debug when there was nothing to do. The reason in brackets
    // is matched as it stands, and in the last case it comes without the program's name in front.
    // Idle runs, silent on standard error, do give their reason here.
    const log_case cases[] = {
        {"pmtoka queues", PMTOKA_PATH, [](const gateway_tree& t) { t.write("GW/B.TXT", message_text); }, 0,
         "mail.info pmtoka: user=JOHN queued=2 (GW/A.TXT as job 1, GW/B.TXT as job 2) left=0 status=0"},
        {"pmtoka leaves a message", PMTOKA_PATH, [](const gateway_tree& t) { t.write("GW/B.TXT", "x\r\n"); },
         21,
         "mail.warning pmtoka: user=JOHN queued=1 (GW/A.TXT as job 1) left=1 (GW/B.TXT: has no recipient, "
         "held as GW.held/B.TXT) status=21 (pmtoka: GW/B.TXT has no recipient, held as GW.held/B.TXT, notice "
         "in "
         "PMAIL/JOHN/HELD1.CNM)"},
        {"pmtoka idle", PMTOKA_PATH,
         [](const gateway_tree& t) { std::filesystem::remove(t.path("GW/A.TXT")); }, 15,
         "mail.debug pmtoka: user=JOHN queued=0 left=0 status=15 idle (pmtoka: File GW/*.TXT not found, "
         "nothing to process)"},
        {"pmtoka with a mistyped GW", PMTOKA_PATH,
         [](const gateway_tree& t) { std::filesystem::rename(t.path("GW"), t.path("GW2")); }, 16,
         "mail.err pmtoka: user=JOHN queued=0 left=0 status=16 (pmtoka: Unable to find gateway directory "
         "GW: it is not there (No such file or directory))"},
        {"pmtoka without a host name", PMTOKA_PATH,
         [](const gateway_tree& t) { std::filesystem::remove(t.path("C/autoexec.net")); }, 18,
         "mail.err pmtoka: user=JOHN queued=0 left=0 status=18 (pmtoka: No start-up file to read the host "
         "name "
         "from: C/autoexec.net (not found), C/autoexec.nos (not found), C/SPOOL/startup.net (not found))"},
        {"katopm delivers", KATOPM_PATH, [](const gateway_tree&) {}, 0,
         "mail.info katopm: user=JOHN delivered=2 (PMAIL/JOHN/1.CNM, PMAIL/JOHN/2.CNM) left=0 status=0"},
        {"katopm idle", KATOPM_PATH,
         [](const gateway_tree& t) { std::filesystem::remove(t.path("C/SPOOL/MAIL/JOHN.TXT")); }, 17,
         "mail.debug katopm: user=JOHN delivered=0 left=0 status=17 idle (katopm: File C/SPOOL/MAIL/JOHN.TXT "
         "not found, nothing to process)"},
        {"katopm fails", KATOPM_PATH,
         [](const gateway_tree& t) { std::filesystem::remove(t.path("PMAIL/JOHN")); }, 20,
         "mail.err katopm: user=JOHN delivered=0 left=0 status=20 (Unable to open PMAIL/JOHN/1.CNM)"},
    };
    for (const log_case& c : cases) {
        SCOPED_TRACE(c.name);
        gateway_tree tree;
        c.prepare(tree);
        EXPECT_EQ(tree.run(c.program, {"JOHN"}).status, c.status);
        // Comparing with a list of one element also checks that the run logged a single line and
        // no more.
        EXPECT_EQ(tree.syslog(), std::vector<std::string>{c.line});
    }
}

TEST(SystemLog, LongListsAreCutShort) {
    gateway_tree tree;
    // B to K are ten messages, eleven with the A.TXT already there. The line must give the full
    // count but name only the first eight jobs, hence "and 3 more" below.
    for (char name = 'B'; name <= 'K'; ++name)
        tree.write(std::string("GW/") + name + ".TXT", message_text);
    ASSERT_EQ(tree.pmtoka().status, 0);
    std::vector<std::string> lines = tree.syslog();
    // This must stop the test when it fails, since lines[0] is read next and an empty list has no
    // such element.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" queued=11 ("), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" as job 8, and 3 more) left=0 status=0"), std::string::npos) << lines[0];
}

TEST(SystemLog, AMissingUserNameIsLoggedToo) {
    gateway_tree tree;
    // The status is the same 15 as for an idle run, but the line is logged as an error and not at
    // debug level, with "-" where the user name would be.
    EXPECT_EQ(tree.pmtoka({}).status, 15);
    EXPECT_EQ(tree.syslog(), std::vector<std::string>{"mail.err pmtoka: user=- queued=0 left=0 status=15 "
                                                      "(pmtoka: needs user name.)"});
}

} // namespace
