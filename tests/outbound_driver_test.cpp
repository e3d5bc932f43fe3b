// pmtoka's entry: its arguments, environment, run log, autoexec.net and the listing of the
// gateway directory, run as the built program in throwaway trees.
#include "tree_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// A minimal message with one recipient. expect_untouched() compares it byte for byte with
// GW/A.TXT, and the listing tests write the same text under names that must be ignored, so there
// the name alone decides and not the content.
const char message_text[] = "From: someone\r\n"
                            "To:           fred@far.example\r\n"
                            "Subject: hello\r\n"
                            "\r\n"
                            "body\r\n";

using environment = std::map<std::string, std::string>;

// A complete tree as an installation has it, relative to the current directory of the run:
// C/autoexec.net naming the host pc1, the queue directory C/SPOOL/MQUEUE and the gateway
// directory GW holding one message.
struct outbound_tree : tree_fixture {
    // Both values are relative, so they resolve against the run's current directory, which is the
    // tree's root. Tests change or erase entries before run(), and the next run sees the change.
    environment env{{"KA9Q", "C/SPOOL/MQUEUE"}, {"GW", "GW"}};

    outbound_tree() {
        write("C/autoexec.net", "ip address 10.0.0.1\r\nhostname pc1\r\nstart smtp\r\n");
        make_dir("C/SPOOL/MQUEUE");
        write("GW/A.TXT", message_text);
    }

    // Hands over env as it stands at the call. Files stay between calls, so two runs on one tree
    // show what the second does with the log and queue the first one left.
    run_result run(const std::vector<std::string>& args) const {
        return run_program(PMTOKA_PATH, args, root, env);
    }
    // The fallback text keeps a log that was never made apart from an empty one, and shows up
    // plainly in a failed comparison.
    std::string log() const { return read("pmtoka.log").value_or("<no log>"); }

    // Nothing was converted or written: the message is where it was and the queue is empty.
    void expect_untouched() const {
        EXPECT_EQ(read("GW/A.TXT"), message_text);
        // An empty queue rules out the counter file sequence.seq as well as the jobs. Other
        // entries in GW are not looked at here; tests that care about them compare list("GW")
        // themselves.
        EXPECT_TRUE(list("C/SPOOL/MQUEUE").empty());
    }
};

// The run log's first line for user JOHN, written before the environment is judged: even runs that
// end with 16 for a bad KA9Q have it. Log lines end in CR LF.
const std::string processing_john = "Processing user JOHN\r\n";

TEST(OutboundDriver, NoArgumentLeavesTheLogAlone) {
    outbound_tree tree;
    run_result result = tree.run({});
    EXPECT_EQ(result.status, 15);
    EXPECT_EQ(result.output, "") << "console texts never go to standard output";
    EXPECT_FALSE(tree.exists("pmtoka.log"));
    tree.expect_untouched();

    // The second half starts with a log already there: the refused run must neither append to it
    // nor empty it, which the first half, without a log, could not show.
    tree.write("pmtoka.log", "earlier run\r\n");
    EXPECT_EQ(tree.run({}).status, 15);
    EXPECT_EQ(tree.log(), "earlier run\r\n");
}

TEST(OutboundDriver, HelpAndVersionTouchNothing) {
    for (const std::string request : {"--help", "-h", "--version"}) {
        outbound_tree tree;
        // The extra argument would be a usable user name, so the request has to win over what
        // follows it.
        run_result result = tree.run({request, "extra"});
        EXPECT_EQ(result.status, 0) << request;
        EXPECT_NE(result.output, "") << request;
        if (request == "--version") {
            EXPECT_NE(result.output.find("1.1"), std::string::npos) << result.output;
        } else {
            EXPECT_NE(result.output.find("pmtoka"), std::string::npos) << result.output;
        }
        EXPECT_FALSE(tree.exists("pmtoka.log")) << request;
        tree.expect_untouched();
    }
}

TEST(OutboundDriver, UnusableNamesAreRefusedBeforeTheLog) {
    // One fault in each list, always in its last argument, which is why the failure texts print
    // args.back(). Both separators are refused on every host, and so are control characters, 0x7f
    // included. The last two lists have a good user name and a bad personal name. A hex escape
    // swallows every hex digit after it, so a new case such as "\x1b" followed by a letter from A
    // to F needs its literal split.
    const std::vector<std::vector<std::string>> argument_lists = {
        {""},
        {"."},
        {".."},
        {"a/b"},
        {"../../etc"},
        {"a\\b"},
        {"x\ty"},
        {"JOHN\r\nTo: x"},
        {"x\x7f"},
        {"JOHN", "John\nSmith"},
        {"JOHN", "John\x1b[2J"},
    };
    for (const std::vector<std::string>& args : argument_lists) {
        outbound_tree tree;
        run_result result = tree.run(args);
        EXPECT_EQ(result.status, 15) << '"' << args.back() << '"';
        EXPECT_EQ(result.output, "");
        EXPECT_FALSE(tree.exists("pmtoka.log")) << '"' << args.back() << '"';
        tree.expect_untouched();
    }
}

TEST(OutboundDriver, UnusableSpoolValueEndsWith16) {
    // Unset, empty and a value without any separator are three different inputs with one outcome.
    // The optional is what keeps unset (erased from env) apart from set to nothing.
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("CSPOOL")}) {
        outbound_tree tree;
        if (value)
            tree.env["KA9Q"] = *value;
        else
            tree.env.erase("KA9Q");
        const std::string label = value ? '"' + *value + '"' : std::string("unset");
        run_result result = tree.run({"JOHN"});
        EXPECT_EQ(result.status, 16) << label;
        EXPECT_EQ(result.output, "");
        // Unlike the other failure lines, this one is expected without CR LF at its end, and the
        // second run below depends on that.
        EXPECT_EQ(tree.log(), processing_john + "pmtoka: Unable to find SPOOL tree.") << label;
        tree.expect_untouched();

        // No line end: the next run's first line goes on on the same line.
        EXPECT_EQ(tree.run({"JOHN"}).status, 16);
        EXPECT_EQ(tree.log(), processing_john + "pmtoka: Unable to find SPOOL tree." + processing_john +
                                  "pmtoka: Unable to find SPOOL tree.")
            << label;
    }
}

TEST(OutboundDriver, MissingGatewayDirectoryValueEndsWith16) {
    // KA9Q stays good here, so the status can only come from GW. A bad KA9Q ends with 16 too; the
    // log text is what tells the two apart.
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        outbound_tree tree;
        if (value)
            tree.env["GW"] = *value;
        else
            tree.env.erase("GW");
        run_result result = tree.run({"JOHN"});
        EXPECT_EQ(result.status, 16);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(tree.log(), processing_john + "pmtoka: Unable to find gateway directory, GW not set.\r\n");
        tree.expect_untouched();
    }
}

TEST(OutboundDriver, UnreadableAutoexecEndsWith18) {
    // Two ways for the file to be unreadable: absent, and a directory of that name. The file has
    // to be removed first in the second tree as well, since its name is still taken. Both give the
    // same log line.
    outbound_tree missing;
    std::filesystem::remove(missing.path("C/autoexec.net"));
    outbound_tree directory;
    std::filesystem::remove(directory.path("C/autoexec.net"));
    directory.make_dir("C/autoexec.net");
    for (const outbound_tree* tree : {&missing, &directory}) {
        run_result result = tree->run({"JOHN"});
        EXPECT_EQ(result.status, 18);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(tree->log(),
                  processing_john + "pmtoka: unable to find C/autoexec.net cannot add host details\r\n");
        tree->expect_untouched();
    }
}

TEST(OutboundDriver, AutoexecWithoutHostNameEndsWith18) {
    // No hostname command, an empty file, one that is commented out, a bare hostname before a
    // complete one, and the command in capitals. The fourth shows that the search ends at the
    // first hostname command: the pc1 on the next line is not used. The fifth shows that the
    // command is matched in lower case only.
    for (const std::string& autoexec :
         {std::string("ip address 10.0.0.1\r\nstart smtp\r\n"), std::string(""),
          std::string("# hostname pc1\r\n"), std::string("hostname\r\nhostname pc1\r\n"),
          std::string("HOSTNAME pc1\r\n")}) {
        outbound_tree tree;
        tree.write("C/autoexec.net", autoexec);
        run_result result = tree.run({"JOHN"});
        EXPECT_EQ(result.status, 18) << '"' << autoexec << '"';
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(tree.log(),
                  processing_john + "pmtoka: no hostname in C/autoexec.net cannot add host details\r\n")
            << '"' << autoexec << '"';
        tree.expect_untouched();
    }
}

TEST(OutboundDriver, NoMessageFileEndsWith15) {
    struct listing_case {
        const char* label;
        // A plain function pointer, so the lambdas below cannot capture anything; each gets all it
        // needs from the tree it is handed.
        void (*prepare)(const outbound_tree&);
    };
    // Each entry misses being a message for one reason: the extension, the kind of entry, a
    // leading point, a name of ten characters before the extension, or a second point. All must
    // end like an empty directory, with 15 and the same log line.
    const listing_case cases[] = {
        {"empty directory", [](const outbound_tree&) {}},
        {"other extensions",
         [](const outbound_tree& t) {
             t.write("GW/A.WRK", "x");
             t.write("GW/README", "x");
         }},
        {"a subdirectory", [](const outbound_tree& t) { t.make_dir("GW/X.TXT"); }},
        {"a hidden file", [](const outbound_tree& t) { t.write("GW/.A.TXT", message_text); }},
        {"a long name", [](const outbound_tree& t) { t.write("GW/longname12.txt", message_text); }},
        {"two points", [](const outbound_tree& t) { t.write("GW/a.b.txt", message_text); }},
#ifndef _WIN32 // a link takes a privilege there, and Wine makes none
        {"a link",
         [](const outbound_tree& t) {
             // The target is resolved from GW, so the link leads to a file that exists and can be
             // read. It is passed over for being a link, not for leading nowhere.
             std::filesystem::create_symlink("../C/autoexec.net", t.path("GW/L.TXT"));
         }},
#endif
    };
    for (const listing_case& c : cases) {
        outbound_tree tree;
        // The constructor's own message has to go, or every case would find something to send.
        std::filesystem::remove(tree.path("GW/A.TXT"));
        c.prepare(tree);
        // Taken after prepare(), so that the entry of the case counts among those that must still
        // be there after the run.
        const std::vector<std::string> gateway_before = tree.list("GW");
        run_result result = tree.run({"JOHN"});
        EXPECT_EQ(result.status, 15) << c.label;
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(tree.log(), processing_john + "pmtoka: File GW/*.TXT not found, nothing to process\r\n")
            << c.label;
        EXPECT_TRUE(tree.list("C/SPOOL/MQUEUE").empty()) << c.label << ": no counter file opened";
        EXPECT_EQ(tree.list("GW"), with_directory_lock(gateway_before)) << c.label;
    }
}

// A mistyped GW must not pass for a run with nothing to do.
TEST(OutboundDriver, GatewayDirectoryThatIsNotThereEndsWith16) {
    struct missing_case {
        const char* value;
        const char* why; // on standard error only: the run log keeps its fixed text
    };
    for (const missing_case& c : {missing_case{"GWX", ": it is not there (No such file or directory)"},
                                  missing_case{"GW/A.TXT", ": it is not a directory"}}) {
        outbound_tree tree;
        tree.env["GW"] = c.value;
        run_result result = tree.run({"JOHN"});
        EXPECT_EQ(result.status, 16) << c.value;
        const std::string text = std::string("pmtoka: Unable to find gateway directory ") + c.value;
        EXPECT_EQ(tree.log(), processing_john + text + "\r\n") << c.value;
#ifdef _WIN32
        // The host's own words for a missing file differ between Windows and Wine.
        const std::string why = std::string(c.why).substr(0, std::string(c.why).find('(') + 1);
        // rfind at position 0 tests for a prefix. For GWX the comparison stops after ": it is not
        // there (", before the words that belong to the host.
        EXPECT_EQ(result.errors.rfind("pmtoka: Hostname = pc1\n" + text + why, 0), 0u) << result.errors;
#else
        // The whole of standard error is compared. The host name line comes first, so the start-up
        // file has already been read when the gateway directory is found missing.
        EXPECT_EQ(result.errors, "pmtoka: Hostname = pc1\n" + text + c.why + "\n") << c.value;
#endif
        tree.expect_untouched();
    }
}

TEST(OutboundDriver, SpoolValueNamingTheSpoolDirectory) {
    outbound_tree tree;
    // The separator at the end matters: what follows the last one is replaced by MQUEUE, so
    // "C/SPOOL/" leads to C/SPOOL/MQUEUE, the same queue as the full value. The start-up file is
    // still found at C/autoexec.net.
    tree.env["KA9Q"] = "C/SPOOL/";
    EXPECT_EQ(tree.run({"JOHN"}).status, 0);
    EXPECT_EQ(tree.list("C/SPOOL/MQUEUE"), (std::vector<std::string>{"1.txt", "1.wrk", "sequence.seq"}));
    EXPECT_FALSE(tree.exists("GW/A.TXT"));
}

TEST(OutboundDriver, AbsoluteSpoolValueLooksForAutoexecAtTheRoot) {
    outbound_tree tree;
#ifdef _WIN32
    // The root of the drive the tree lies on.
    const std::string root_file = std::filesystem::path(tree.root).root_name().string() + "\\autoexec.net";
#else
    const std::string root_file = "/autoexec.net";
#endif
    // The test cannot put a file in the machine's root or take one away, so it only holds where
    // none is there.
    if (std::filesystem::exists(root_file))
        GTEST_SKIP() << root_file << " exists on this machine";
    std::filesystem::remove(tree.path("C/autoexec.net")); // nor one beside the spool tree
    tree.env["KA9Q"] = tree.path("C/SPOOL/MQUEUE");
    EXPECT_EQ(tree.run({"JOHN"}).status, 18);
    EXPECT_EQ(tree.log(),
              processing_john + "pmtoka: unable to find " + root_file + " cannot add host details\r\n");
    tree.expect_untouched();
}

// The mailer built for this host keeps its start-up file beside its spool tree: where the drive
// root has no autoexec.net, autoexec.nos (then autoexec.net) there names the host.
TEST(OutboundDriver, HostNameFromTheMailersOwnStartUpFile) {
    if (std::filesystem::exists("/autoexec.net"))
        GTEST_SKIP() << "/autoexec.net exists on this machine";
    // files maps a path in the tree to its text; host is the name expected after the @ in the
    // job's first line.
    struct start_up_case {
        std::map<std::string, std::string> files;
        std::string host;
    };
    // The third case gives the two files different hosts, so the sender address shows which one
    // was read.
    const start_up_case cases[] = {
        {{{"nos/autoexec.nos", "hostname nos1.example\n"}}, "nos1.example"},
        {{{"nos/autoexec.net", "hostname net1.example\n"}}, "net1.example"},
        {{{"nos/autoexec.nos", "hostname first.example\n"},
          {"nos/autoexec.net", "hostname second.example\n"}},
         "first.example"},
    };
    for (const start_up_case& c : cases) {
        tree_fixture tree;
        for (const auto& [path, text] : c.files)
            tree.write(path, text);
        tree.make_dir("nos/spool/mqueue");
        tree.write("gw/A.TXT", message_text);
        environment env{{"KA9Q", tree.path("nos/spool/mqueue")}, {"GW", tree.path("gw")}};
        run_result result = run_program(PMTOKA_PATH, {"john"}, tree.root, env);
        EXPECT_EQ(result.status, 0) << c.host;
        std::string job = tree.read("nos/spool/mqueue/1.txt").value_or("");
        // Keeps the first line with its line end. If the job is missing, find() gives npos, npos +
        // 1 wraps to 0, and the empty string fails the comparison without throwing.
        EXPECT_EQ(job.substr(0, job.find('\n') + 1), "From:         john@" + c.host + "\n");
    }
}

TEST(OutboundDriver, LowerCaseTreeIsFound) {
    tree_fixture tree;
    // The file name is in capitals within a lower-case directory, while KA9Q and GW are in
    // capitals throughout: each part of a path has to be matched by itself, not the path in one
    // case or the other.
    tree.write("c/AUTOEXEC.NET", "hostname pc1\n");
    tree.make_dir("c/spool/mqueue");
    tree.write("gw/a.txt", message_text);
    environment env{{"KA9Q", "C/SPOOL/MQUEUE"}, {"GW", "GW"}};
    run_result result = run_program(PMTOKA_PATH, {"JOHN"}, tree.root, env);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(tree.list("c/spool/mqueue"), (std::vector<std::string>{"1.txt", "1.wrk", "sequence.seq"}));
    EXPECT_EQ(tree.list("gw"), with_directory_lock({}));
#ifndef _WIN32 // one name in any case there
    EXPECT_FALSE(tree.exists("C")) << "nothing created beside the existing tree";
#endif
}

TEST(OutboundDriver, RunLogThatCannotBeOpenedChangesNothing) {
    outbound_tree tree;
    // A directory under the log's name makes opening it fail for any account, root included, which
    // taking away permissions would not.
    tree.make_dir("pmtoka.log");
    run_result result = tree.run({"JOHN"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(tree.list("C/SPOOL/MQUEUE"), (std::vector<std::string>{"1.txt", "1.wrk", "sequence.seq"}));
    EXPECT_EQ(tree.list("GW"), with_directory_lock({}));
    EXPECT_TRUE(tree.list("pmtoka.log").empty());

    // A failing run keeps its status without a log too. The first run has already taken the only
    // message, so 18 and not 15 also shows that the host name is settled before the messages are
    // listed.
    std::filesystem::remove(tree.path("C/autoexec.net"));
    EXPECT_EQ(tree.run({"JOHN"}).status, 18);
}

TEST(OutboundDriver, RunLogGrowsAndIsNeverTruncated) {
    outbound_tree tree;
    tree.write("pmtoka.log", "earlier run\r\n");
    std::filesystem::remove(tree.path("C/autoexec.net"));
    const std::string failure = "pmtoka: unable to find C/autoexec.net cannot add host details\r\n";
    EXPECT_EQ(tree.run({"JOHN"}).status, 18);
    EXPECT_EQ(tree.run({"fred"}).status, 18);
    EXPECT_EQ(tree.log(),
              "earlier run\r\n" + processing_john + failure + "Processing user fred\r\n" + failure);

    tree.write("C/autoexec.net", "hostname pc1\r\n");
    EXPECT_EQ(tree.run({"JOHN"}).status, 0);
    const std::string log = tree.log();
    const std::string before =
        "earlier run\r\n" + processing_john + failure + "Processing user fred\r\n" + failure;
    // Only the start of the log is compared: everything from before, then the new run's first
    // line. What a successful run logs after that is left open.
    EXPECT_EQ(log.substr(0, before.size() + processing_john.size()), before + processing_john);
}

TEST(OutboundDriver, RunLogOfAnotherCaseIsAppendedTo) {
    outbound_tree tree;
    tree.write("PMTOKA.LOG", "earlier run\r\n");
    std::filesystem::remove(tree.path("C/autoexec.net"));
    EXPECT_EQ(tree.run({"JOHN"}).status, 18);
    // Appended to under its existing name, with the earlier text kept in front.
    EXPECT_EQ(tree.read("PMTOKA.LOG"),
              "earlier run\r\n" + processing_john +
                  "pmtoka: unable to find C/autoexec.net cannot add host details\r\n");
#ifndef _WIN32 // one name in any case there
    EXPECT_FALSE(tree.exists("pmtoka.log"));
#endif
}

TEST(OutboundDriver, SenderAddressHeadsTheJob) {
    struct sender_case {
        std::vector<std::string> args;
        std::string first_line;
    };
    // The user name keeps its letter case. A personal name follows after two spaces, an empty one
    // adds nothing, and arguments after the second have no effect.
    const sender_case cases[] = {
        {{"JOHN"}, "From:         JOHN@pc1\n"},
        {{"john"}, "From:         john@pc1\n"},
        {{"JOHN", "John Smith"}, "From:         JOHN@pc1  John Smith\n"},
        {{"JOHN", "John Smith", "ignored", "also ignored"}, "From:         JOHN@pc1  John Smith\n"},
        {{"JOHN", ""}, "From:         JOHN@pc1\n"},
    };
    for (const sender_case& c : cases) {
        outbound_tree tree;
        // Several spaces before the name and a comment after it: the host must still come out as
        // pc1 alone.
        tree.write("C/autoexec.net", "hostname   pc1   # the local host\r\n");
        EXPECT_EQ(tree.run(c.args).status, 0);
        std::string job = tree.read("C/SPOOL/MQUEUE/1.txt").value_or("");
        EXPECT_EQ(job.substr(0, job.find('\n') + 1), c.first_line);
        // The run log names the user alone, without the host.
        const std::string user_line = "Processing user " + c.args[0] + "\r\n";
        EXPECT_EQ(tree.log().substr(0, user_line.size()), user_line);
    }
}

TEST(OutboundDriver, EveryListedMessageBecomesAJob) {
    outbound_tree tree;
    tree.write("GW/B.TXT", "From: x\r\nTo:           b@two.example\r\n\r\nb\r\n");
    // The extension is in lower case here, and the file is still listed as a message.
    tree.write("GW/c.txt", "From: x\r\nTo:           c@three.example\r\n\r\nc\r\n");
    run_result result = tree.run({"JOHN"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(tree.list("GW"), with_directory_lock({}));
    EXPECT_EQ(tree.list("C/SPOOL/MQUEUE"), (std::vector<std::string>{"1.txt", "1.wrk", "2.txt", "2.wrk",
                                                                     "3.txt", "3.wrk", "sequence.seq"}));
    // The counter holds the last number given out: three messages, so 3.
    EXPECT_EQ(tree.read("C/SPOOL/MQUEUE/sequence.seq"), "3\n");
    // Directory order is the host's: each recipient in exactly one job.
    std::set<std::string> recipients;
    for (const char* work : {"1.wrk", "2.wrk", "3.wrk"}) {
        std::string routing = tree.read(std::string("C/SPOOL/MQUEUE/") + work).value_or("");
        // Takes the last line of the work file. The search starts before the final line end and
        // stops at the one that precedes the last line: in "a\nbc\n", of size 5, it starts at 3,
        // finds 1, and the text from 2 is "bc\n".
        recipients.insert(routing.substr(routing.rfind('\n', routing.size() - 2) + 1));
    }
    // Three files and a set of three: a recipient used twice would collapse into one entry and
    // leave another missing.
    EXPECT_EQ(recipients,
              (std::set<std::string>{"fred@far.example\n", "b@two.example\n", "c@three.example\n"}));
}

} // namespace

namespace {

// A run log with a second name (a hard link planted to another file) is never written through.
TEST(OutboundDriver, RunLogWithASecondNameIsNotWritten) {
    outbound_tree tree;
    tree.write("OUTSIDE", "not a log\n");
    // Both names now lead to the same file, so anything written through pmtoka.log would show up
    // in OUTSIDE.
    std::filesystem::create_hard_link(tree.path("OUTSIDE"), tree.path("pmtoka.log"));
    run_result result = tree.run({"JOHN"});
    EXPECT_EQ(result.status, 0) << result.errors;
    EXPECT_EQ(tree.read("OUTSIDE"), "not a log\n");
    EXPECT_NE(result.errors.find("pmtoka: Run log pmtoka.log has more than one name, not written"),
              std::string::npos)
        << result.errors;
    // The refused log does not stop the run: the message is still taken from the gateway
    // directory, and the status above is 0.
    EXPECT_FALSE(tree.exists("GW/A.TXT"));
}

} // namespace
